// The real program against what an attack found: a driver library that blocks, outputs whose
// reader is gone or whose disk is full, and the words a user types wrong. Nothing hangs, lies,
// or dies of a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app_run.h"
#include "cli_run.h"
#include "drm_desktop.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

const char* const kNvmlTimeout =
    "vramtally: the NVIDIA management library did not answer within 5 s\n";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The stand-in NVML on the library path, blocking in the call `call` for longer than any test.
ChildProcess::Options wedged_nvml(const TempDir& dir, const std::string& call,
                                  const std::string& tool_lines = "") {
  write_file(dir.file("nvml"), "sleep " + call + " 300\ndevice GPU-1 100 50 Tesla\n");
  ChildProcess::Options o = no_display_options(tool_lines);
  o.env["LD_LIBRARY_PATH"] = std::string(VRAMTALLY_NVML_STANDIN) + "/current";
  o.env["NVML_STANDIN_CONFIG"] = dir.file("nvml");
  return o;
}

TEST(AttackE2E, ABlockedNvmlIsGivenUpAfterFiveSecondsAndSaidSo) {
  TempDir dir;
  ToolLines lines("4194300, 300\n");
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run_vramtally({"--once", "--json"}, wedged_nvml(dir, "init", lines.file()), 30);
  ASSERT_TRUE(r.finished);
  EXPECT_GE(seconds_since(start), 4.9);
  EXPECT_EQ(r.exit_code, 0) << r.err;  // the tool answered
  EXPECT_EQ(r.err, kNvmlTimeout);
  JqResult sources = jq("[.ok, (.sources[] | [.name, .present, .ok])]", r.out);
  ASSERT_TRUE(sources.ok) << sources.err;
  EXPECT_EQ(sources.out,
            "[false,[\"nvml\",true,false],[\"nvidia-smi\",true,true],"
            "[\"drm\",false,false]]");
  JqResult pids = jq("[.processes[].pid]", r.out);
  EXPECT_EQ(pids.out, "[4194300]");
}

