// The program's sources seen from outside: the stand-in NVML library on LD_LIBRARY_PATH with
// processes that named themselves, the tool query when NVML does not start, and fixture proc
// and sys trees read as root and as an unprivileged user. What counts is standard output.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app_run.h"
#include "cli_run.h"
#include "drm_desktop.h"
#include "drm_tree.h"
#include "named_child.h"
#include "temp_dir.h"
#include "tool_lines.h"

namespace {

std::string right(const std::string& text, size_t width) {
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// Runs the program (after `prefix`, such as a command that changes the user) on a private X
// server until its standard output holds `last`, clicks Refresh `refreshes` times, closes it
// as a window manager does; returns the output.
std::string run_program(const std::vector<std::string>& args, ChildProcess::Options options,
                        const std::string& last, int refreshes = 0,
                        const std::vector<std::string>& prefix = {},
                        const std::string& binary = VRAMTALLY_BINARY) {
  PrivateXvfb server;
  Display* display = server.ok() ? XOpenDisplay(server.name().c_str()) : nullptr;
  if (!display) return "(no X server)";
  options.env["DISPLAY"] = server.name();
  if (!options.env.count("PATH")) options.env["PATH"] = "/nonexistent";  // no tool
  std::vector<std::string> argv = prefix;
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess program;
  EXPECT_TRUE(program.start(argv, options));
  Window window = wait_for_window(display, kWindowTitle, 10);
  EXPECT_NE(window, 0u) << program.err();
  EXPECT_TRUE(program.wait_for_output(last, 10)) << program.out();
  for (int i = 0; i < refreshes && window; ++i) {
    const size_t mark = program.out().size();
    ChildProcess::Options o;
    o.env["DISPLAY"] = server.name();
    RunResult click = run_command(
        {"xdotool", "mousemove", "--window", std::to_string(window), "210", "562", "click", "1"},
        o);
    EXPECT_EQ(click.exit_code, 0) << click.err;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (program.out().size() < mark * 2 && std::chrono::steady_clock::now() < end)
      program.drain(0.05);
  }
  if (window) send_wm_delete(display, window);
  EXPECT_TRUE(program.wait(10));
  EXPECT_EQ(program.exit_code(), 0);
  EXPECT_EQ(program.err(), "");
  XCloseDisplay(display);
  return program.out();
}

// The program and the interface it starts, copied into `dir` (made, mode 0755), and the leak
// suppressions that the sanitizers read, with `options` naming the copy; the program's copy, or
// "" when something could not be copied.
std::string copy_for_another_user(const std::string& dir, ChildProcess::Options& options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms(0755), ec);
  const fs::path program = VRAMTALLY_BINARY;
  for (const fs::path& file : {program, program.parent_path() / "vramtally-ui"}) {
    if (!fs::copy_file(file, fs::path(dir) / file.filename(), ec) || ec) return "";
  }
  if (const char* lsan = std::getenv("LSAN_OPTIONS")) {
    std::string value = lsan;
    const size_t at = value.find("suppressions=");
    if (at != std::string::npos) {
      const size_t start = at + 13, end = std::min(value.find(':', start), value.size());
      const std::string copy = dir + "/lsan.supp";
      if (!fs::copy_file(value.substr(start, end - start), copy, ec) || ec) return "";
      fs::permissions(copy, fs::perms(0644), ec);
      value.replace(start, end - start, copy);
    }
    options.env["LSAN_OPTIONS"] = value;
  }
  return (fs::path(dir) / program.filename()).string();
}

std::string standin(const std::string& variant) {
  return std::string(VRAMTALLY_NVML_STANDIN) + "/" + variant;
}

class NvmlProgram : public testing::Test {
 protected:
  ChildProcess::Options nvml(const std::string& variant, const std::string& config) {
    write_file(dir_.file("config"), config);
    ChildProcess::Options o;
    o.env["LD_LIBRARY_PATH"] = standin(variant);
    o.env["NVML_STANDIN_CONFIG"] = dir_.file("config");
    o.env["NVML_STANDIN_LOG"] = dir_.file("log");
    return o;
  }
  std::vector<std::string> calls(const char* name) {
    std::vector<std::string> lines = split_lines(read_file(dir_.file("log"))), found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& l) { return l == name; });
    return found;
  }
  TempDir dir_;
};

