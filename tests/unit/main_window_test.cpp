// The window's contents on a real X server: layout, theme colours, the summary, the example
// data, routing, and what a snapshot leaves in the widgets.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "app.h"
#include "app_window.h"
#include "example_data.h"
#include "main_window.h"
#include "snapshot.h"
#include "table_pixels.h"
#include "tool_lines.h"
#include "xvfb.h"
#include "xwindow.h"

namespace {

bool same(const Srgb& a, Rgb8 b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
bool same(const Srgb& a, int r, int g, int b) { return a.r == r && a.g == g && a.b == b; }

VramUser row(int pid, const char* comm, unsigned long long mib) {
  VramUser u{};
  u.pid = pid;
  std::snprintf(u.comm, sizeof u.comm, "%s", comm);
  set_memory(u, mib << 20);
  return u;
}

class MainWindowTest : public testing::Test {
 protected:
  void build(const char* theme = nullptr) {
    g_theme = theme ? qv_find_theme(theme) : nullptr;
    qv_theme_active_ref() = g_theme;
    ASSERT_TRUE(open_app_window()) << "no private X server";
  }
  void TearDown() override {
    g_rows.clear();
    if (g_display && g_window) XDestroyWindow(g_display, g_window);
  }
  std::string capture_example_data() {
    testing::internal::CaptureStdout();
    show_example_data();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(MainWindowTest, BuildsTheWidgetsWhereTheyBelong) {
  build();
  struct {
    int x1, y1, x2, y2;
    int ex1, ey1, ex2, ey2;
    std::string text, expect;
  } widgets[] = {
      {g_title_label->x1, g_title_label->y1, g_title_label->x2, g_title_label->y2, 20, 12, 940, 38,
       g_title_label->text, "vramtally -- top processes by GPU memory"},
      {g_status_label->x1, g_status_label->y1, g_status_label->x2, g_status_label->y2, 20, 40, 940,
       66, g_status_label->text, "taking live snapshot..."},
      {g_table->x1, g_table->y1, g_table->x2, g_table->y2, 20, 70, 940, 530, "", ""},
      {g_top_label->x1, g_top_label->y1, g_top_label->x2, g_top_label->y2, 20, 545, 70, 579,
       g_top_label->text, "Top:"},
      {g_top_entry->x1, g_top_entry->y1, g_top_entry->x2, g_top_entry->y2, 75, 545, 135, 579,
       g_top_entry->text, "10"},
      {g_refresh_button->x1, g_refresh_button->y1, g_refresh_button->x2, g_refresh_button->y2, 150,
       545, 270, 579, g_refresh_button->text, "Refresh"},
      {g_mock_button->x1, g_mock_button->y1, g_mock_button->x2, g_mock_button->y2, 290, 545, 470,
       579, g_mock_button->text, "Show example data"},
      {g_summary_label->x1, g_summary_label->y1, g_summary_label->x2, g_summary_label->y2, 20, 600,
       940, 628, g_summary_label->text, ""},
  };
  for (const auto& w : widgets) {
    SCOPED_TRACE(w.expect);
    EXPECT_EQ(w.x1, w.ex1);
    EXPECT_EQ(w.y1, w.ey1);
    EXPECT_EQ(w.x2, w.ex2);
    EXPECT_EQ(w.y2, w.ey2);
    EXPECT_EQ(w.text, w.expect);
  }
  EXPECT_EQ(g_top_entry->placeholder, "");
  ASSERT_EQ(g_table->columns.size(), 3u);
  EXPECT_EQ(g_table->columns[0].caption, "PID");
  EXPECT_EQ(g_table->columns[0].width, 90);
  EXPECT_EQ(g_table->columns[1].caption, "GPU MEM");
  EXPECT_EQ(g_table->columns[1].width, 140);
  EXPECT_EQ(g_table->columns[2].caption, "COMMAND");
  EXPECT_EQ(g_table->columns[2].width, 660);

  ASSERT_EQ(g_styles->styles.size(), 2u);
  SStyle def = g_styles->resolve("");
  EXPECT_EQ(def.name, "default");
  EXPECT_TRUE(same(def.bg_rgb, 225, 225, 225));  // grey without a theme
  EXPECT_TRUE(same(def.bg_alt_rgb, 120, 120, 120));
  EXPECT_TRUE(same(def.border_rgb, 60, 60, 60));
  EXPECT_TRUE(same(def.fg_rgb, 20, 20, 20));
  EXPECT_EQ(def.radius, 6);
  EXPECT_EQ(def.border_width, 1);
  EXPECT_NE(def.font, nullptr);
  SStyle dark = g_styles->resolve("dark");
  EXPECT_TRUE(same(dark.bg_rgb, 45, 45, 48));
  EXPECT_TRUE(same(dark.fg_rgb, 240, 240, 240));
  // Without a theme the widgets keep their own colours.
  EXPECT_TRUE(same(g_table->bg_color, 255, 255, 255));
  EXPECT_TRUE(same(g_top_entry->bg_color, 255, 255, 255));
  EXPECT_TRUE(same(g_title_label->highlight_color, 160, 190, 230));
}

TEST_F(MainWindowTest, ThemeColoursReachStylesAndWidgets) {
  build("tokyo-night");
  const QvTheme& t = *g_theme;
  SStyle def = g_styles->resolve("");
  EXPECT_TRUE(same(def.bg_rgb, t.surface));
  EXPECT_TRUE(same(def.bg_alt_rgb, t.border));
  EXPECT_TRUE(same(def.border_rgb, t.fg));
  EXPECT_TRUE(same(def.fg_rgb, t.fg));
  for (GtkLabel* l : {g_title_label, g_status_label, g_top_label, g_summary_label})
    EXPECT_TRUE(same(l->highlight_color, t.surface));
  EXPECT_TRUE(same(g_table->bg_color, t.surface));
  EXPECT_TRUE(same(g_table->disabled_text_color, t.fg));
  EXPECT_TRUE(same(g_table->grid_color, t.border));
  EXPECT_TRUE(same(g_table->selection_color, t.selection));
  EXPECT_TRUE(same(g_top_entry->bg_color, t.surface));

  draw_all();
  XSync(g_display, False);
  // An empty stretch of the table body shows the theme's surface colour.
  uint32_t surface = (t.surface.r << 16) | (t.surface.g << 8) | t.surface.b;
  EXPECT_EQ(window_pixel(g_display, g_window, 600, 500), surface);
}

TEST_F(MainWindowTest, TopCountIsTheEntrysNumberAtLeastOne) {
  build();
  struct {
    const char* text;
    long top;
  } cases[] = {{"10", 10}, {"3", 3}, {"999", 999}, {"", 1},
               {"abc", 1}, {"0", 1}, {"-4", 1},    {"12x", 12}};
  for (const auto& c : cases) {
    g_top_entry->text = c.text;
    EXPECT_EQ(top_count(), c.top) << "'" << c.text << "'";
  }
}

TEST_F(MainWindowTest, RefreshViewBuildsRowsAndSummary) {
  build();
  const std::vector<VramUser> five = {row(40, "big", 1536), row(41, "edge", 1024),
                                      row(42, "under", 1023), row(43, "small", 10),
                                      row(44, "ctl\x1b]0;x", 5)};
  struct {
    std::vector<VramUser> rows;
    long top;
    size_t shown;
    std::string summary;
  } cases[] = {
      {five, 10, 5, "live: 5 GPU processes; total 3598 MiB (3.51 GiB)"},
      {five, 5, 5, "live: 5 GPU processes; total 3598 MiB (3.51 GiB)"},
      {five, 2, 2, "live: showing top 2 of 5 GPU processes; total 2560 MiB (2.50 GiB)"},
      {{}, 10, 0, "(no GPU processes)"},
  };
  for (const auto& c : cases) {
    g_rows = c.rows;
    g_table->selected = 3;
    g_table->top_index = 2;
    refresh_view(c.top, "live");
    EXPECT_EQ(g_summary_label->text, c.summary);
    ASSERT_EQ(g_table->items.size(), c.shown);
    EXPECT_EQ(g_table->selected, 0);
    EXPECT_EQ(g_table->top_index, 0);
  }
  g_rows = five;
  refresh_view(10, "live");
  const std::vector<std::vector<std::string>> expect = {{"40", "1.50 GiB", "big"},
                                                        {"41", "1.00 GiB", "edge"},
                                                        {"42", "1023 MiB", "under"},
                                                        {"43", "10 MiB", "small"},
                                                        {"44", "5 MiB", "ctl?]0;x"}};
  EXPECT_EQ(g_table->items, expect);
}

TEST_F(MainWindowTest, ExampleDataPrintsAndShowsFiveRows) {
  build();
  std::string out = capture_example_data();
  EXPECT_EQ(out,
            "    PID      GPU MEM  COMMAND\n"
            "   2345     8.00 GiB  llama-server\n"
            "   1234     2.00 GiB  chrome\n"
            "   3456     1.00 GiB  blender\n"
            "   4567      512 MiB  python3\n"
            "   5678      256 MiB  Xorg\n"
            "selftest: ok (5 mock GPU processes)\n");
  EXPECT_EQ(g_status_label->text, "vramtally (mock data, top 10 by GPU memory)");
  EXPECT_EQ(g_summary_label->text, "mock: 5 GPU processes; total 12032 MiB (11.75 GiB)");
  ASSERT_EQ(g_table->items.size(), 5u);
  const char* mem[] = {"8.00 GiB", "2.00 GiB", "1.00 GiB", "512 MiB", "256 MiB"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g_table->items[i][1], mem[i]);
  XSync(g_display, False);
  EXPECT_EQ(count_table_rows(g_display, g_window), 5);

  capture_example_data();  // a second press gives the same five, not ten
  EXPECT_EQ(g_rows.size(), 5u);
  EXPECT_EQ(g_table->items.size(), 5u);
}

TEST_F(MainWindowTest, ExampleDataFollowsTheTopCount) {
  build();
  g_top_entry->set_text("3");
  std::string out = capture_example_data();
  EXPECT_NE(out.find("   3456     1.00 GiB  blender\nselftest: ok (5 mock GPU processes)\n"),
            std::string::npos);
  EXPECT_EQ(out.find("python3"), std::string::npos);
  EXPECT_EQ(g_summary_label->text,
            "mock: showing top 3 of 5 GPU processes; total 11264 MiB (11.00 GiB)");
  EXPECT_EQ(g_table->items.size(), 3u);
  XSync(g_display, False);
  EXPECT_EQ(count_table_rows(g_display, g_window), 3);

  g_top_entry->set_text("");
  capture_example_data();
  ASSERT_EQ(g_table->items.size(), 1u);
  EXPECT_EQ(g_table->items[0][2], "llama-server");
  EXPECT_EQ(g_status_label->text, "vramtally (mock data, top 1 by GPU memory)");
}

TEST_F(MainWindowTest, ProbeResultEmptiesTheTableAndExplains) {
  build();
  capture_example_data();
  g_rows.clear();
  after_snapshot(10, "vramtally: no GPU found (no nvidia-smi output, no amdgpu sysfs node)", true);
  EXPECT_EQ(g_status_label->text,
            "vramtally: no GPU found (no nvidia-smi output, no amdgpu sysfs node)");
  EXPECT_EQ(g_summary_label->text, "(no GPU -- use Show example data for a synthetic trace)");
  EXPECT_TRUE(g_table->items.empty());
  XSync(g_display, False);
  EXPECT_EQ(count_table_rows(g_display, g_window), 0);

  after_snapshot(10, "vramtally: no processes are using the GPU", false);
  EXPECT_EQ(g_summary_label->text, "(no GPU processes)");
}

TEST_F(MainWindowTest, ShorterStatusLeavesNoTraceOfTheLongerOne) {
  build();
  g_status_label->set_text(std::string(100, 'W'));
  draw_all();
  g_status_label->set_text("ok");
  draw_all();
  XSync(g_display, False);
  XImage* img = XGetImage(g_display, g_window, 200, 40, 700, 26, AllPlanes, ZPixmap);
  ASSERT_NE(img, nullptr);
  int stray = 0;
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) stray += (XGetPixel(img, x, y) & 0xFFFFFF) != 0xFFFFFF;
  XDestroyImage(img);
  EXPECT_EQ(stray, 0);
}

XEvent button_event(int type, int x, int y) {
  XEvent e{};
  e.type = type;
  e.xbutton.display = g_display;
  e.xbutton.window = g_window;
  e.xbutton.x = x;
  e.xbutton.y = y;
  e.xbutton.button = Button1;
  return e;
}

TEST_F(MainWindowTest, ClicksReachTheButtons) {
  build();
  ToolLines lines(std::to_string(getpid()) + ", 2048\n");
  std::string path = std::string(kStandInToolDir) + ":" + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  setenv("SMI_STANDIN_LINES", lines.file().c_str(), 1);

  testing::internal::CaptureStdout();
  XEvent press = button_event(ButtonPress, 380, 560),
         release = button_event(ButtonRelease, 380, 560);
  route_event(press);
  route_event(release);
  EXPECT_EQ(g_rows.size(), 5u);  // "Show example data"

  press = button_event(ButtonPress, 200, 560), release = button_event(ButtonRelease, 200, 560);
  route_event(press);
  route_event(release);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(g_rows.size(), 1u);  // "Refresh" took a live snapshot
  EXPECT_EQ(g_rows[0].pid, getpid());
  EXPECT_EQ(g_summary_label->text, "live: 1 GPU processes; total 2048 MiB (2.00 GiB)");
  EXPECT_NE(out.find("selftest: ok (5 mock GPU processes)"), std::string::npos);
}

TEST_F(MainWindowTest, UnusedKeysAndRetainedExposesDoNotRedraw) {
  build();
  xf::render_mode_state() = xf::kRenderRetained;
  draw_all();
  XSync(g_display, False);

  XEvent key{};
  key.type = KeyPress;
  key.xkey.display = g_display;
  key.xkey.window = g_window;
  key.xkey.keycode = XKeysymToKeycode(g_display, XK_F5);
  char buf[8];
  KeySym ks;
  XLookupString(&key.xkey, buf, sizeof buf, &ks, nullptr);  // loads the keyboard map once
  unsigned long before = NextRequest(g_display);
  route_event(key);
  EXPECT_EQ(NextRequest(g_display), before);

  XEvent expose{};
  expose.type = Expose;
  expose.xexpose.window = g_window;
  expose.xexpose.x = 100;
  expose.xexpose.y = 100;
  expose.xexpose.width = 50;
  expose.xexpose.height = 50;
  route_event(expose);  // answered from the frame that draw_all left
  XSync(g_display, False);
  before = NextRequest(g_display);
  route_event(expose);
  unsigned long served = NextRequest(g_display) - before;
  before = NextRequest(g_display);
  draw_all();
  unsigned long full = NextRequest(g_display) - before;
  EXPECT_LT(served * 5, full) << "served " << served << " requests, a redraw takes " << full;
}

}  // namespace