// A stop signal and the window do not wait for the blocked call.
TEST(AttackE2E, StopSignalsAndTheWindowDoNotWaitForABlockedNvml) {
  for (const char* call : {"init", "count"}) {
    SCOPED_TRACE(call);
    TempDir dir;
    ChildProcess headless;
    ASSERT_TRUE(
        headless.start(vramtally_argv({"--headless", "--refresh", "1"}), wedged_nvml(dir, call)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(headless.running());
    const auto asked = std::chrono::steady_clock::now();
    headless.signal(SIGTERM);
    ASSERT_TRUE(headless.wait(10));
    EXPECT_LT(seconds_since(asked), 1.0);
    EXPECT_EQ(headless.exit_code(), 0) << headless.err();
  }

  TempDir dir;
  AppRun app;
  ASSERT_TRUE(app.start({}, wedged_nvml(dir, "init")));
  ASSERT_NE(app.wait_window(), 0u) << app.process().err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(app.close(10));
  EXPECT_LT(seconds_since(asked), 1.5);
  EXPECT_EQ(app.process().exit_code(), 0);
}

// A reader that has gone makes writes fail: --once says so and ends with 1, --headless says it
// once and goes on writing its metrics; neither dies of SIGPIPE.
TEST(AttackE2E, AClosedPipeIsAnErrorNotADeath) {
  TempDir dir;
  ToolLines lines("4194300, 300\n");
  ChildProcess::Options o = no_display_options(lines.file());
  o.env["VT"] = VRAMTALLY_BINARY;
  RunResult once = run_command(
      {"/bin/sh", "-c", "( sleep 0.3; \"$VT\" --once; echo \"status $?\" >&2 ) | true"}, o, 20);
  ASSERT_TRUE(once.finished);
  EXPECT_NE(once.err.find("error: cannot write to standard output: Broken pipe\n"),
            std::string::npos)
      << once.err;
  EXPECT_NE(once.err.find("status 1\n"), std::string::npos) << once.err;

  ChildProcess shell;
  o.env["PROM"] = dir.file("gpu.prom");
  o.env["PIDFILE"] = dir.file("pid");
  ASSERT_TRUE(
      shell.start({"/bin/sh", "-c",
                   "( \"$VT\" --headless --refresh 0.5 --metrics \"$PROM\" & echo $! "
                   ">\"$PIDFILE\"; wait $!; echo \"status $?\" >&2 ) | head -c 1 >/dev/null"},
                  o));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(fs::exists(dir.file("gpu.prom")));
  const auto written = fs::last_write_time(dir.file("gpu.prom"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_GT(fs::last_write_time(dir.file("gpu.prom")), written) << "the metrics go on";
  const pid_t program = std::atoi(read_file(dir.file("pid")).c_str());
  ASSERT_GT(program, 0);
  kill(program, SIGTERM);
  ASSERT_TRUE(shell.wait(10));
  const std::string err = shell.err();
  const std::string broken = "error: cannot write to standard output: Broken pipe\n";
  EXPECT_NE(err.find(broken), std::string::npos) << err;
  EXPECT_EQ(err.find(broken), err.rfind(broken)) << "said once";
  EXPECT_NE(err.find("status 0\n"), std::string::npos) << err;
}

// A full disk (here the file size limit) fails every metrics write: said once, not each time.
TEST(AttackE2E, AMetricsFileThatCannotBeWrittenIsSaidOnce) {
  TempDir dir;
  ToolLines lines("4194300, 300\n4194301, 200\n");
  ChildProcess::Options o = no_display_options(lines.file());
  o.env["VT"] = VRAMTALLY_BINARY;
  o.cwd = dir.path();
  ChildProcess shell;
  ASSERT_TRUE(shell.start(
      {"/bin/sh", "-c", "ulimit -f 1; exec \"$VT\" --headless --refresh 0.5 --metrics gpu.prom"},
      o));
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  shell.signal(SIGTERM);
  ASSERT_TRUE(shell.wait(10));
  EXPECT_EQ(shell.exit_code(), 0);
  const std::string err = shell.err();
  const std::string failing = "error: cannot write gpu.prom: File too large\n";
  EXPECT_NE(err.find(failing), std::string::npos) << err;
  EXPECT_EQ(err.find(failing), err.rfind(failing)) << err;
  EXPECT_EQ(shell.out().find("    PID"), 0u);
}

// The words of the command line: --logic ends the options, a mistyped option is warned of, the
// wide table names each row's owner, GPU and kind, and the log counts the tree's processes.
TEST(AttackE2E, CommandLineWordsAndTheWideTable) {
  TempDir dir;
  DrmTree tree(dir.file("tree"));
  desktop(tree);
  const std::vector<std::string> machine = {"--procfs", tree.proc(), "--sysfs", tree.sys()};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), machine.begin(), machine.end());
    return args;
  };
  RunResult logic = run_vramtally(with({"--once", "--logic", "--headless"}), no_display_options());
  EXPECT_EQ(logic.exit_code, 0) << logic.err;

  RunResult typo = run_vramtally(with({"-once", "--once"}), no_display_options());
  EXPECT_EQ(typo.err, "warning: ignoring '-once' (did you mean --once?)\n");

  RunResult wide = run_vramtally(with({"--once", "--wide", "--top", "3"}), no_display_options());
  const std::vector<std::string> table = split_lines(wide.out);
  ASSERT_EQ(table.size(), 4u) << wide.out;
  EXPECT_EQ(table[0], "    PID USER         GPU TYPE          GPU MEM  COMMAND");
  EXPECT_EQ(table[1].substr(0, 7), "   1400");
  EXPECT_EQ(table[1].substr(21), "  1 i915         3.00 GiB  blender");
  EXPECT_EQ(table[2].substr(21), "  0 amdgpu        512 MiB  gnome-shell");

  RunResult logged =
      run_vramtally(with({"--once", "--logging", dir.file("log.csv")}), no_display_options());
  ASSERT_EQ(logged.exit_code, 0) << logged.err;
  const std::vector<std::string> log = split_lines(read_file(dir.file("log.csv")));
  ASSERT_GE(log.size(), 2u);
  // The tree's numbered entries: 1, 2050, 2100, 700, 1200, 1300, 1400, 1500, 1600, 1700, 1900;
  // it has no stat, so none counts as running.
  EXPECT_EQ(log[1].substr(log[1].find(",sample,")), ",sample,11,0");
}

}  // namespace