TEST_F(NvmlProgram, TwoGpusBothListsAndMemoryNotAvailable) {
  NamedChild trainer("trainer"), compositor("kwin_wayland"), render("render-farm"),
      hidden("wddm-job");
  ASSERT_GT(hidden.pid(), 0);
  const std::string t = std::to_string(trainer.pid()), c = std::to_string(compositor.pid()),
                    r = std::to_string(render.pid()), h = std::to_string(hidden.pid());
  ChildProcess::Options o = nvml("current",
                                 "driver 550.54.14\n"
                                 "device GPU-a 85899345920 1 NVIDIA A100\n"
                                 "compute " +
                                     t +
                                     " 25769803776\n"
                                     "compute " +
                                     h +
                                     " NA\n"
                                     "graphics " +
                                     c +
                                     " 805306368\n"
                                     "graphics " +
                                     t +
                                     " 25769803776\n"
                                     "device GPU-b 25769803776 1 NVIDIA RTX 4090\n"
                                     "graphics " +
                                     c +
                                     " 104857600\n"
                                     "compute " +
                                     r + " 1073741824\n");
  const std::string table = "    PID      GPU MEM  COMMAND\n" +              //
                            right(t, 7) + "    24.00 GiB  trainer\n" +       // both lists, once
                            right(r, 7) + "     1.00 GiB  render-farm\n" +   //
                            right(c, 7) + "      768 MiB  kwin_wayland\n" +  // a graphics process
                            right(c, 7) + "      100 MiB  kwin_wayland\n" +  // on the other GPU
                            right(h, 7) + "          N/A  wddm-job\n";
  const std::string out = run_program({}, o, "wddm-job\n", 1);
  EXPECT_EQ(out, table + table);
  // Initialised for the first snapshot only, shut down at the end.
  EXPECT_EQ(calls("init").size(), 1u);
  EXPECT_EQ(calls("shutdown").size(), 1u);
}

