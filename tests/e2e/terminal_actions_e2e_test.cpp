// The terminal interface's actions and its use of the width, in tmux panes of 80x24, 132x43 and
// 200x60: the filter, the search, each grouping, the sort keys, the function keys' bar, the
// help, End process against real children (and another user's process), and the fixture node's
// pods, command lines and counts.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>

#include "endable_child.h"
#include "terminal_fixture.h"

namespace {

using namespace terminal_e2e;
namespace fs = std::filesystem;

const std::string kNode = VRAMTALLY_FIXTURES "/node";

// The fixture node's processes on two NVIDIA GPUs: eight processes in nine rows, one of them on
// both GPUs; pods, a service, Docker and Podman containers, a desktop's processes.
const char* const kNodeNvml =
    "driver 550.54.14\n"
    "device GPU-5c3e2d1a-0b9e-4c5e-9a7b-2d4e6f8a0c1e 85899345920 4294967296 NVIDIA A100\n"
    "pci 00000000:41:00.0\n"
    "compute 4101 25769803776\n"
    "compute 4102 4294967296\n"
    "compute 4107 1073741824\n"
    "device GPU-77aa 25769803776 1048576 NVIDIA L4\n"
    "pci 00000000:81:00.0\n"
    "compute 4103 2147483648\n"
    "compute 4104 8589934592\n"
    "graphics 4105 268435456\n"
    "compute 4106 3221225472\n"
    "compute 4101 1073741824\n"
    "graphics 4108 104857600\n";

class TerminalActions : public TerminalE2E {
 protected:
  // The fixture node through the stand-in NVML library, in place of the four processes.
  std::map<std::string, std::string> node_env(const std::string& lang = "C.UTF-8") {
    write_file(dir_.file("nvml"), kNodeNvml);
    fs::create_directories(dir_.file("sys"));
    procfs_ = kNode + "/proc";
    std::map<std::string, std::string> e = env(lang);
    e["LD_LIBRARY_PATH"] = std::string(VRAMTALLY_NVML_STANDIN) + "/current";
    e["NVML_STANDIN_CONFIG"] = dir_.file("nvml");
    return e;
  }
  std::string node_args(const std::string& more = "") const {
    return "--tui --refresh 3600 --rootfs " + kNode + "/root --sysfs " + dir_.file("sys") + " " +
           more;
  }
};

// The line of the screen that holds `text`, whole; empty when none does.
std::string line_with(const std::string& screen, const std::string& text) {
  for (const std::string& line : split_lines(screen))
    if (line.find(text) != std::string::npos) return line;
  return "";
}

// With --top 1 the filter still finds a process past the first: typing narrows the rows live,
// Enter keeps the filter (the title says it), Escape clears it.
TEST_F(TerminalActions, TheFilterNarrowsAsYouTypeAndEscapeClearsIt) {
  TmuxPane pane(80, 24, env());
  start(pane, "--tui --refresh 3600 --top 1");
  ASSERT_TRUE(pane.wait_for("showing top 1 of 4 GPU processes")) << pane.capture();
  ASSERT_TRUE(pane.keys({"/"}));
  ASSERT_TRUE(pane.wait_for("\nFilter:  ")) << pane.capture();
  ASSERT_TRUE(pane.keys({"r", "e", "n"}));
  ASSERT_TRUE(pane.wait_for("live: 1 of 4 GPU processes match \"ren\"")) << pane.capture();
  std::string screen = pane.settled();
  EXPECT_EQ(order_of(screen), "render") << screen;
  EXPECT_NE(screen.find("\nFilter: ren "), std::string::npos) << screen;
  ASSERT_TRUE(pane.keys({"BSpace", "BSpace"}));  // "r": every process's user, root
  ASSERT_TRUE(pane.wait_for("showing top 1; 4 of 4 GPU processes match \"r\"")) << pane.capture();
  ASSERT_TRUE(pane.keys({"e", "n", "Enter"}));
  ASSERT_TRUE(pane.wait_for("F1Help")) << pane.capture();
  screen = pane.settled();
  EXPECT_NE(line_with(screen, "vramtally -- top").find("filter: ren"), std::string::npos) << screen;
  ASSERT_TRUE(pane.keys({"q"})) << "typed into the table, not the filter";
  // F4 opens it too; Escape there clears it.
  TmuxPane again(80, 24, env());
  start(again, "--tui --refresh 3600 --top 1 --filter ren");
  ASSERT_TRUE(again.wait_for("1 of 4 GPU processes match \"ren\"")) << again.capture();
  EXPECT_EQ(order_of(again.settled()), "render");
  ASSERT_TRUE(again.keys({"F4"}));
  ASSERT_TRUE(again.wait_for("\nFilter: ren ")) << again.capture();
  ASSERT_TRUE(again.keys({"Escape"}));
  ASSERT_TRUE(again.wait_for("showing top 1 of 4 GPU processes")) << again.capture();
  EXPECT_EQ(order_of(again.settled()), "infer");
}

// F3 searches: the selection goes to the first match from where it is, F3 again to the next.
TEST_F(TerminalActions, SearchMovesTheSelectionToEachMatch) {
  TmuxPane pane(80, 24, env());
  start(pane);
  ASSERT_TRUE(pane.keys({"F3", "r"}));  // every row's user, root: the selected row first
  ASSERT_TRUE(pane.wait_for("\nSearch: r ")) << pane.capture();
  EXPECT_NE(pane.capture().find("\ninfer --port 8080\n"), std::string::npos);
  ASSERT_TRUE(pane.keys({"F3"}));
  ASSERT_TRUE(pane.wait_for("\npython train.py --epochs 5\n")) << pane.capture();
  ASSERT_TRUE(pane.keys({"F3"}));
  ASSERT_TRUE(pane.wait_for("\nrender --scene city\n")) << pane.capture();
  ASSERT_TRUE(pane.keys({"z"}));
  ASSERT_TRUE(pane.wait_for("not found")) << pane.capture();
  ASSERT_TRUE(pane.keys({"Enter"}));
  ASSERT_TRUE(pane.wait_for("F1Help")) << pane.capture();
  EXPECT_NE(pane.capture().find("\nrender --scene city\n"), std::string::npos);
  EXPECT_EQ(order_of(pane.capture()), "infer train render evil?]0;pwned?x") << "not a filter";
}

// The node's eight processes in nine rows: the status line and the summary count the same
// processes; --group-by is the first grouping and g goes through the others.
TEST_F(TerminalActions, EachGroupingAndCountsThatAgree) {
  TmuxPane pane(132, 43, node_env());
  start(pane, node_args("--group-by container"));
  const struct {
    const char* title;  // what the title says of the grouping
    const char* summary;
    const char* row;  // one of its rows, from PROCS (or PID) to the end of the line
  } steps[] = {
      {"group: container", "live: 6 groups by container (8 GPU processes in 9 rows)",
       "\n     2  root      *  C      29.00 GiB     0%  29.00 GiB  trainer-7d9f8b6c4-x2v9k  "
       "python3, "
       "tritonserver\n"},
      {"group: command", "live: 8 groups by command (8 GPU processes in 9 rows)",
       "\n     1  root      *  C      25.00 GiB     0%  25.00 GiB  trainer-7d9f\u2026x2v9k/trainer "
       " "
       "python3\n"},
      {"", "live: 8 GPU processes in 9 rows; total 44388 MiB (43.35 GiB)",
       "\n4101  root      1  C       1.00 GiB     0%   1.00 GiB  trainer-7d9f\u2026x2v9k/trainer  "
       "python3 train.py --epochs 40\n"},
      {"group: user", "live: 1 group by user (8 GPU processes in 9 rows)",
       "\n     8  root      *  *      43.35 GiB     0%  43.35 GiB  *"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.summary);
    ASSERT_TRUE(pane.wait_for(step.summary)) << pane.capture();
    const std::string screen = pane.settled();
    EXPECT_NE(screen.find("vramtally: 8 GPU processes (top 10"), std::string::npos) << screen;
    const std::string title = line_with(screen, "vramtally -- top");
    if (*step.title)
      EXPECT_NE(title.find(step.title), std::string::npos) << title;
    else
      EXPECT_EQ(title.find("group:"), std::string::npos) << title;
    EXPECT_NE(screen.find(step.row), std::string::npos) << screen;
    EXPECT_NE(line_with(screen, "GPU MEM").find(*step.title ? "PROCS" : "PID"), std::string::npos);
    ASSERT_TRUE(pane.keys({"g"}));
  }
}

// Every number right-aligned under its caption, COMMAND showing the command line, CONTAINER
// growing with the width and cut in the middle, in the one cut mark of the character set.
TEST_F(TerminalActions, WideScreensShowCommandLinesAndWholerContainers) {
  const struct {
    int cols, rows;
    std::string lang;
    std::vector<std::string> lines;
  } cases[] = {
      {200,
       60,
       "C.UTF-8",
       {" PID  USER    GPU  TYPE    GPU MEM\u25bc   GPU%       PEAK   HOST MEM   CPU%  CONTAINER  "
        "                      COMMAND\n",
        "\n4101  root      0  C      24.00 GiB     0%  24.00 GiB          ?      ?  "
        "trainer-7d9f8b6c4-x2v9k/trainer  python3 train.py --epochs 40\n",
        "\n4102  root      0  C       4.00 GiB     0%   4.00 GiB          ?      ?  "
        "trainer-7d9f8b6c4-x2v9k/server   tritonserver --model-repository=/models\n",
        "\n4108  root      1  G        100 MiB     0%    100 MiB          ?      ?  " +
            std::string(33, ' ') + "bash\n"}},
      {132,
       43,
       "C.UTF-8",
       {"\n4102  root      0  C       4.00 GiB     0%   4.00 GiB  trainer-7d9f\u2026-x2v9k/server  "
        "tritonserver --model-repository=/models\n"}},
      {132,
       43,
       "C",
       {"\n4102  root      0  C       4.00 GiB     0%   4.00 GiB  trainer-7d9f..x2v9k/server  "
        "tritonserver --model-repository=/models\n"}},
      {80,
       24,
       "C.UTF-8",
       {"\n4102  root      0  C       4.00 GiB  trainer-7\u2026v9k/server  tritonserver "
        "--model\u2026\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows) + " " + c.lang);
    TmuxPane pane(c.cols, c.rows, node_env(c.lang));
    start(pane, node_args());
    const std::string screen = pane.settled();
    for (const std::string& line : c.lines)
      EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
  }
}

// I reverses the sort, F6 sorts by the next column; the bar shows the keys that fit, and a click
// on one is that key.
TEST_F(TerminalActions, SortKeysAndTheFunctionKeyBar) {
  TmuxPane pane(80, 24, env());
  start(pane);
  std::string screen = pane.settled();
  EXPECT_NE(screen.find("\nF1Help F3Search F4Filter F5Refresh F6Sort F9End F10Quit\n"),
            std::string::npos)
      << screen;
  ASSERT_TRUE(pane.keys({"I"}));
  ASSERT_TRUE(pane.wait_for("GPU MEM\u25b2")) << pane.capture();
  EXPECT_EQ(order_of(pane.capture()), "evil?]0;pwned?x render train infer");
  ASSERT_TRUE(pane.keys({"I"}));
  ASSERT_TRUE(pane.wait_for("GPU MEM\u25bc")) << pane.capture();
  EXPECT_EQ(order_of(pane.capture()), "infer train render evil?]0;pwned?x");
  ASSERT_TRUE(pane.keys({"F6"}));
  ASSERT_TRUE(pane.wait_for("PEAK\u25bc")) << pane.capture();
  ASSERT_TRUE(pane.keys({"-l", mouse_press(2, 23)}));  // on "F1Help"
  ASSERT_TRUE(pane.wait_for("any key closes it")) << pane.capture();
  ASSERT_TRUE(pane.keys({"Escape"}));
  const int quit_x = int(std::string("F1Help F3Search F4Filter F5Refresh F6Sort F9End F").size());
  ASSERT_TRUE(pane.keys({"-l", mouse_press(quit_x, 23)}));
  expect_ended(pane, 0);

  TmuxPane narrow(40, 10, env());
  start(narrow);
  EXPECT_NE(narrow.settled().find("\nF1Help F4Filter F5Refresh F9End F10Quit\n"), std::string::npos)
      << narrow.capture();
}

// The help lists every key in a box whose every cell is drawn: nothing of the table under it
// shows through, on its right edge either.
TEST_F(TerminalActions, TheHelpListsEveryKeyInABoxNothingShowsThrough) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"Up Down", "move the selection"},
      {"PgUp PgDn", "a page up or down"},
      {"Home End", "the first or last row"},
      {"Tab", "the table or the device lines"},
      {"/ F4", "filter the rows as you type (Esc clears)"},
      {"F3", "search, again for the next match"},
      {"g", "group by user, container, command, or none"},
      {"s > F6", "sort by the next column"},
      {"<", "sort by the previous column"},
      {"I", "reverse the sort"},
      {"k Del F9", "end the selected process"},
      {"F5 Ctrl+R", "take a snapshot now"},
      {"Ctrl+L", "draw the screen again"},
      {"mouse", "select a row, sort, the key bar"},
      {"? F1", "this help; any key closes it"},
      {"q F10 Ctrl+Q", "quit"},
  };
  TmuxPane pane(80, 24, env());
  start(pane);
  ASSERT_TRUE(pane.keys({"F1"}));
  ASSERT_TRUE(pane.wait_for("any key closes it")) << pane.capture();
  const std::string screen = pane.settled();
  std::vector<std::string> inside;  // between the box's edges, trailing blanks dropped
  for (const std::string& line : split_lines(screen)) {
    const size_t left = line.find("\u2502"), right = line.rfind("\u2502");
    if (left == std::string::npos || left == right) continue;
    std::string text = line.substr(left + 3, right - left - 3);
    EXPECT_EQ(text.back(), ' ') << "a blank before the right edge: " << line;
    inside.push_back(text.substr(0, text.find_last_not_of(' ') + 1));
  }
  ASSERT_EQ(inside.size(), keys.size()) << screen;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string expected = " " + keys[i].first;
    expected.resize(15, ' ');
    EXPECT_EQ(inside[i], expected + keys[i].second);
  }
  ASSERT_TRUE(pane.keys({"x"}));  // any key closes it
  ASSERT_TRUE(pane.wait_for("\nF1Help")) << pane.capture();
  EXPECT_EQ(pane.settled().find("\u2502"), std::string::npos) << pane.capture();
}

