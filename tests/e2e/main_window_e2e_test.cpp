// The program as a person uses it: click, type, look at the table, cover and uncover the window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app_run.h"
#include "table_pixels.h"
#include "tool_lines.h"

namespace {

const char* const kMockTable =
    "    PID      GPU MEM  COMMAND\n"
    "   2345     8.00 GiB  llama-server\n"
    "   1234     2.00 GiB  chrome\n"
    "   3456     1.00 GiB  blender\n"
    "   4567      512 MiB  python3\n"
    "   5678      256 MiB  Xorg\n"
    "selftest: ok (5 mock GPU processes)\n";

bool near(uint32_t a, uint32_t b, int tolerance = 6) {
  for (int shift : {0, 8, 16})
    if (std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)) > tolerance) return false;
  return true;
}

class Person {
 public:
  Person(AppRun& app, Window w) : app_(app), w_(w) {}
  void xdotool(std::vector<std::string> args, double seconds = 10) {
    args.insert(args.begin(), "xdotool");
    ChildProcess::Options o;
    o.env["DISPLAY"] = app_.display_name();
    RunResult r = run_command(args, o, seconds);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void click(int x, int y) {
    xdotool({"mousemove", "--window", std::to_string(w_), std::to_string(x), std::to_string(y),
             "click", "1"});
  }
  void show_example_data() { click(380, 562); }
  void refresh() { click(210, 562); }
  void set_top(const std::string& n) {
    click(105, 562);
    xdotool({"key", "End", "BackSpace", "BackSpace", "BackSpace"});
    xdotool({"type", n});
  }
  // Waits until stdout has grown past `from` and holds `text`; returns what came after `from`.
  std::string output_after(size_t from, const std::string& text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      app_.process().drain(0.05);
      const std::string& out = app_.process().out();
      if (out.size() > from && out.find(text, from) != std::string::npos) return out.substr(from);
    }
    return app_.process().out().substr(std::min(from, app_.process().out().size()));
  }
  int rows() {
    XSync(app_.display(), False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the program draw
    return count_table_rows(app_.display(), w_);
  }

 private:
  AppRun& app_;
  Window w_;
};

TEST(MainWindowE2E, LiveExampleTopCountAndRefresh) {
  std::string me = std::to_string(getpid());
  ToolLines lines(me + ", 700\n  1, 2048\n# not a process\n4194300 , 300\n");
  AppRun app;
  ChildProcess::Options o;
  o.env["SMI_STANDIN_LINES"] = lines.file();
  ASSERT_TRUE(app.start({}, o, kStandInToolDir));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u) << app.process().err();
  Person person(app, w);

  std::string live = person.output_after(0, "4194300");
  EXPECT_NE(live.find("      1     2.00 GiB  "), std::string::npos) << live;
  EXPECT_NE(live.find("      700 MiB  e2e_tests\n"), std::string::npos) << live;
  EXPECT_NE(live.find("4194300      300 MiB  ?\n"), std::string::npos) << live;
  EXPECT_EQ(person.rows(), 3);

  size_t mark = app.process().out().size();
  person.show_example_data();
  EXPECT_EQ(person.output_after(mark, "selftest"), kMockTable);
  EXPECT_EQ(person.rows(), 5);

  person.set_top("3");
  mark = app.process().out().size();
  person.show_example_data();
  std::string three = person.output_after(mark, "selftest");
  EXPECT_EQ(three.find("python3"), std::string::npos) << three;
  EXPECT_NE(three.find("blender\nselftest: ok (5 mock GPU processes)\n"), std::string::npos);
  EXPECT_EQ(person.rows(), 3);

  person.set_top("2");
  mark = app.process().out().size();
  person.refresh();
  std::string again = person.output_after(mark, "e2e_tests");
  EXPECT_NE(again.find("      1     2.00 GiB  "), std::string::npos) << again;
  EXPECT_EQ(again.find("4194300"), std::string::npos) << "the third row is past the top 2";
  EXPECT_EQ(person.rows(), 2);

  ASSERT_TRUE(app.close());
  EXPECT_EQ(app.process().exit_code(), 0);
}

