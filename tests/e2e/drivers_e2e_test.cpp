// What every driver shares, from outside: the one-shot, the repeating, the listening and the
// window's printed table agree, and each ends as its signals ask.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "app_run.h"
#include "cli_run.h"

namespace fs = std::filesystem;

namespace {

// A proc tree of four processes, largest first as the tool lists them: the first --top row is
// neither the filter's match nor the largest command's.
struct FourProcesses {
  TempDir proc;
  std::unique_ptr<ToolLines> lines;
  FourProcesses() {
    const struct {
      int pid;
      const char* name;
      int mib;
    } processes[] = {{4194300, "omega", 400},
                     {4194301, "alpha", 300},
                     {4194302, "alpha", 200},
                     {4194303, "gamma", 100}};
    std::string tool;
    for (const auto& p : processes) {
      const std::string dir = proc.file(std::to_string(p.pid));
      fs::create_directory(dir);
      write_file(dir + "/comm", std::string(p.name) + "\n");
      write_file(dir + "/cmdline", std::string(p.name) + '\0');
      tool += std::to_string(p.pid) + ", " + std::to_string(p.mib) + "\n";
    }
    lines = std::make_unique<ToolLines>(tool);
  }
};

// The first text table a driver prints, from its header on (a repeating driver's local-time
// line left out); "" when none came within 10 s.
std::string first_table(ChildProcess& p) {
  if (!p.wait_for_output("  COMMAND\n", 10)) return "";
  p.drain(0.1);  // the table is written whole: the rest is in the pipe
  const std::string& out = p.out();
  const size_t header = out.rfind('\n', out.find("  COMMAND\n"));
  return out.substr(header == std::string::npos ? 0 : header + 1);
}

std::string table_of(const std::string& driver, std::vector<std::string> args,
                     const FourProcesses& machine) {
  args.insert(args.end(), {"--top", "1", "--procfs", machine.proc.path()});
  ChildProcess::Options options = no_display_options(machine.lines->file());
  if (driver == "window") {
    AppRun app;
    if (!app.start(args, options)) return "the window did not start";
    const std::string table = first_table(app.process());
    app.close();
    return table;
  }
  if (driver == "--listen") args.insert(args.begin(), "127.0.0.1:0");
  args.insert(args.begin(), driver);
  ChildProcess p;
  if (!p.start(vramtally_argv(args), options)) return "it did not start";
  const std::string table = first_table(p);
  p.signal(SIGTERM);
  if (!p.wait(10)) p.kill_now();
  return table;
}

TEST(DriversE2E, FilterAndGroupLookAtEveryProcessNotOnlyTheFirstTop) {
  FourProcesses machine;
  const struct {
    std::vector<std::string> args;
    const char* table;
  } cases[] = {
      {{"--filter", "gamma"}, "    PID      GPU MEM  COMMAND\n4194303      100 MiB  gamma\n"},
      {{"--filter", "ALPHA"}, "    PID      GPU MEM  COMMAND\n4194301      300 MiB  alpha\n"},
      {{"--group-by", "command"}, "  PROCS      GPU MEM  COMMAND\n      2      500 MiB  alpha\n"},
  };
  for (const char* driver : {"--once", "--headless", "--listen", "window"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(driver) + " " + c.args[0] + " " + c.args[1]);
      EXPECT_EQ(table_of(driver, c.args, machine), c.table);
    }
  }
}

}  // namespace