// Shrinking the terminal keeps the selected row on screen.
TEST_F(TerminalActions, TheSelectionStaysInViewAcrossAResize) {
  std::string tool = read_file(lines_);
  for (int i = 0; i < 20; ++i) {
    const std::string pid = std::to_string(4194200 + i);
    fs::create_directories(proc_ + "/" + pid);
    write_file(proc_ + "/" + pid + "/comm", "extra" + std::to_string(i) + "\n");
    write_file(proc_ + "/" + pid + "/cmdline", "extra" + std::to_string(i) + std::string(1, '\0'));
    tool += pid + ", " + std::to_string(100 - i) + "\n";
  }
  write_file(lines_, tool);
  TmuxPane pane(120, 40, env());
  start(pane, "--tui --refresh 3600 --top 30");
  ASSERT_TRUE(pane.keys({"End"}));  // the smallest: extra19, the last of 24 rows
  ASSERT_TRUE(pane.wait_for("\nextra19\n")) << pane.capture();
  ASSERT_TRUE(pane.resize(60, 15));
  ASSERT_TRUE(pane.wait_for("\n4194219 ")) << pane.capture();
  ASSERT_TRUE(pane.resize(120, 40));
  ASSERT_TRUE(pane.keys({"Home"}));
  ASSERT_TRUE(pane.wait_for("\ninfer --port 8080\n")) << pane.capture();
  ASSERT_TRUE(pane.resize(60, 15));
  ASSERT_TRUE(pane.wait_for("vramtally: 24 GPU")) << pane.capture();
  EXPECT_NE(pane.settled().find("\n4194303 "), std::string::npos) << pane.capture();
}