TEST(MainWindowE2E, FailingToolEndsInTheProbe) {
  AppRun app;
  ChildProcess::Options o;
  o.env["SMI_STANDIN_STATUS"] = "9";
  ASSERT_TRUE(app.start({}, o, kStandInToolDir));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u);
  Person person(app, w);
  std::string out = person.output_after(0, "vramtally: ");
  // This machine has no amdgpu node, so the probe says no GPU was found.
  EXPECT_EQ(out, "vramtally: no GPU found (no nvidia-smi output, no amdgpu sysfs node)\n");
  EXPECT_EQ(person.rows(), 0);
  ASSERT_TRUE(app.close());
  EXPECT_EQ(app.process().exit_code(), 0);
}

// Scribbles over the window from outside, then exposes one rectangle inside the table.
// A copy of the whole last frame repairs everything; a copy of the exposed rectangle repairs
// only that; a full redraw draws a whole new frame, its background included.
TEST(MainWindowE2E, ExposeIsAnsweredAsTheRenderModeSays) {
  struct {
    const char* mode;
    bool table_repaired, background_repaired;
  } cases[] = {{"retained", true, true}, {"dirty", false, false}, {"immediate", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    AppRun app;
    ChildProcess::Options o;
    o.env["SMI_STANDIN_STATUS"] = "1";
    ASSERT_TRUE(app.start({"--render-mode", c.mode}, o, kStandInToolDir));
    Window w = app.wait_window();
    ASSERT_NE(w, 0u);
    Display* d = app.display();
    Person person(app, w);
    person.output_after(0, "vramtally: ");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint32_t table_before = window_pixel(d, w, 600, 300);
    const uint32_t background_before = window_pixel(d, w, 5, 5);

    GC gc = XCreateGC(d, w, 0, nullptr);
    XSetForeground(d, gc, 0xff00ff);
    XFillRectangle(d, w, gc, 580, 280, 40, 40);  // inside the table, outside the exposed area
    XFillRectangle(d, w, gc, 0, 0, 12, 12);      // bare window background
    XFreeGC(d, gc);
    XClearArea(d, w, 100, 300, 60, 60, True);  // exposes only this rectangle
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    EXPECT_EQ(window_pixel(d, w, 600, 300) == table_before, c.table_repaired);
    EXPECT_EQ(window_pixel(d, w, 5, 5) == background_before, c.background_repaired);
    EXPECT_NE(window_pixel(d, w, 130, 330), 0xff00ffu);
    ASSERT_TRUE(app.close());
    EXPECT_EQ(app.process().exit_code(), 0);
  }
}

TEST(MainWindowE2E, ThemeColoursShowInTheWindow) {
  struct {
    std::vector<std::string> args;
    uint32_t table, entry;
  } cases[] = {
      {{}, 0xffffff, 0xffffff},
      {{"--theme", "gruvbox-dark"}, 0x3c3836, 0x3c3836},
      {{"--theme", "github-light"}, 0xf6f8fa, 0xf6f8fa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    AppRun app;
    ASSERT_TRUE(app.start(c.args, {}, kStandInToolDir));
    Window w = app.wait_window();
    ASSERT_NE(w, 0u);
    Person person(app, w);
    person.output_after(0, "vramtally: ");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(window_pixel(app.display(), w, 600, 500), c.table);
    // The entry's face is shaded from top to bottom when themed; its middle is the base colour.
    EXPECT_TRUE(near(window_pixel(app.display(), w, 105, 562), c.entry))
        << std::hex << window_pixel(app.display(), w, 105, 562);
    ASSERT_TRUE(app.close());
  }
}

TEST(MainWindowE2E, TwoHundredClicksThenACleanClose) {
  AppRun app;
  ASSERT_TRUE(app.start({}, {}, kStandInToolDir));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u);
  Person person(app, w);
  person.output_after(0, "vramtally: ");
  std::vector<std::string> args;
  for (int i = 0; i < 100; ++i) {
    for (int x : {380, 210}) {
      args.insert(args.end(), {"mousemove", "--window", std::to_string(w), std::to_string(x), "562",
                               "click", "1"});
    }
  }
  person.xdotool(args, 90);
  ASSERT_TRUE(app.close(60));
  const std::string& out = app.process().out();
  // Under the address sanitizer a leak would turn the status non-zero.
  EXPECT_EQ(app.process().exit_code(), 0) << app.process().err().substr(0, 2000);
  size_t selftests = 0;
  for (size_t p = out.find("selftest"); p != std::string::npos; p = out.find("selftest", p + 1))
    ++selftests;
  EXPECT_EQ(selftests, 100u);
}

}  // namespace
