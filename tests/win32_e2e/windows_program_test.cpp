// vramtally.exe under Wine, seen from outside as a person sees it: what it prints beside the
// Linux build of the same sources, the screenshot it writes of its real window, a click on
// "Show example data", the window manager's close request, and the names it gives Windows
// processes, with no file under /proc ever opened.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "layout.h"
#include "png_read.h"
#include "process.h"
#include "table_pixels.h"
#include "temp_dir.h"
#include "xwindow.h"

namespace {

const char kTitle[] = "vramtally - util_tilekit";

std::vector<std::string> windows_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {WINE_RUN, WINE_PREFIX, VRAMTALLY_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> linux_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VRAMTALLY_LINUX};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A Windows console program's output reaches a pipe with CR LF line ends (vramtally.exe's standard
// error does; its standard output is binary).
std::string without_cr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// This machine's path as a Windows program under Wine names it (drive Z: is the root).
std::string windows_path(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

// A Windows process under a name of the test's choosing: a copy of named_child.exe, started
// under Wine; its Windows process id once it has written it. Ended with this object.
class WindowsChild {
 public:
  WindowsChild(const TempDir& dir, const std::string& exe_name) {
    const std::string exe = dir.file(exe_name);
    const std::string pid_file = dir.file(exe_name + ".pid");
    if (!write_file(exe, read_file(NAMED_CHILD_EXE))) return;
    if (!process_.start({WINE_RUN, WINE_PREFIX, exe, windows_path(pid_file)}, {})) return;
    for (int i = 0; i < 600 && pid_ <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pid_ = std::atoi(read_file(pid_file).c_str());
    }
  }
  int pid() const { return pid_; }

 private:
  ChildProcess process_;
  int pid_ = 0;
};

// Whether the window's _NET_WM_ICON (width, height, then ARGB pixels, for each size) has a pixel
// within a few steps of `rgb`; Wine sets it from the window's WM_SETICON.
bool icon_has_colour(Display* display, Window window, unsigned long rgb) {
  const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
  for (int attempt = 0; attempt < 50; ++attempt) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, icon, 0, 1 << 20, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      bool found = false;
      for (unsigned long i = 0; i < count && !found; ++i) {
        const auto near = [&](int shift) {
          return std::abs(int((values[i] >> shift) & 0xff) - int((rgb >> shift) & 0xff)) <= 8;
        };
        found = (values[i] >> 24) > 0xc0 && near(16) && near(8) && near(0);
      }
      XFree(data);
      return found;
    }
    if (data) XFree(data);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

TEST(WindowsProgram, TextsMatchTheLinuxBuild) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"--version"}, {"--no-such-option"}, {"--geometry", "wide"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    RunResult expected = run_command(linux_command(args), {}, 20);
    RunResult windows = run_command(windows_command(args), {}, 60);
    ASSERT_TRUE(expected.finished && windows.finished);
    EXPECT_FALSE(expected.out.empty() && expected.err.empty());
    EXPECT_EQ(windows.out, expected.out) << "standard output has LF line ends, as on Linux";
    EXPECT_EQ(without_cr(windows.err), expected.err);
    EXPECT_EQ(windows.exit_code, expected.exit_code);
  }
}

// The same window on both systems: only the glyphs of the two platforms' fonts differ.
TEST(WindowsProgram, ScreenshotShowsTheRealWindow) {
  TempDir dir;
  ChildProcess::Options in_dir;
  in_dir.cwd = dir.path();
  RunResult windows = run_command(windows_command({"--screenshot", "windows.png"}), in_dir, 60);
  ASSERT_TRUE(windows.finished);
  EXPECT_EQ(windows.exit_code, 0) << windows.err;
  EXPECT_EQ(without_cr(windows.err), "screenshot written to windows.png\n");
  RunResult linux_run = run_command(linux_command({"--screenshot", "linux.png"}), in_dir, 30);
  ASSERT_EQ(linux_run.exit_code, 0) << linux_run.err;

  DecodedPng shot = read_png(dir.file("windows.png"));
  DecodedPng reference = read_png(dir.file("linux.png"));
  ASSERT_TRUE(shot.ok) << shot.error;
  ASSERT_TRUE(reference.ok) << reference.error;
  EXPECT_EQ(shot.width, 960);
  EXPECT_EQ(shot.height, 680);
  ASSERT_EQ(reference.width, shot.width);
  ASSERT_EQ(reference.height, shot.height);

  // Pixels that belong to no text: the ground, the table's body, its header band, both buttons'
  // faces and the entry's box.
  const struct {
    const char* what;
    int x, y;
  } spots[] = {{"ground", 5, 5},           {"table body", 480, 300},
               {"header band", 70, 85},    {"header band", 600, 85},
               {"Refresh face", 160, 553}, {"example data face", 300, 553},
               {"entry box", 78, 570}};
  for (const auto& spot : spots)
    EXPECT_EQ(shot.pixel(spot.x, spot.y), reference.pixel(spot.x, spot.y)) << spot.what;
  EXPECT_NE(shot.pixel(70, 85), shot.pixel(5, 5)) << "the header band stands out";
  EXPECT_NE(shot.pixel(160, 553), shot.pixel(5, 5)) << "the buttons stand out";

  size_t same = 0, black = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      same += shot.pixel(x, y) == reference.pixel(x, y);
      black += shot.pixel(x, y) == 0;
    }
  const size_t all = size_t(shot.width) * size_t(shot.height);
  EXPECT_LT(black, all / 10);
  EXPECT_GT(same, all * 97 / 100) << same << " of " << all << " pixels as on Linux";
}