// End process from the terminal against real children of this test, through the real /proc: the
// window's question, SIGTERM, and for a child that ignores it Force end after 5 s.
TEST_F(TerminalActions, EndsAChildBySigtermAndAStubbornOneByForceEnd) {
  EndableChild worker, stubborn(true);
  const std::string w = std::to_string(worker.pid()), s = std::to_string(stubborn.pid());
  write_file(lines_, w + ", 2048\n" + s + ", 1024\n");
  procfs_ = "/proc";
  const passwd* me = getpwuid(getuid());
  const std::string user = me ? me->pw_name : "?";
  TmuxPane pane(132, 43, env());
  start(pane);
  ASSERT_TRUE(pane.keys({"k"}));
  ASSERT_TRUE(pane.wait_for("End worker (pid " + w + ", " + user + ", 2.0 GiB)?"))
      << pane.capture();
  EXPECT_NE(pane.capture().find("[ End ]  [ Cancel ]"), std::string::npos);
  ASSERT_TRUE(pane.keys({"Enter"}));
  ASSERT_TRUE(pane.wait_for("worker (pid " + w + ") ended")) << pane.capture();
  EXPECT_EQ(worker.ended_by(), SIGTERM);

  ASSERT_TRUE(pane.keys({"Down", "DC"}));
  ASSERT_TRUE(pane.wait_for("End stubborn (pid " + s)) << pane.capture();
  ASSERT_TRUE(pane.keys({"Enter"}));
  ASSERT_TRUE(pane.wait_for("Waiting for stubborn (pid " + s + ") to end...")) << pane.capture();
  ASSERT_TRUE(pane.wait_for("stubborn (pid " + s + ") did not end within 5 s.", 10))
      << pane.capture();
  EXPECT_EQ(stubborn.ended_by(), 0);
  ASSERT_TRUE(pane.keys({"Enter"}));  // Force end
  ASSERT_TRUE(pane.wait_for("stubborn (pid " + s + ") was forced to end")) << pane.capture();
  EXPECT_EQ(stubborn.ended_by(), SIGKILL);
}

