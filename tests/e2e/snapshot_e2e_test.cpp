// The first snapshot of the real program, as its standard output shows it.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "app_run.h"
#include "tool_lines.h"

namespace {

// Runs vramtally until its first snapshot is printed and its window closed; returns stdout.
std::string first_snapshot(ChildProcess::Options options, const std::string& last_line,
                           const std::string& tool_dir = kStandInToolDir) {
  AppRun app;
  options.env["SMI_STANDIN_STDERR"] = "warning from the tool";
  if (!app.start({}, options, tool_dir)) return "(not started)";
  EXPECT_NE(app.wait_window(), 0u) << app.process().err();
  EXPECT_TRUE(app.process().wait_for_output(last_line, 10)) << app.process().out();
  EXPECT_TRUE(app.close());
  EXPECT_EQ(app.process().exit_code(), 0);
  EXPECT_EQ(app.process().err(), "");
  return app.process().out();
}

TEST(SnapshotE2E, TableOnStandardOutputByteForByte) {
  // This test process is one of the listed ones; its name carries a control byte.
  ASSERT_EQ(prctl(PR_SET_NAME, "gpu-e2e\x1b[1m"), 0);
  std::string me = std::to_string(getpid());
  ToolLines lines(
      "4194300, 300\n"
      "  4194299 , 300\n" +
      me +
      ", 24576\n"
      "4194301,1023\n"
      "No running processes found\n"
      "4194302 ,1024\n");
  ChildProcess::Options o;
  o.env["SMI_STANDIN_LINES"] = lines.file();
  std::string mine = std::string(7 - me.size(), ' ') + me + "    24.00 GiB  gpu-e2e?[1m\n";
  EXPECT_EQ(first_snapshot(o, "4194300      300 MiB  ?\n"), "    PID      GPU MEM  COMMAND\n" +
                                                                mine +
                                                                "4194302     1.00 GiB  ?\n"
                                                                "4194301     1023 MiB  ?\n"
                                                                "4194299      300 MiB  ?\n"
                                                                "4194300      300 MiB  ?\n");
}

TEST(SnapshotE2E, ToolWithoutProcessesIsSaidInWords) {
  ToolLines lines("No running processes found\n");
  ChildProcess::Options o;
  o.env["SMI_STANDIN_LINES"] = lines.file();
  const char* message = "vramtally: no processes are using the GPU\n";
  EXPECT_EQ(first_snapshot(o, message), message);
}

TEST(SnapshotE2E, WithoutTheToolTheProbeReports) {
  const std::string no_gpu =
      "vramtally: no GPU found (no nvidia-smi output, no amdgpu sysfs node)\n";
  const std::string amd =
      "vramtally: GPU present (amdgpu) but per-process GPU memory is not exposed on this system\n";
  bool has_drm = std::filesystem::exists("/sys/class/drm");
  struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string tool_dir;
  } cases[] = {
      {"missing", {{"PATH", "/nonexistent"}}, ""},
      {"failing", {{"SMI_STANDIN_STATUS", "9"}}, kStandInToolDir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess::Options o;
    o.env = c.env;
    std::string out = first_snapshot(o, "vramtally: ", c.tool_dir);
    if (has_drm)
      EXPECT_TRUE(out == no_gpu || out == amd) << out;
    else
      EXPECT_EQ(out, no_gpu);
  }
}

}  // namespace