TEST(WindowsProgram, ExampleDataAndClose) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  ChildProcess app;
  ASSERT_TRUE(app.start(windows_command({}), {}));
  Window window = wait_for_window(display, kTitle, 60);
  ASSERT_NE(window, Window(0)) << "no window titled " << kTitle;
  // The program's own icon, which Wine hands on to X: its blue bar is in it.
  EXPECT_TRUE(icon_has_colour(display, window, 0x2f81f7)) << "not the program's icon";

  RunResult click = run_command(
      {"xdotool", "mousemove", "--window", std::to_string(window), "380", "562", "click", "1"}, {},
      10);
  EXPECT_EQ(click.exit_code, 0) << click.err;
  EXPECT_TRUE(app.wait_for_output("selftest: ok (5 mock GPU processes)", 20)) << app.out();
  EXPECT_NE(app.out().find("   2345     8.00 GiB  llama-server\n"), std::string::npos);

  send_wm_delete(display, window);
  ASSERT_TRUE(app.wait(30)) << "the window was closed but the program goes on";
  EXPECT_EQ(app.exit_code(), 0);
  XCloseDisplay(display);
}

// Windows processes are named by Windows: the stand-in nvidia-smi.exe lists two children this test
// started under chosen names, a pid no process has, and pid 1, which exists on this machine but
// never under Wine (a read of /proc/1/comm through drive Z: would name it). The table, the window
// and the JSON show the names and the owner.
TEST(WindowsProgram, NamesWindowsProcessesNeverHostOnes) {
  std::string host_name = read_file("/proc/1/comm");
  ASSERT_FALSE(host_name.empty()) << "this machine's pid 1 shows the case's point";
  TempDir dir;
  const std::string long_name = "a-rather-long-renderer-name-for-the-window.exe";
  WindowsChild trainer(dir, "gpu-trainer.exe"), renderer(dir, long_name);
  ASSERT_GT(trainer.pid(), 0);
  ASSERT_GT(renderer.pid(), 0);
  const std::string lines = std::to_string(trainer.pid()) + ", 3000\n" +
                            std::to_string(renderer.pid()) + ", 200\n1, 100\n4194300, 50\n";
  ASSERT_TRUE(write_file(dir.file("lines"), lines));

  ChildProcess::Options options;
  options.cwd = dir.path();
  options.env["WINEPATH"] = windows_path(STANDIN_TOOL_DIR);
  options.env["SMI_STANDIN_LINES"] = windows_path(dir.file("lines"));
  RunResult run = run_command(
      // Wide enough that the COMMAND column holds the long name whole.
      windows_command({"--screenshot", "shot.png", "--logging", "log.csv", "--interval", "0.5",
                       "--geometry", "1190x680"}),
      options, 60);
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.exit_code, 0) << run.err;

  char row[4][128];
  std::snprintf(row[0], sizeof row[0], "%7d     2.93 GiB  gpu-trainer.exe", trainer.pid());
  std::snprintf(row[1], sizeof row[1], "%7d      200 MiB  %s", renderer.pid(), long_name.c_str());
  std::snprintf(row[2], sizeof row[2], "      1      100 MiB  ?");
  std::snprintf(row[3], sizeof row[3], "4194300       50 MiB  ?");
  const std::string expected = "    PID      GPU MEM  COMMAND\n" + std::string(row[0]) + "\n" +
                               row[1] + "\n" + row[2] + "\n" + row[3] + "\n";
  EXPECT_EQ(run.out, expected) << "standard output has LF line ends, as on Linux";

  // The window's rows: the long name's ink reaches far right of the other rows', and the owner
  // of the named processes fills more of the USER cell than the '?' of the others. The selected
  // first row's command line, the executable's full path, runs along the line under the table.
  DecodedPng shot = read_png(dir.file("shot.png"));
  ASSERT_TRUE(shot.ok) << shot.error;
  const Layout layout = compute_layout(1190, 680, 0);
  const TableGeometry table = table_at(layout.table);
  const int user_left = table.x + 2 + layout.column_widths[kColPid];
  const int user_right = user_left + layout.column_widths[kColUser];
  ASSERT_GT(user_right, user_left) << "the USER column is shown at 1190x680";
  auto rightmost_ink = [&shot](int top, int bottom, int left, int right) {
    const uint32_t fill = shot.pixel(left + 2, top + 1);
    int ink = left;
    for (int y = top + 2; y < bottom - 2; ++y)
      for (int x = left + 2; x < right - 2; ++x)
        if (shot.pixel(x, y) != fill) ink = std::max(ink, x);
    return ink - left;
  };
  auto row_ink = [&](int k, int left, int right) {
    return rightmost_ink(table.row_top(k), table.row_top(k) + table.row, left, right);
  };
  const int row_left = table.x + 2, row_right = table.x + table.width - 2;
  const int trainer_ink = row_ink(0, row_left, row_right);
  const int renderer_ink = row_ink(1, row_left, row_right);
  const int host_ink = row_ink(2, row_left, row_right), gone_ink = row_ink(3, row_left, row_right);
  EXPECT_GT(trainer_ink, host_ink + 60) << "gpu-trainer.exe is drawn beside its pid";
  // The COMMAND cell starts with the program's name, then its arguments: the name's end is the
  // first gap as wide as a space.
  auto name_end = [&](int k) {
    const int top = table.row_top(k), bottom = top + table.row;
    int left = table.x + 2;
    for (int c = 0; c < kColCommand; ++c) left += layout.column_widths[size_t(c)];
    const uint32_t fill = shot.pixel(left + 2, top + 1);
    int last_ink = -1;
    for (int x = left + 2; x < table.x + table.width - 2; ++x) {
      bool ink = false;
      for (int y = top + 2; y < bottom - 2 && !ink; ++y) ink = shot.pixel(x, y) != fill;
      if (ink) last_ink = x;
      if (last_ink >= 0 && x - last_ink >= 6) return last_ink - left;
    }
    return last_ink - left;
  };
  EXPECT_GT(renderer_ink, host_ink + 150) << "the long name reaches far right of '?'";
  EXPECT_GT(name_end(1), name_end(0) + 150) << "the long name is drawn whole";
  EXPECT_NEAR(host_ink, gone_ink, 12) << "pid 1 shows '?' like a pid no process has";
  const int owner_ink = row_ink(0, user_left, user_right),
            no_owner_ink = row_ink(2, user_left, user_right);
  EXPECT_GT(owner_ink, no_owner_ink + 12) << "the owner's name against '?'";
  EXPECT_NEAR(row_ink(1, user_left, user_right), owner_ink, 2) << "both children have one owner";
  const Rect& line = layout.command_line;
  const std::string path = windows_path(dir.file("gpu-trainer.exe"));
  EXPECT_GT(rightmost_ink(line.y, line.bottom(), line.x, line.right()), int(path.size()) * 5)
      << "the command line shows " << path;

  // The same facts in JSON, read with a real parser: each row's owner is this machine's login
  // (Wine runs Windows processes as it), its command the executable's Windows path.
  RunResult json = run_command(windows_command({"--once", "--json"}), options, 60);
  ASSERT_TRUE(json.finished);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  ASSERT_TRUE(write_file(dir.file("snapshot.json"), json.out));
  RunResult parsed =
      run_command({"python3", "-c",
                   "import json, sys\n"
                   "for p in json.load(open(sys.argv[1]))['processes']:\n"
                   "    print(p['pid'], p['user'], p['name'], p['command'], sep='|')\n",
                   dir.file("snapshot.json")},
                  {}, 20);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err << json.out;
  const passwd* login = getpwuid(getuid());
  ASSERT_NE(login, nullptr);
  const std::string user = login->pw_name;
  const std::string expected_json =
      std::to_string(trainer.pid()) + "|" + user + "|gpu-trainer.exe|" +
      windows_path(dir.file("gpu-trainer.exe")) + "\n" + std::to_string(renderer.pid()) + "|" +
      user + "|" + long_name + "|" + windows_path(dir.file(long_name)) +
      "\n1|?|?|?\n4194300|?|?|?\n";
  EXPECT_EQ(parsed.out, expected_json);

  // The log counts Windows processes (this run's two children and the program at least) and
  // has no count of running ones on Windows.
  const std::string log_text = read_file(dir.file("log.csv"));
  EXPECT_EQ(log_text.find('\r'), std::string::npos) << "the log's lines end in LF alone";
  std::vector<std::string> log = split_lines(log_text);
  ASSERT_GE(log.size(), 3u);
  for (size_t i = 1; i + 1 < log.size(); ++i) {
    SCOPED_TRACE(log[i]);
    const size_t comma = log[i].rfind(',');
    const size_t before = log[i].rfind(',', comma - 1);
    ASSERT_NE(before, std::string::npos);
    EXPECT_EQ(log[i].substr(comma + 1), "0");
    EXPECT_GE(std::atoi(log[i].substr(before + 1, comma - before - 1).c_str()), 3);
  }
}

