// The program's start, window and end, seen from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "app_run.h"

namespace {

struct Geometry {
  int x, y, width, height, border;
};

Geometry geometry(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  return {a.x, a.y, a.width, a.height, a.border_width};
}

TEST(Startup, WindowGeometryTitleAndBackground) {
  struct {
    std::vector<std::string> args;
    Geometry expect;
    uint32_t background;
  } cases[] = {
      {{}, {20, 20, 960, 680, 1}, 0xffffff},
      {{"--geometry", "640x480"}, {20, 20, 640, 480, 1}, 0xffffff},
      {{"--fullscreen", "--geometry=640x480"}, {0, 0, 1278, 1022, 1}, 0xffffff},
      {{"--theme", "nord"}, {20, 20, 960, 680, 1}, 0x2e3440},
      {{"--theme=github-light"}, {20, 20, 960, 680, 1}, 0xffffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    AppRun app;
    ASSERT_TRUE(app.start(c.args));
    Window w = app.wait_window();
    ASSERT_NE(w, 0u) << app.process().err();
    Geometry g = geometry(app.display(), w);
    EXPECT_EQ(g.x, c.expect.x);
    EXPECT_EQ(g.y, c.expect.y);
    EXPECT_EQ(g.width, c.expect.width);
    EXPECT_EQ(g.height, c.expect.height);
    EXPECT_EQ(g.border, 1);
    EXPECT_EQ(window_title(app.display(), w), "vramtally - util_tilekit");
    // The top-left corner lies outside every widget, so it shows the window background.
    EXPECT_EQ(window_pixel(app.display(), w, 5, 5), c.background);
    ASSERT_TRUE(app.close());
    EXPECT_EQ(app.process().exit_code(), 0);
  }
}

TEST(Startup, ThemeFromEnvironment) {
  AppRun app;
  ChildProcess::Options o;
  o.env["QUORVEL_THEME"] = "dracula";
  ASSERT_TRUE(app.start({}, o));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u);
  EXPECT_EQ(window_pixel(app.display(), w, 5, 5), 0x282a36u);
  ASSERT_TRUE(app.close());
  EXPECT_EQ(app.process().exit_code(), 0);
}

TEST(Startup, SelectsTheEventsItHandlesAndTheCloseProtocol) {
  AppRun app;
  ASSERT_TRUE(app.start({}));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u);
  XWindowAttributes a{};
  XGetWindowAttributes(app.display(), w, &a);
  EXPECT_EQ(a.all_event_masks, 0x2804Dl);
  Atom* protocols = nullptr;
  int n = 0;
  ASSERT_TRUE(XGetWMProtocols(app.display(), w, &protocols, &n));
  ASSERT_EQ(n, 1);
  EXPECT_EQ(protocols[0], XInternAtom(app.display(), "WM_DELETE_WINDOW", False));
  XFree(protocols);
  ASSERT_TRUE(app.close());
}

TEST(Startup, OtherClientMessagesAreIgnored) {
  AppRun app;
  ASSERT_TRUE(app.start({}));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(app.display(), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(app.display(), "WM_TAKE_FOCUS", False));
  XSendEvent(app.display(), w, False, NoEventMask, &e);
  XFlush(app.display());
  EXPECT_FALSE(app.process().wait(0.5));  // still running
  ASSERT_TRUE(app.close());
  EXPECT_EQ(app.process().exit_code(), 0);
}

TEST(Startup, WithoutServicesSigintTakesTheDefaultAction) {
  AppRun app;
  ASSERT_TRUE(app.start({}));
  ASSERT_NE(app.wait_window(), 0u);
  app.process().signal(SIGINT);
  ASSERT_TRUE(app.process().wait(5));
  EXPECT_EQ(app.process().term_signal(), SIGINT);
}

TEST(Startup, EndsWithoutADisplay) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "", "vramtally: cannot open display\n"},  // standard output is not a terminal
      {{"--tui"},
       1,
       "",
       "error: the terminal interface needs a terminal on standard input and output\n"},
      {{"--version"}, 0, "vramtally 1.0.0\n", ""},
      {{"--geometry", "10x10"},
       2,
       "",
       "error: invalid --geometry '10x10' (want WxH, 200x150..7680x4320)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ChildProcess::Options o;
    o.unset = {"DISPLAY"};
    std::vector<std::string> argv = {VRAMTALLY_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_command(argv, o);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
}

TEST(Startup, HelpIsPrintedWithoutOpeningTheDisplay) {
  ChildProcess::Options o;
  o.env["DISPLAY"] = ":4242";  // nothing listens there
  RunResult r = run_command({VRAMTALLY_BINARY, "--help"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("usage: vramtally [common options] [app options]\n", 0), 0u);
  EXPECT_EQ(r.err, "");
}

}  // namespace
