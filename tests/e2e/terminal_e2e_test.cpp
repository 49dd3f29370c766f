// The terminal interface of the real program, in a real terminal: tmux panes of 80x24, 132x43
// and 40x10 with the stand-in tool (or NVML library) and a fixture proc tree, typed into and
// read back as a user sees them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "terminal_fixture.h"

namespace {

using namespace terminal_e2e;

TEST_F(TerminalE2E, WithoutADisplayRowsSortByMemoryAndKeysMoveRefreshSortAndQuit) {
  TmuxPane pane(80, 24, env());
  start(pane, "--refresh 3600");  // no --tui: without DISPLAY on a terminal it is the default
  std::string screen = pane.settled();
  EXPECT_EQ(order_of(screen), "infer train render evil?]0;pwned?x") << screen;
  EXPECT_NE(screen.find("GPU MEM\u25bc"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\ninfer --port 8080\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("live: 4 GPU processes; total 22348 MiB (21.82 GiB)"), std::string::npos);

  ASSERT_TRUE(pane.keys({"Down"}));
  EXPECT_TRUE(pane.wait_for("\npython train.py --epochs 5\n")) << pane.capture();

  const int before = queries();
  ASSERT_TRUE(pane.keys({"F5"}));
  for (int i = 0; i < 100 && queries() == before; ++i) pane.settled(0.1);
  EXPECT_EQ(queries(), before + 1);
  // The selection stays on its process across the snapshot.
  EXPECT_TRUE(pane.wait_for("\npython train.py --epochs 5\n")) << pane.capture();

  ASSERT_TRUE(pane.keys({"s"}));  // the next column: PEAK, largest first
  ASSERT_TRUE(pane.wait_for("PEAK\u25bc")) << pane.capture();
  ASSERT_TRUE(pane.keys({"s"}));  // then COMMAND, ascending
  ASSERT_TRUE(pane.wait_for("COMMAND\u25b2")) << pane.capture();
  EXPECT_EQ(order_of(pane.capture()), "evil?]0;pwned?x infer render train");
  ASSERT_TRUE(pane.keys({"<", "<"}));  // back to memory
  ASSERT_TRUE(pane.wait_for("GPU MEM\u25bc")) << pane.capture();

  ASSERT_TRUE(pane.keys({"q"}));
  expect_ended(pane, 0);
  // The hint stays on the shell's screen, broken between words at the terminal's width.
  EXPECT_NE(pane.capture().find("vramtally: no display (DISPLAY is not set), so the terminal "
                                "interface (--tui);\n--once prints one table\n"),
            std::string::npos)
      << pane.capture();
}

TEST_F(TerminalE2E, ResizingTo40x10AndBackMatchesFreshStarts) {
  TmuxPane fresh_small(40, 10, env());
  start(fresh_small);
  const std::string small = fresh_small.settled();
  TmuxPane fresh_big(80, 24, env());
  start(fresh_big);
  const std::string big = fresh_big.settled();

  TmuxPane pane(80, 24, env());
  start(pane);
  EXPECT_EQ(pane.settled(), big);
  ASSERT_TRUE(pane.resize(40, 10));
  EXPECT_EQ(pane.settled(), small);
  ASSERT_TRUE(pane.resize(80, 24));
  EXPECT_EQ(pane.settled(), big);
  // Below the smallest size it says so; back at that size the screen is whole again.
  ASSERT_TRUE(pane.resize(30, 8));
  EXPECT_TRUE(pane.wait_for("vramtally needs at least")) << pane.capture();
  ASSERT_TRUE(pane.resize(40, 10));
  EXPECT_EQ(pane.settled(), small);
}

// What each size shows: the columns that fit, the title and its key hints.
TEST_F(TerminalE2E, EachSizeShowsTheColumnsThatFit) {
  struct {
    int cols, rows;
    const char* header;
    bool title;
  } cases[] = {
      {132, 43, "    PID  USER    GPU  TYPE    GPU MEM\u25bc       PEAK  COMMAND", true},
      {80, 24, "    PID  USER    GPU  TYPE    GPU MEM\u25bc       PEAK  COMMAND", true},
      {40, 10, "    PID   GPU MEM\u25bc  COMMAND", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    TmuxPane pane(c.cols, c.rows, env());
    start(pane);
    const std::string screen = pane.settled();
    EXPECT_NE(screen.find(std::string(c.header) + "\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("vramtally -- top processes") != std::string::npos, c.title) << screen;
    EXPECT_EQ(order_of(screen), "infer train render evil?]0;pwned?x") << screen;
    int lines = 0;
    for (char ch : screen) lines += ch == '\n';
    EXPECT_EQ(lines, c.rows);
  }
}

// Escape sequences in a name and a command line reach the screen as '?', nothing else of them.
TEST_F(TerminalE2E, EscapeSequencesInNamesShowAsQuestionMarks) {
  TmuxPane pane(80, 24, env());
  start(pane);
  ASSERT_TRUE(pane.keys({"End"}));
  ASSERT_TRUE(pane.wait_for("\nevil ?[2J\n")) << pane.capture();
  const std::string screen = pane.capture();
  EXPECT_NE(screen.find("  evil?]0;pwned?x  evil ?[2J\n"), std::string::npos) << screen;
  ASSERT_TRUE(pane.keys({"C-q"}));
  expect_ended(pane, 0);
}

// Every way out gives the terminal back: the stop signals end with 0, a crash with its signal
// after the handler has restored the modes.
TEST_F(TerminalE2E, StopSignalsAndACrashRestoreTheTerminal) {
  struct {
    int sig;
    int status;
  } cases[] = {
      {SIGHUP, 0}, {SIGTERM, 0}, {SIGINT, 0}, {SIGQUIT, 128 + SIGQUIT}, {SIGSEGV, 128 + SIGSEGV}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    // A sanitizer build would report the SIGSEGV itself: the default action is what is tested.
    std::map<std::string, std::string> e = env();
    e["ASAN_OPTIONS"] += std::string(e["ASAN_OPTIONS"].empty() ? "" : ":") + "handle_segv=0";
    TmuxPane pane(80, 24, e);
    start(pane);
    const pid_t program = pane.foreground_child();
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(program, c.sig), 0);
    expect_ended(pane, c.status);
  }
}

// Ctrl+\ is SIGQUIT from the terminal itself: a quit, with the modes given back first.
TEST_F(TerminalE2E, CtrlBackslashQuitsWithTheTerminalRestored) {
  TmuxPane pane(80, 24, env());
  start(pane);
  ASSERT_TRUE(pane.keys({"C-\\"}));
  expect_ended(pane, 128 + SIGQUIT);
}

// A terminal that is not the program's controlling terminal sends no SIGHUP when it goes away
// (the program was started on a pty it was handed): the interface ends as a hang-up ends it.
TEST_F(TerminalE2E, ATerminalThatGoesAwayWithoutSighupEndsTheInterface) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &size), 0);
  std::vector<std::string> env_text;
  std::map<std::string, std::string> e = env();
  e["TERM"] = "xterm-256color";
  for (const auto& [name, value] : e) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = VRAMTALLY_BINARY, procfs = proc_;
  std::vector<char*> argv = {binary.data(), const_cast<char*>("--tui"),
                             const_cast<char*>("--procfs"), procfs.data(), nullptr};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();  // a session without a controlling terminal: the pty never becomes one (O_NOCTTY)
    for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(slave);
  std::string shown;
  for (int i = 0; i < 200 && shown.find("GPU processes (top") == std::string::npos; ++i) {
    pollfd p{master, POLLIN, 100};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, size_t(n));
  }
  ASSERT_NE(shown.find("GPU processes (top"), std::string::npos) << shown;
  close(master);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 100 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++i) usleep(50000);
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the interface kept running after its terminal went away";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// While the tool has not answered, the screen is drawn and keys work; q ends the program and
// the tool at once.
TEST_F(TerminalE2E, KeysWorkWhileTheToolIsWaitedFor) {
  std::map<std::string, std::string> e = env();
  e["SMI_STANDIN_SLEEP"] = "4";
  TmuxPane pane(80, 24, e);
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.type_line(run_line("--tui")));
  ASSERT_TRUE(pane.wait_for("taking live snapshot...")) << pane.capture();
  ASSERT_TRUE(pane.keys({"?"}));
  ASSERT_TRUE(pane.wait_for("any key closes it", 2)) << pane.capture();
  ASSERT_TRUE(pane.keys({"q"}));  // closes the help
  ASSERT_TRUE(pane.wait_for("\nF1Help", 2)) << pane.capture();
  ASSERT_TRUE(pane.keys({"q"}));
  ASSERT_TRUE(pane.wait_for("EXIT=0", 2)) << pane.capture();  // before the tool would answer
  expect_ended(pane, 0);
}