TEST_F(NvmlProgram, OlderDriversAndTheirEntries) {
  NamedChild first("first"), second("second"), third("third");
  ASSERT_GT(third.pid(), 0);
  const std::string a = std::to_string(first.pid()), b = std::to_string(second.pid()),
                    c = std::to_string(third.pid());
  const std::string lists = "device GPU-a 100 1 Tesla\ncompute " + a + " 3221225472\ncompute " + b +
                            " 2147483648\ncompute " + c + " 1073741824 after 1\n";
  const std::string table = "    PID      GPU MEM  COMMAND\n" + right(a, 7) +
                            "     3.00 GiB  first\n" + right(b, 7) + "     2.00 GiB  second\n" +
                            right(c, 7) + "     1.00 GiB  third\n";
  struct {
    const char* name;
    const char* variant;
    const char* driver;
  } cases[] = {
      {"32-byte _v3 entries", "current", "535.54.03"},
      {"32-byte _v3 entries of the branch's last such tag", "current", "535.86.05"},
      {"only _v2 symbols", "v2", "470.82.01"},
      {"only the first symbols", "v1", "460.32.03"},
      {"only libnvidia-ml.so", "plain", "550.54.14"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ChildProcess::Options o = nvml(k.variant, std::string("driver ") + k.driver + "\n" + lists);
    EXPECT_EQ(run_program({}, o, "third\n"), table);
  }
}

TEST_F(NvmlProgram, InitFailingLeavesItToTheTool) {
  ChildProcess::Options o = nvml("current", "init 9\ndevice GPU-a 100 1 Tesla\ncompute 1 5\n");
  ToolLines lines("4194301, [N/A]\n4194300, 300\n");
  o.env["SMI_STANDIN_LINES"] = lines.file();
  o.env["PATH"] = std::string(kStandInToolDir) + ":/usr/bin:/bin";
  EXPECT_EQ(run_program({}, o, "N/A  ?\n"),
            "    PID      GPU MEM  COMMAND\n"
            "4194300      300 MiB  ?\n"
            "4194301          N/A  ?\n");
  EXPECT_EQ(calls("init").size(), 1u);
  EXPECT_TRUE(calls("shutdown").empty());
}

// A data-centre node as a normal user sees it: a MIG GPU with two instances, a plain GPU, a
// GPU that is lost and an AMD card. Every instance and GPU has its rows, the GPUs and the card
// keep the indices they have without MIG, and every output says what could not be read.
TEST_F(NvmlProgram, AMigNodeOfANormalUserWithALostGpuAndAnAmdCard) {
  DrmTree tree(dir_.file("node"));
  tree.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:0a:00.0\n");
  const struct {
    int pid;
    const char* comm;
  } processes[] = {{6100, "trainer"}, {6200, "notebook"}, {6300, "server"}, {7000, "render"}};
  for (const auto& p : processes) tree.process(p.pid, p.comm);
  tree.open_file(7000, 3, "/dev/dri/renderD128",
                 (std::string(kFdinfoHead) +
                  "drm-driver:\tamdgpu\ndrm-client-id:\t1\ndrm-resident-vram:\t524288 KiB\n")
                     .c_str());
  ChildProcess::Options o =
      nvml("current",
           "driver 550.54.14\n"
           "privileged 0\n"
           "device GPU-a100 85899345920 0 NVIDIA A100-SXM4-80GB\n"
           "pci 00000000:07:00.0\n"
           "mig\n"
           "instance 1 0 MIG-1111 42949672960 8589934592 NVIDIA A100-SXM4-80GB MIG 3g.40gb\n"
           "compute 6100 8589934592\n"
           "instance 2 0 MIG-2222 21474836480 1073741824 NVIDIA A100-SXM4-80GB MIG 2g.20gb\n"
           "compute 6200 1073741824\n"
           "device GPU-l4 25769803776 2147483648 NVIDIA L4\n"
           "compute 6300 2147483648\n"
           "device GPU-gone 1 1 NVIDIA L4\n"
           "lost\n");
  const std::vector<std::string> trees = {"--procfs", tree.proc(), "--sysfs", tree.sys()};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), trees.begin(), trees.end());
    return run_vramtally(args, o);
  };

  RunResult json = run({"--once", "--json"});
  ASSERT_TRUE(json.finished);
  EXPECT_EQ(json.err, "vramtally: GPU 2: lost\n");
  JqResult devices =
      jq("[.devices[] | [.index, .driver, .ok, .message, .parent, .gpu_instance_id, .uuid]]",
         json.out);
  ASSERT_TRUE(devices.ok) << devices.err << json.out;
  EXPECT_EQ(devices.out,
            "[[0,\"nvidia\",true,null,null,null,\"GPU-a100\"],"
            "[1,\"nvidia\",true,null,null,null,\"GPU-l4\"],"
            "[2,\"nvidia\",false,\"lost\",null,null,null],"
            "[3,\"amdgpu\",true,null,null,null,null],"
            "[4,\"nvidia\",true,null,0,1,\"MIG-1111\"],"
            "[5,\"nvidia\",true,null,0,2,\"MIG-2222\"]]");
  JqResult rows = jq("[.ok, .status, [.processes[] | [.pid, .gpu, .name, .gpu_uuid]]]", json.out);
  EXPECT_EQ(rows.out,
            "[false,\"vramtally: 4 GPU processes (top 10 by GPU memory); GPU 2: lost\","
            "[[6100,4,\"trainer\",\"MIG-1111\"],[6300,1,\"server\",\"GPU-l4\"],"
            "[6200,5,\"notebook\",\"MIG-2222\"],[7000,3,\"render\",null]]]");

  RunResult table = run({"--once", "--wide"});
  std::vector<std::string> gpus;  // each row's GPU column, in the table's order
  for (const std::string& line : split_lines(table.out))
    if (line.find("PID") == std::string::npos && line.size() > 24)
      gpus.push_back(line.substr(21, 3));
  EXPECT_EQ(gpus, (std::vector<std::string>{"0/0", "  1", "0/1", "  3"})) << table.out;

  const std::string metrics = dir_.file("metrics.prom");
  RunResult written = run({"--once", "--metrics", metrics});
  EXPECT_TRUE(written.finished);
  EXPECT_EQ(promtool_check(metrics), "");
  const std::string text = read_file(metrics);
  for (const char* line :
       {"vramtally_gpu_up{gpu=\"2\",gpu_uuid=\"\"} 0\n",
        "vramtally_gpu_up{gpu=\"0/0\",gpu_uuid=\"MIG-1111\"} 1\n",
        "vramtally_gpu_up{gpu=\"3\",gpu_uuid=\"\"} 1\n", "vramtally_snapshot_ok 0\n",
        "vramtally_gpu_memory_total_bytes{gpu=\"0/1\",gpu_uuid=\"MIG-2222\"} 21474836480\n",
        "{gpu=\"0/0\",gpu_uuid=\"MIG-1111\",parent_gpu_uuid=\"GPU-a100\","})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// NVML that is installed but fails as a whole, with nothing else to answer, is said by its own