// Escape and Cancel send nothing; a group row stands for several processes and is not offered.
TEST_F(TerminalActions, CancelAndGroupRowsSendNothing) {
  EndableChild first, second;
  write_file(lines_,
             std::to_string(first.pid()) + ", 2048\n" + std::to_string(second.pid()) + ", 1024\n");
  procfs_ = "/proc";
  TmuxPane pane(80, 24, env());
  start(pane);
  ASSERT_TRUE(pane.keys({"F9"}));
  ASSERT_TRUE(pane.wait_for("[ End ]")) << pane.capture();
  ASSERT_TRUE(pane.keys({"Escape"}));
  ASSERT_TRUE(pane.wait_for("\nF1Help")) << pane.capture();
  ASSERT_TRUE(pane.keys({"k", "Tab", "Enter"}));  // Cancel
  ASSERT_TRUE(pane.keys({"g"}));
  ASSERT_TRUE(pane.wait_for("1 group by user")) << pane.capture();
  ASSERT_TRUE(pane.keys({"k"}));
  ASSERT_TRUE(pane.wait_for("a group row stands for several processes")) << pane.capture();
  EXPECT_EQ(pane.capture().find("[ End ]"), std::string::npos) << pane.capture();
  EXPECT_EQ(first.ended_by(), 0);
  EXPECT_EQ(second.ended_by(), 0);
}

