// The terminal interface's end-to-end fixture: a fixture proc tree of four processes named by
// the stand-in tool, a tmux pane that runs the real program between two readings of the
// terminal's modes, and helpers to read its screen.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"
#include "tmux_pane.h"
#include "tool_lines.h"

namespace terminal_e2e {

namespace fs = std::filesystem;

struct FixtureProcess {
  int pid;
  std::string comm;     // as /proc/<pid>/comm holds it
  std::string cmdline;  // NUL-separated
  int mib;
};

// Four processes, one of them named with escape sequences; the tool lists them out of order.
const FixtureProcess kProcesses[] = {
    {4194301, "train\n",
     std::string("python\0train.py\0--epochs\0"
                 "5\0",
                 26),
     8000},
    {4194302, "evil\x1b]0;pwned\x07x\n", std::string("evil\0\x1b[2J\0", 9), 300},
    {4194303, "infer\n",
     std::string("infer\0--port\0"
                 "8080\0",
                 18),
     12000},
    {4194304, "render\n", std::string("render\0--scene\0city\0", 20), 2048},
};

class TerminalE2E : public testing::Test {
 protected:
  void SetUp() override {
    std::string tool;
    for (const FixtureProcess& p : kProcesses) {
      const std::string dir = proc_ + "/" + std::to_string(p.pid);
      fs::create_directories(dir);
      write_file(dir + "/comm", p.comm);
      write_file(dir + "/cmdline", p.cmdline);
      tool += std::to_string(p.pid) + ", " + std::to_string(p.mib) + "\n";
    }
    write_file(lines_, tool);
  }

  // The pane's shell environment: the stand-in tool first on PATH, no display.
  std::map<std::string, std::string> env(const std::string& lang = "C.UTF-8") const {
    std::map<std::string, std::string> e = {
        {"PATH", std::string(kStandInToolDir) + ":/usr/bin:/bin"},
        {"LANG", lang},
        {"SMI_STANDIN_LINES", lines_},
        {"SMI_STANDIN_LOG", dir_.file("queries")}};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) e[name] = v;
    return e;
  }

  // The shell line that runs the program between two readings of the terminal's modes.
  std::string run_line(const std::string& args) const {
    return "stty -g >" + dir_.file("before") + "; " + runner_ + binary_ + " --procfs " + procfs_ +
           " " + args + "; echo EXIT=$?; stty -g >" + dir_.file("after");
  }

  // Starts the program in the pane and waits for its first snapshot.
  void start(TmuxPane& pane, const std::string& args = "--tui --refresh 3600") {
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.type_line(run_line(args)));
    ASSERT_TRUE(pane.wait_for("GPU processes (top")) << pane.capture();
  }

  // The program ended with `status`, the shell shows its prompt again, and the terminal's modes
  // are those from before it started.
  void expect_ended(TmuxPane& pane, int status) {
    // The prompt after the status ("$ ", its blank dropped by the capture).
    ASSERT_TRUE(pane.wait_for("EXIT=" + std::to_string(status) + "\n$")) << pane.capture();
    EXPECT_EQ(pane.capture().find("GPU MEM"), std::string::npos) << pane.capture();
    const std::string before = read_file(dir_.file("before"));
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(read_file(dir_.file("after")), before);
  }

  int queries() const { return int(split_lines(read_file(dir_.file("queries"))).size()); }

  TempDir dir_;
  std::string proc_ = dir_.file("proc"), lines_ = dir_.file("lines");
  // What run_line runs: the program (through `runner_`, "setpriv ... " for another user) on a
  // proc tree.
  std::string runner_, binary_ = VRAMTALLY_BINARY, procfs_ = proc_;
};

// The rows' commands as they appear from top to bottom of a capture (each name starts its
// COMMAND cell, the rest of its command line after it).
inline std::string order_of(const std::string& screen) {
  std::vector<std::pair<size_t, std::string>> seen;
  for (const char* name : {"infer", "train", "render", "evil?]0;pwned?x"}) {
    const size_t at = std::min(screen.find(std::string("  ") + name + " "),
                               screen.find(std::string("  ") + name + "\n"));
    if (at != std::string::npos) seen.emplace_back(at, name);
  }
  std::sort(seen.begin(), seen.end());
  std::string order;
  for (const auto& [at, name] : seen) order += (order.empty() ? "" : " ") + name;
  return order;
}

inline std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A click of the left button at a cell, press and release, as a terminal reports it (the X10
// encoding that tmux's terminfo entry names).
inline std::string mouse_press(int x, int y) {
  const std::string at = {char(33 + x), char(33 + y)};
  return "\x1b[M " + at + "\x1b[M#" + at;
}

}  // namespace terminal_e2e