// error, not as a machine without GPUs.
TEST_F(NvmlProgram, ALibraryThatFailsAsAWholeNamesItsError) {
  ChildProcess::Options o = nvml("current", "init 4\ndevice GPU-a 100 1 Tesla\n");
  o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"};
  o.env["PATH"] = "/nonexistent";
  std::filesystem::create_directories(dir_.file("sys/class/drm"));
  RunResult r = run_vramtally({"--once", "--sysfs", dir_.file("sys")}, o);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.out, "vramtally: the NVIDIA management library did not start (error 4)\n");
  EXPECT_EQ(r.err, "vramtally: the NVIDIA management library did not start (error 4)\n");
  EXPECT_EQ(r.exit_code, 1);
}

// The tool's GPU query failing is a failing source, said on standard error, whatever the
// process query answers.
TEST(ToolProgram, AFailingGpuQueryMarksItsSource) {
  TempDir dir;
  ToolLines lines("4194300, 300\n");
  ChildProcess::Options o = no_display_options(lines.file());
  o.env["SMI_STANDIN_GPU_STATUS"] = "9";
  o.env["LD_LIBRARY_PATH"] = dir.file("none");
  const std::string metrics = dir.file("metrics.prom");
  std::filesystem::create_directories(dir.file("sys/class/drm"));  // no DRM cards
  RunResult r =
      run_vramtally({"--once", "--json", "--sysfs", dir.file("sys"), "--metrics", metrics}, o);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.err, "vramtally: nvidia-smi exited with status 9\n");
  JqResult health =
      jq("[.ok, (.sources[] | select(.name == \"nvidia-smi\") | [.ok, .message])]", r.out);
  EXPECT_EQ(health.out, "[false,[false,\"nvidia-smi exited with status 9\"]]") << r.out;
  EXPECT_NE(read_file(metrics).find("vramtally_snapshot_ok 0\n"), std::string::npos);
}

// The fixture desktop through --procfs and --sysfs; no NVIDIA source answers.
class DrmProgram : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // for the unprivileged reader
    desktop(tree_);
  }
  std::vector<std::string> args() const {
    return {"--procfs", tree_.proc(), "--sysfs", tree_.sys()};
  }

  TempDir dir_;
  DrmTree tree_{dir_.file("tree")};
};

TEST_F(DrmProgram, TheDesktopsTable) {
  EXPECT_EQ(run_program(args(), {}, "glmark2\n"), kDesktopTable);
}

TEST_F(DrmProgram, AnUnprivilegedUserSeesWhatItMayRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make files that another user cannot read";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  private_processes(tree_);
  // As root, the private processes lead the table.
  const std::string as_root = run_program(args(), {}, "glmark2\n");
  EXPECT_EQ(as_root.rfind("    PID      GPU MEM  COMMAND\n"
                          "   1400     3.00 GiB  blender\n"
                          "   2600     1.00 GiB  setuid-thing\n"
                          "   1200      512 MiB  gnome-shell\n"
                          "   2050      512 MiB  worker-a\n"
                          "   2500      512 MiB  private\n",
                          0),
            0u)
      << as_root;
  // The checkout may lie in a directory that only root may enter (root's home is 0700): what
  // the other user runs and reads is copied beside the tree, which that user may enter.
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=nobody",
                                              "--regid=nogroup", "--clear-groups"};
  ChildProcess::Options copies;
  const std::string program = copy_for_another_user(dir_.file("bin"), copies);
  ASSERT_FALSE(program.empty());
  std::vector<std::string> check = as_nobody;
  check.insert(check.end(), {"/bin/sh", "-c", "test -x \"$0\" && test -r \"$1/1200/comm\"", program,
                             tree_.proc()});
  const RunResult reach = run_command(check, {}, 10);
  if (!reach.finished || reach.exit_code != 0)
    GTEST_SKIP() << "the user nobody cannot reach " << dir_.path()
                 << " (the temporary directory lies in a private one): set TMPDIR elsewhere";
  const std::string shown = run_program(args(), copies, "glmark2\n", 0, as_nobody, program);
  EXPECT_EQ(shown, kDesktopTable);
}

}  // namespace