// Wine traces every file name a program opens: none under /proc, while the rows are named and
// the log samples the process count.
TEST(WindowsProgram, NoProcPathIsOpened) {
  TempDir dir;
  WindowsChild child(dir, "traced.exe");
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(write_file(dir.file("lines"), std::to_string(child.pid()) + ", 64\n1, 32\n"));
  ChildProcess::Options options;
  options.cwd = dir.path();
  options.env = {{"WINEPREFIX", WINE_PREFIX},
                 {"WINEDEBUG", "trace+file"},
                 {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                 {"WINEPATH", windows_path(STANDIN_TOOL_DIR)},
                 {"SMI_STANDIN_LINES", windows_path(dir.file("lines"))}};
  RunResult run = run_command({"wine", VRAMTALLY_EXE, "--screenshot", "shot.png", "--logging",
                               "log.csv", "--interval", "0.2"},
                              options, 60);
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.exit_code, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
  EXPECT_NE(run.out.find("  traced.exe\n"), std::string::npos) << run.out;
  ASSERT_NE(run.err.find("trace:file:"), std::string::npos) << "Wine traced no file at all";
  // The folder itself or anything in it; Wine writes a backslash twice.
  const char* const proc_names[] = {"\\\\proc\\\\", "\\\\proc\"", "/proc/", "/proc\""};
  std::vector<std::string> proc_lines;
  for (const std::string& line : split_lines(run.err)) {
    if (line.find("trace:file:") == std::string::npos) continue;
    for (const char* name : proc_names)
      if (line.find(name) != std::string::npos) {
        proc_lines.push_back(line);
        break;
      }
  }
  EXPECT_TRUE(proc_lines.empty()) << proc_lines.size() << " lines, the first: " << proc_lines[0];
}

// Windows paths: missing folders are made at '\' as at '/', and the log's lines end in LF alone.
TEST(WindowsProgram, BackslashPathsAndAnLfOnlyLog) {
  TempDir dir;
  ChildProcess::Options in_dir;
  in_dir.cwd = dir.path();
  RunResult windows = run_command(windows_command({"--quiet", "--logging", "logs\\a\\vram.csv",
                                                   "--screenshot", "shots\\b\\c\\shot.png"}),
                                  in_dir, 60);
  ASSERT_TRUE(windows.finished);
  EXPECT_EQ(windows.exit_code, 0) << windows.err;
  EXPECT_TRUE(read_png(dir.file("shots/b/c/shot.png")).ok);
  const std::string log = read_file(dir.file("logs/a/vram.csv"));
  EXPECT_EQ(log.rfind("timestamp,app,event,process_count,procs_running\n", 0), 0u) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"logs", "shots"}));

  // Windows compares paths without regard to case and takes either slash: these two names are
  // one file, refused before anything is written. Standard error ends its lines with LF too.
  RunResult same =
      run_command(windows_command({"--logging", windows_path(dir.file("z.png")), "--screenshot",
                                   windows_path(dir.path()) + "/Z.PNG"}),
                  in_dir, 60);
  ASSERT_TRUE(same.finished);
  EXPECT_EQ(same.exit_code, 2);
  EXPECT_EQ(same.err.rfind("error: --logging and --screenshot name the same file '", 0), 0u)
      << same.err;
  EXPECT_EQ(same.err.find('\r'), std::string::npos);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"logs", "shots"}));
}