TEST_F(TerminalE2E, TheMouseSelectsRowsAndSortsByHeaders) {
  TmuxPane pane(80, 24, env());
  start(pane);
  // Rows start below the title, the status and the header: the fourth row is on line 6.
  ASSERT_TRUE(pane.keys({"-l", mouse_press(10, 6)}));
  EXPECT_TRUE(pane.wait_for("\nevil ?[2J\n")) << pane.capture();
  ASSERT_TRUE(pane.keys({"-l", mouse_press(5, 2)}));  // the PID header
  ASSERT_TRUE(pane.wait_for("PID\u25b2")) << pane.capture();
  EXPECT_EQ(order_of(pane.capture()), "train evil?]0;pwned?x infer render");
  EXPECT_TRUE(pane.wait_for("\nevil ?[2J\n")) << pane.capture();  // the selection kept its row
  ASSERT_TRUE(pane.keys({"-l", mouse_press(5, 2)}));              // again: the other way
  ASSERT_TRUE(pane.wait_for("PID\u25bc")) << pane.capture();
  EXPECT_EQ(order_of(pane.capture()), "render infer evil?]0;pwned?x train");
}

// The stand-in NVML library's two GPUs, one of them telling how busy, warm and hungry it is: a
// line each with what the width has room for, the bars of both lines lined up, and on a wide one
// the sparkline of its memory, one cell a snapshot and the newest at the right.
TEST_F(TerminalE2E, DeviceLinesUseTheWidth) {
  write_file(dir_.file("nvml"),
             "driver 550.54.14\n"
             "device GPU-a 85899345920 21474836480 NVIDIA A100-SXM4-80GB\n"
             "utilization 45 10\n"
             "temperature 62\n"
             "power 180000 300000\n"
             "compute 4194301 8388608000\n"
             "compute 4194303 12582912000\n"
             "device GPU-b 25769803776 12884901888 NVIDIA RTX 4090\n"
             "graphics 4194302 314572800\n");
  const std::string full = "\u2588";
  struct {
    int cols, rows;
    std::string lang;
    std::vector<std::string> lines;
  } cases[] = {
      // A quarter of the line for the bar (47 cells inside), a sparkline in the rest: the A100
      // a quarter full, the RTX half.
      {200,
       60,
       "C.UTF-8",
       {"\n0  NVIDIA A100-SXM4-80GB  nvidia  [" + repeat(full, 11) + "\u258a" +
            std::string(35, ' ') + "]    20.00 GiB / 80.00 GiB  45%  62 \u00b0C  180 / 300 W  ",
        "\n1  NVIDIA RTX 4090  nvidia        [" + repeat(full, 23) + "\u258c" +
            std::string(23, ' ') + "]    12.00 GiB / 24.00 GiB  " + std::string(23, ' '),
        "\u2583\u2583\u2583\n1  NVIDIA", "\u2585\u2585\u2585\n"}},
      {132,
       43,
       "C.UTF-8",
       {"\n0  NVIDIA A100-SXM4-80GB  nvidia  [" + repeat(full, 7) + "\u258c" +
            std::string(22, ' ') + "]    20.00 GiB / 80.00 GiB  45%  62 \u00b0C  180 / 300 W",
        "\n1  NVIDIA RTX 4090  nvidia        [" + repeat(full, 15) + std::string(15, ' ') +
            "]    12.00 GiB / 24.00 GiB",
        "\u2583\u2583\u2583\n", "\u2585\u2585\u2585\n"}},
      // No sparkline: the activity and a short bar take the room, and the caption is cut.
      {80,
       24,
       "C",
       {"\n0  NVIDIA A100-..  [||      ]    20.00 GiB / 80.00 GiB  45%  62 C  180 / 300 W\n",
        "\n1  NVIDIA RTX 4..  [||||    ]    12.00 GiB / 24.00 GiB\n"}},
      {40, 10, "C.UTF-8", {"\n0  NVIDIA A1\u2026    20.00 GiB / 80.00 GiB \u25bc\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows) + " " + c.lang);
    std::map<std::string, std::string> e = env(c.lang);
    e["LD_LIBRARY_PATH"] = std::string(VRAMTALLY_NVML_STANDIN) + "/current";
    e["NVML_STANDIN_CONFIG"] = dir_.file("nvml");
    TmuxPane pane(c.cols, c.rows, e);
    start(pane);
    // Two more snapshots: three samples.
    for (int i = 0; i < 2; ++i) {
      const int before = pane.capture().find("\u2583\u2583") == std::string::npos ? 1 : 2;
      ASSERT_TRUE(pane.keys({"F5"}));
      if (c.cols >= 132) {
        ASSERT_TRUE(pane.wait_for(repeat("\u2583", before + 1))) << pane.capture();
      }
    }
    const std::string screen = pane.settled();
    for (const std::string& line : c.lines)
      EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
  }
}

// LANG=C draws in ASCII; the theme's colours reach the terminal mapped to its depth, and
// NO_COLOR leaves only bold and reverse video.
TEST_F(TerminalE2E, CharsetsAndColours) {
  struct {
    const char* name;
    std::string lang, term, no_color, args;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"ascii", "C", "tmux-256color", "", "--tui", {"GPU MEMv", "COMMAND\n"}, {"\u25bc"}},
      {"256 colours",
       "C.UTF-8",
       "tmux-256color",
       "",
       "--tui --theme github-dark",
       {"\x1b[38;5;", "\x1b[48;5;"},
       {}},
      {"8 colours",
       "C.UTF-8",
       "tmux",
       "",
       "--tui --theme github-dark",
       {"\x1b[46m", "\x1b[37m"},
       {"38;5;"}},
      {"NO_COLOR",
       "C.UTF-8",
       "tmux-256color",
       "1",
       "--tui --theme github-dark",
       {"\x1b[0;7m"},
       {"38;5;", "48;5;", "\x1b[30m", "\x1b[37m", "\x1b[40m", "\x1b[44m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> e = env(c.lang);
    e["TERM"] = c.term;
    if (!c.no_color.empty()) e["NO_COLOR"] = c.no_color;
    TmuxPane pane(80, 24, e);
    start(pane, c.args + " --refresh 3600");
    pane.settled();
    const std::string screen = pane.capture(true);
    for (const std::string& s : c.present) EXPECT_NE(screen.find(s), std::string::npos) << s;
    for (const std::string& s : c.absent) EXPECT_EQ(screen.find(s), std::string::npos) << s;
    if (c.lang == "C") {
      for (unsigned char ch : pane.capture()) EXPECT_LT(ch, 0x80) << pane.capture();
    }
  }
}

}  // namespace