// Run as another user (nobody), the program is refused another user's process and says why.
// What nobody runs is copied where nobody may enter: a checkout may lie in a private home.
TEST_F(TerminalActions, AnotherUsersProcessIsRefusedWithTheReason) {
  if (getuid() != 0) GTEST_SKIP() << "needs root, to run the program as nobody";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  TempDir open_dir;
  ASSERT_EQ(chmod(open_dir.path().c_str(), 0755), 0);
  const fs::path binary = VRAMTALLY_BINARY;
  for (const char* name : {"vramtally", "vramtally-ui"})
    fs::copy_file(binary.parent_path() / name, open_dir.file(name));
  fs::copy_file(std::string(kStandInToolDir) + "/nvidia-smi", open_dir.file("nvidia-smi"));
  EndableChild root_child;
  const std::string pid = std::to_string(root_child.pid());
  write_file(open_dir.file("lines"), pid + ", 2048\n");
  for (const char* name : {"vramtally", "vramtally-ui", "nvidia-smi", "lines"})
    ASSERT_EQ(chmod(open_dir.file(name).c_str(), name[0] == 'l' ? 0644 : 0755), 0);

  std::map<std::string, std::string> e = env();
  e["PATH"] = open_dir.path() + ":/usr/bin:/bin";
  e["SMI_STANDIN_LINES"] = open_dir.file("lines");
  e.erase("SMI_STANDIN_LOG");
  runner_ = "/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  binary_ = open_dir.file("vramtally");
  procfs_ = "/proc";
  TmuxPane pane(80, 24, e);
  start(pane);
  ASSERT_TRUE(pane.keys({"k"}));
  ASSERT_TRUE(pane.wait_for("End worker (pid " + pid + ", root")) << pane.capture();
  ASSERT_TRUE(pane.keys({"Enter"}));
  ASSERT_TRUE(pane.wait_for("worker belongs to root: run as root or as root")) << pane.capture();
  EXPECT_EQ(pane.capture().find("[ End ]"), std::string::npos);
  EXPECT_EQ(root_child.ended_by(), 0);
}

}  // namespace
