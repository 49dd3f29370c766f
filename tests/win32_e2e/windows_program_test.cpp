// vramtally.exe under Wine, seen from outside as a person sees it: what it prints beside the
// Linux build of the same sources, the screenshot it writes of its real window, a click on
// "Show example data", and the window manager's close request.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "png_read.h"
#include "process.h"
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

// A Windows console program's output reaches a pipe with CR LF line ends.
std::string without_cr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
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
    EXPECT_EQ(without_cr(windows.out), expected.out);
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

  RunResult click = run_command(
      {"xdotool", "mousemove", "--window", std::to_string(window), "380", "562", "click", "1"}, {},
      10);
  EXPECT_EQ(click.exit_code, 0) << click.err;
  EXPECT_TRUE(app.wait_for_output("selftest: ok (5 mock GPU processes)", 20)) << app.out();
  EXPECT_NE(without_cr(app.out()).find("   2345     8.00 GiB  llama-server\n"), std::string::npos);

  send_wm_delete(display, window);
  ASSERT_TRUE(app.wait(30)) << "the window was closed but the program goes on";
  EXPECT_EQ(app.exit_code(), 0);
  XCloseDisplay(display);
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
}
