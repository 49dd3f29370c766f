// The window's contents on a real X server: layout, theme colours, the summary, the example
// data, routing, and what a snapshot leaves in the widgets.
#include <gtest/gtest.h>

#include <quorvel/contrast.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "app_window.h"
#include "table_pixels.h"
#include "temp_dir.h"
#include "tool_lines.h"
#include "xvfb.h"
#include "xwindow.h"

namespace {

Srgb t_srgb(Rgb8 c) { return Srgb{c.r, c.g, c.b}; }

bool same(const Srgb& a, Rgb8 b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
bool same(const Srgb& a, int r, int g, int b) { return a.r == r && a.g == g && a.b == b; }

VramUser row(int pid, const char* comm, unsigned long long mib) {
  VramUser u{};
  u.pid = pid;
  u.texts.edit().comm = comm;
  set_memory(u, mib << 20);
  u.texts.edit().command = "?";  // as for a process whose command line cannot be read
  return u;
}

class MainWindowTest : public testing::Test {
 protected:
  void build(const char* theme = nullptr) {
    theme_ = theme ? qv_find_theme(theme) : nullptr;
    qv_theme_active_ref() = theme_;
    xf::design_ref() = Design{};  // an earlier case may have left another look
    qv_apply_design(theme_);
    win.reset();
    win = std::make_unique<AppWindow>(theme_);
    ASSERT_TRUE(*win) << "no private X server";
  }
  // Shows `rows` and `devices` as a live snapshot of `top` rows would.
  void refresh_view(long top) { show_snapshot(top, "", false); }
  void show_snapshot(long top, const std::string& status, bool probe_ran) {
    Snapshot snapshot;
    snapshot.rows = rows;
    snapshot.devices = devices;
    snapshot.status = status;
    snapshot.probe_ran = probe_ran;
    w().show(snapshot, top);
    w().draw_all();
  }
  std::string capture_example_data() {
    testing::internal::CaptureStdout();
    w().mock_button->activate();
    return testing::internal::GetCapturedStdout();
  }
  MainWindow& w() { return **win; }
  const TableView& view() { return w().table_view(); }

  const QvTheme* theme_ = nullptr;
  std::unique_ptr<AppWindow> win;
  std::vector<VramUser> rows;
  std::vector<GpuDevice> devices;
};

TEST_F(MainWindowTest, BuildsTheWidgetsWhereTheyBelong) {
  build();
  // At 960x680 the title, status, controls and summary keep their long-standing places; the
  // table ends above the history panel, which ends above the command line.
  struct {
    int x1, y1, x2, y2;
    int ex1, ey1, ex2, ey2;
    std::string text, expect;
  } widgets[] = {
      {w().title_label->x1, w().title_label->y1, w().title_label->x2, w().title_label->y2, 20, 12,
       940, 38, w().title_label->text, "vramtally -- top processes by GPU memory"},
      {w().status_label->x1, w().status_label->y1, w().status_label->x2, w().status_label->y2, 20,
       40, 940, 66, w().status_label->text, "taking live snapshot..."},
      {w().table->x1, w().table->y1, w().table->x2, w().table->y2, 20, 70, 940, 355, "", ""},
      {w().history_panel->x1, w().history_panel->y1, w().history_panel->x2, w().history_panel->y2,
       20, 361, 940, 506, "", ""},
      {w().command_label->x1, w().command_label->y1, w().command_label->x2, w().command_label->y2,
       20, 508, 940, 528, w().command_label->text, ""},
      {w().top_label->x1, w().top_label->y1, w().top_label->x2, w().top_label->y2, 20, 545, 70, 579,
       w().top_label->text, "Top:"},
      {w().top_entry->x1, w().top_entry->y1, w().top_entry->x2, w().top_entry->y2, 75, 545, 135,
       579, w().top_entry->text, "10"},
      {w().refresh_button->x1, w().refresh_button->y1, w().refresh_button->x2,
       w().refresh_button->y2, 150, 545, 270, 579, w().refresh_button->text, "Refresh"},
      {w().mock_button->x1, w().mock_button->y1, w().mock_button->x2, w().mock_button->y2, 290, 545,
       470, 579, w().mock_button->text, "Show example data"},
      {w().summary_label->x1, w().summary_label->y1, w().summary_label->x2, w().summary_label->y2,
       20, 600, 940, 628, w().summary_label->text, ""},
  };
  for (const auto& w : widgets) {
    SCOPED_TRACE(w.expect);
    EXPECT_EQ(w.x1, w.ex1);
    EXPECT_EQ(w.y1, w.ey1);
    EXPECT_EQ(w.x2, w.ex2);
    EXPECT_EQ(w.y2, w.ey2);
    EXPECT_EQ(w.text, w.expect);
  }
  EXPECT_EQ(w().top_entry->placeholder, "");
  const char* captions[] = {"PID",     "USER", "GPU",       "TYPE",
                            "GPU MEM", "PEAK", "CONTAINER", "COMMAND"};
  ASSERT_EQ(w().table->columns.size(), 8u);
  int sum = 0;
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(w().table->columns[i].caption, captions[i]);
    EXPECT_GT(w().table->columns[i].width, 40);
    sum += w().table->columns[i].width;
  }
  EXPECT_EQ(sum, 916) << "the columns fill the table inside its frame";

  ASSERT_EQ(w().styles->styles.size(), 3u) << "default (monospace), text, dark";
  EXPECT_EQ(w().styles->resolve("text").name, "text");
  SStyle def = w().styles->resolve("");
  EXPECT_EQ(def.name, "default");
  EXPECT_TRUE(same(def.bg_rgb, 225, 225, 225));  // grey without a theme
  EXPECT_TRUE(same(def.bg_alt_rgb, 120, 120, 120));
  EXPECT_TRUE(same(def.border_rgb, 60, 60, 60));
  EXPECT_TRUE(same(def.fg_rgb, 20, 20, 20));
  EXPECT_EQ(def.radius, 6);
  EXPECT_EQ(def.border_width, 1);
  EXPECT_NE(def.font, nullptr);
  SStyle dark = w().styles->resolve("dark");
  EXPECT_TRUE(same(dark.bg_rgb, 45, 45, 48));
  EXPECT_TRUE(same(dark.fg_rgb, 240, 240, 240));
  // Without a theme the widgets keep their own colours.
  EXPECT_TRUE(same(w().table->bg_color, 255, 255, 255));
  EXPECT_TRUE(same(w().top_entry->bg_color, 255, 255, 255));
  EXPECT_TRUE(same(w().title_label->highlight_color, 160, 190, 230));
}

TEST_F(MainWindowTest, ThemeColoursReachStylesAndWidgets) {
  build("tokyo-night");
  const QvTheme& t = *theme_;
  SStyle def = w().styles->resolve("");
  EXPECT_TRUE(same(def.bg_rgb, t.surface));
  EXPECT_TRUE(same(def.bg_alt_rgb, t.border));
  EXPECT_TRUE(same(def.border_rgb, t.fg));
  EXPECT_TRUE(same(def.fg_rgb, t.fg));
  for (GtkLabel* l : {w().title_label.get(), w().status_label.get(), w().top_label.get(),
                      w().summary_label.get()})
    EXPECT_TRUE(same(l->highlight_color, t.surface));
  EXPECT_TRUE(same(w().table->bg_color, t.surface));
  EXPECT_TRUE(same(w().table->disabled_text_color, t.fg));
  EXPECT_TRUE(same(w().table->grid_color, t.border));
  // tokyo-night's own selection is too close to its surface: the band is derived from it.
  EXPECT_GE(xf::contrast_ratio(w().table->selection_color, t_srgb(t.surface)), 3.0);
  EXPECT_TRUE(same(w().top_entry->bg_color, t.surface));

  w().draw_all();
  XSync(win->display(), False);
  // An empty stretch of the table body shows the theme's surface colour.
  uint32_t surface = (t.surface.r << 16) | (t.surface.g << 8) | t.surface.b;
  EXPECT_EQ(window_pixel(win->display(), win->window(), 600, 300), surface);
}

TEST_F(MainWindowTest, SelectionStandsOutWhereTheThemeSelectionIsItsSurface) {
  build("solarized-light");
  const QvTheme& t = *theme_;
  ASSERT_TRUE(same(Srgb{t.selection.r, t.selection.g, t.selection.b}, t.surface));
  EXPECT_FALSE(same(w().table->selection_color, t.surface));
  EXPECT_GE(xf::contrast_ratio(w().table->selection_color, t_srgb(t.surface)), 3.0);
  ASSERT_TRUE(w().table->selection_text_color.has_value());
  EXPECT_GE(xf::contrast_ratio(*w().table->selection_text_color, w().table->selection_color), 4.5);
}

// In every theme: the selected row's band stands 3:1 from the rows, the text 4.5:1 from the rows
// and the band, the table's focus mark 3:1 from the rows.
TEST_F(MainWindowTest, EveryThemeShowsItsStateClearly) {
  for (const QvTheme& theme : kQvThemes) {
    SCOPED_TRACE(theme.key);
    build(theme.key);
    const Srgb rows = w().table->bg_color, band = w().table->selection_color;
    EXPECT_GE(xf::contrast_ratio(band, rows), 3.0);
    EXPECT_GE(xf::contrast_ratio(w().styles->resolve("").fg_rgb, rows), 4.5);
    ASSERT_TRUE(w().table->selection_text_color.has_value());
    EXPECT_GE(xf::contrast_ratio(*w().table->selection_text_color, band), 4.5);
    EXPECT_GE(xf::contrast_ratio(w().table->focus_color, rows), 3.0);
    // A disabled button's label 3:1 from its face.
    EXPECT_GE(xf::contrast_ratio(w().end_button->disabled_color,
                                 w().styles->resolve(w().end_button->style_name).bg_rgb),
              3.0);
  }
}

// The plain look too: End process is disabled until a process is selected, and still readable.
TEST_F(MainWindowTest, DisabledLabelsAreReadableInThePlainLook) {
  build();
  EXPECT_FALSE(w().end_button->enabled);
  EXPECT_GE(xf::contrast_ratio(w().end_button->disabled_color,
                               w().styles->resolve(w().end_button->style_name).bg_rgb),
            3.0);
}

TEST_F(MainWindowTest, TopCountIsTheEntrysNumberAtLeastOne) {
  build();
  struct {
    const char* text;
    long top;
  } cases[] = {{"10", 10}, {"3", 3}, {"999", 999}, {"", 1},
               {"abc", 1}, {"0", 1}, {"-4", 1},    {"12x", 12}};
  for (const auto& c : cases) {
    w().top_entry->text = c.text;
    EXPECT_EQ(w().top_count(), c.top) << "'" << c.text << "'";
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
    rows = c.rows;
    refresh_view(c.top);
    EXPECT_EQ(w().summary_label->text, c.summary);
    ASSERT_EQ(w().table->items.size(), c.shown);
  }
  rows = five;
  refresh_view(10);
  // Rows of the tool have no owner (until one is read) and no device.
  // Without a history the PEAK column has no figures.
  const std::vector<std::vector<std::string>> expect = {
      {"40", "?", "-", "C", "1.50 GiB", "-", "", "big"},
      {"41", "?", "-", "C", "1.00 GiB", "-", "", "edge"},
      {"42", "?", "-", "C", "1023 MiB", "-", "", "under"},
      {"43", "?", "-", "C", "10 MiB", "-", "", "small"},
      {"44", "?", "-", "C", "5 MiB", "-", "", "ctl?]0;x"}};
  EXPECT_EQ(w().table->items, expect);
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
  EXPECT_EQ(w().status_label->text, "vramtally (mock data, top 10 by GPU memory)");
  EXPECT_EQ(w().summary_label->text, "mock: 5 GPU processes; total 12032 MiB (11.75 GiB)");
  ASSERT_EQ(w().table->items.size(), 5u);
  const char* mem[] = {"8.00 GiB", "2.00 GiB", "1.00 GiB", "512 MiB", "256 MiB"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w().table->items[i][kColMem], mem[i]);
  EXPECT_EQ(w().table->items[1],
            (std::vector<std::string>{"1234", "bob", "1", "amdgpu", "2.00 GiB", "2.14 GiB", "",
                                      "chrome --type=gpu-process --enable-gpu"}))
      << "the peak of the example's made-up history, and the whole command line";
  EXPECT_EQ(w().table->items[2][kColType], "C+G");
  ASSERT_EQ(view().devices().size(), 2u);
  EXPECT_EQ(w().command_label->text,
            "llama-server -m models/example-8b.gguf --n-gpu-layers 99 --port 8080");
  XSync(win->display(), False);
  EXPECT_EQ(count_table_rows(win->display(), win->window(), table_at(w().layout.table)), 5);

  capture_example_data();  // a second press gives the same five, not ten
  EXPECT_EQ(view().rows().size(), 5u);
  EXPECT_EQ(w().table->items.size(), 5u);
}

// SYS MEM joins the columns while a row shown has system memory, and leaves with it.
TEST_F(MainWindowTest, SystemMemoryColumnComesAndGoesWithItsFigures) {
  build();
  VramUser apu{};
  apu.pid = 77;
  apu.texts.edit().comm = "game";
  set_memory(apu, 30ull << 20);
  apu.system_mem_bytes = 900ull << 20;
  apu.kind = ProcessKind::drm;
  rows = {apu};
  refresh_view(10);
  std::vector<std::string> captions;
  for (const auto& column : w().table->columns) captions.push_back(column.caption);
  // SYS MEM takes the room of PEAK, the first to go.
  EXPECT_EQ(captions, (std::vector<std::string>{"PID", "USER", "GPU", "TYPE", "GPU MEM", "SYS MEM",
                                                "CONTAINER", "COMMAND"}));
  ASSERT_EQ(w().table->items.size(), 1u);
  EXPECT_EQ(w().table->items[0][5], "900 MiB");
  rows[0].system_mem_bytes.reset();
  refresh_view(10);
  EXPECT_EQ(w().table->columns.size(), 8u);
  EXPECT_EQ(w().table->items[0].back(), "game");
}

TEST_F(MainWindowTest, ExampleDataFollowsTheTopCount) {
  build();
  w().top_entry->set_text("3");
  std::string out = capture_example_data();
  EXPECT_NE(out.find("   3456     1.00 GiB  blender\nselftest: ok (5 mock GPU processes)\n"),
            std::string::npos);
  EXPECT_EQ(out.find("python3"), std::string::npos);
  EXPECT_EQ(w().summary_label->text,
            "mock: showing top 3 of 5 GPU processes; total 11264 MiB (11.00 GiB)");
  EXPECT_EQ(w().table->items.size(), 3u);
  XSync(win->display(), False);
  EXPECT_EQ(count_table_rows(win->display(), win->window(), table_at(w().layout.table)), 3);

  w().top_entry->set_text("");
  capture_example_data();
  ASSERT_EQ(w().table->items.size(), 1u);
  EXPECT_EQ(w().table->items[0].back(),
            "llama-server -m models/example-8b.gguf --n-gpu-layers 99 --port 8080")
      << "the name first, then the whole command line; SYS MEM is not shown: no row has it";
  EXPECT_EQ(w().status_label->text, "vramtally (mock data, top 1 by GPU memory)");
}

TEST_F(MainWindowTest, ProbeResultEmptiesTheTableAndExplains) {
  build();
  capture_example_data();
  rows.clear();
  show_snapshot(10, "vramtally: no GPU found (no nvidia-smi output, no amdgpu sysfs node)", true);
  EXPECT_EQ(w().status_label->text,
            "vramtally: no GPU found (no nvidia-smi output, no amdgpu sysfs node)");
  EXPECT_EQ(w().summary_label->text, "(no GPU -- use Show example data for a synthetic trace)");
  EXPECT_TRUE(w().table->items.empty());
  XSync(win->display(), False);
  EXPECT_EQ(count_table_rows(win->display(), win->window(), table_at(w().layout.table)), 0);

  show_snapshot(10, "vramtally: no processes are using the GPU", false);
  EXPECT_EQ(w().summary_label->text, "(no GPU processes)");
}

TEST_F(MainWindowTest, ShorterStatusLeavesNoTraceOfTheLongerOne) {
  build();
  w().status_label->set_text(std::string(100, 'W'));
  w().draw_all();
  w().status_label->set_text("ok");
  w().draw_all();
  XSync(win->display(), False);
  XImage* img = XGetImage(win->display(), win->window(), 200, 40, 700, 26, AllPlanes, ZPixmap);
  ASSERT_NE(img, nullptr);
  int stray = 0;
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) stray += (XGetPixel(img, x, y) & 0xFFFFFF) != 0xFFFFFF;
  XDestroyImage(img);
  EXPECT_EQ(stray, 0);
}

TEST_F(MainWindowTest, ClicksReachTheButtons) {
  build();
  ToolLines lines(std::to_string(getpid()) + ", 2048\n");
  std::string path = std::string(kStandInToolDir) + ":" + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  setenv("SMI_STANDIN_LINES", lines.file().c_str(), 1);

  testing::internal::CaptureStdout();
  XEvent press = win->button(ButtonPress, 380, 560), release = win->button(ButtonRelease, 380, 560);
  w().route_event(press);
  w().route_event(release);
  EXPECT_EQ(view().rows().size(), 5u);  // "Show example data"

  press = win->button(ButtonPress, 200, 560), release = win->button(ButtonRelease, 200, 560);
  w().route_event(press);
  w().route_event(release);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(view().rows().size(), 1u);  // "Refresh" took a live snapshot
  EXPECT_EQ(view().rows()[0].pid, getpid());
  EXPECT_EQ(w().summary_label->text, "live: 1 GPU processes; total 2048 MiB (2.00 GiB)");
  EXPECT_NE(out.find("selftest: ok (5 mock GPU processes)"), std::string::npos);
}

TEST_F(MainWindowTest, UnusedKeysAndRetainedExposesDoNotRedraw) {
  build();
  xf::render_mode_state() = xf::kRenderRetained;
  w().draw_all();
  XSync(win->display(), False);

  XEvent key{};
  key.type = KeyPress;
  key.xkey.display = win->display();
  key.xkey.window = win->window();
  key.xkey.keycode = XKeysymToKeycode(win->display(), XK_F6);
  char buf[8];
  KeySym ks;
  XLookupString(&key.xkey, buf, sizeof buf, &ks, nullptr);  // loads the keyboard map once
  unsigned long before = NextRequest(win->display());
  w().route_event(key);
  EXPECT_EQ(NextRequest(win->display()), before);

  XEvent expose{};
  expose.type = Expose;
  expose.xexpose.window = win->window();
  expose.xexpose.x = 100;
  expose.xexpose.y = 100;
  expose.xexpose.width = 50;
  expose.xexpose.height = 50;
  w().route_event(expose);  // answered from the frame that draw_all left
  XSync(win->display(), False);
  before = NextRequest(win->display());
  w().route_event(expose);
  unsigned long served = NextRequest(win->display()) - before;
  before = NextRequest(win->display());
  xf::frame_invalidate();
  w().draw_all();
  unsigned long full = NextRequest(win->display()) - before;
  EXPECT_LT(served * 5, full) << "served " << served << " requests, a redraw takes " << full;

  // A redraw when nothing changed draws nothing and presents nothing.
  before = NextRequest(win->display());
  w().draw_all();
  const unsigned long unchanged = NextRequest(win->display()) - before;
  EXPECT_LE(unchanged, 2u) << "a redraw of nothing changed took " << unchanged << " requests";
}

std::vector<int> shown_pids(const MainWindow& w) {
  std::vector<int> pids;
  for (const auto& cells : w.table->items) pids.push_back(std::atoi(cells[kColPid].c_str()));
  return pids;
}

VramUser full_row(int pid, const char* comm, unsigned long long mib, const char* user, int gpu,
                  ProcessKind kind, bool known = true) {
  VramUser u = row(pid, comm, mib);
  if (!known) set_memory(u, std::nullopt);
  u.texts.edit().user = user;
  u.gpu = gpu;
  u.kind = kind;
  return u;
}

TEST_F(MainWindowTest, HeaderClicksSortAndReverseWithUnknownMemoryLast) {
  build();
  GpuDevice nv, amd;
  nv.index = 0, nv.driver = "nvidia";
  amd.index = 1, amd.driver = "amdgpu";
  devices = {nv, amd};
  // Sorted as the snapshot leaves them: by memory, unknown memory last.
  rows = {full_row(30, "zeta", 4096, "bob", 0, ProcessKind::compute),
          full_row(10, "alpha", 2048, "carol", 1, ProcessKind::drm),
          full_row(20, "mid", 100, "alice", 0, ProcessKind::both),
          full_row(40, "gone", 0, "dave", -1, ProcessKind::graphics, false)};
  refresh_view(10);
  EXPECT_EQ(shown_pids(w()), (std::vector<int>{30, 10, 20, 40}));
  EXPECT_EQ(w().table->items[3][kColMem], "N/A");
  EXPECT_EQ(w().table->items[1][kColType], "amdgpu") << "a DRM client is named by its driver";
  EXPECT_EQ(w().table->items[2][kColType], "C+G");
  EXPECT_EQ(w().table->items[3][kColType], "G");
  EXPECT_EQ(w().table->items[3][kColGpu], "-");
  EXPECT_EQ(w().table->sort_column, int(kColMem));
  EXPECT_TRUE(w().table->sort_descending);
  w().table->select(1);  // pid 10 stays selected through every sort

  struct {
    TableColumn column;
    std::vector<int> pids;
  } clicks[] = {
      {kColPid, {10, 20, 30, 40}},  {kColPid, {40, 30, 20, 10}},     {kColUser, {20, 30, 10, 40}},
      {kColUser, {40, 10, 30, 20}}, {kColGpu, {20, 30, 10, 40}},     {kColGpu, {40, 10, 20, 30}},
      {kColType, {30, 20, 40, 10}}, {kColCommand, {10, 40, 20, 30}}, {kColMem, {30, 10, 20, 40}},
      {kColMem, {20, 10, 30, 40}},
  };
  const Rect& table = w().layout.table;
  for (const auto& c : clicks) {
    SCOPED_TRACE(kColumnCaptions[c.column]);
    XEvent press = win->button(ButtonPress, column_x(w().layout, c.column) + 10, table.y + 8);
    w().route_event(press);
    EXPECT_EQ(shown_pids(w()), c.pids);
    EXPECT_EQ(w().table->columns[size_t(w().table->sort_column)].caption,
              kColumnCaptions[c.column]);
    EXPECT_EQ(view().rows()[size_t(w().table->selected)].pid, 10);
    EXPECT_TRUE(w().table->focused);
  }
  // The order lasts through a refresh; unknown memory stays last either way.
  refresh_view(10);
  EXPECT_EQ(shown_pids(w()), (std::vector<int>{20, 10, 30, 40}));
}

TEST_F(MainWindowTest, RefreshKeepsTheSelectedPidAndTheScrollPosition) {
  build();
  std::vector<VramUser> many;
  for (int i = 0; i < 60; ++i)
    many.push_back(full_row(1000 + i, "p", 6000 - i, "u", -1, ProcessKind::compute));
  rows = many;
  refresh_view(100);
  const int visible = w().table->report_rows_shown();
  ASSERT_LT(visible, 60) << "the rows must not all fit";
  EXPECT_EQ(w().table->top_index, 0);
  w().table->select(40);
  const int top = w().table->top_index;
  EXPECT_GT(top, 0) << "selecting scrolls the row into view";

  // A new snapshot: the selected pid moved up three places, and the rows before it changed.
  std::vector<VramUser> next(many.begin() + 3, many.end());
  rows = next;
  refresh_view(100);
  EXPECT_EQ(view().rows()[size_t(w().table->selected)].pid, 1040);
  EXPECT_EQ(w().table->selected, 37);
  EXPECT_EQ(w().table->top_index, top);

  // The pid went away: the selection stays at its place in the list.
  next.erase(next.begin() + 37);
  rows = next;
  refresh_view(100);
  EXPECT_EQ(w().table->selected, 37);
  // Fewer rows than the scroll position: it comes back as far as needed.
  rows.resize(5);
  refresh_view(100);
  EXPECT_EQ(w().table->selected, 4);
  EXPECT_EQ(w().table->top_index, 0);
  // The summary counts exactly the rows shown, however many are scrolled away.
  rows = many;
  refresh_view(30);
  EXPECT_EQ(w().table->items.size(), 30u);
  unsigned long long total = 0;
  for (int i = 0; i < 30; ++i) total += 6000 - i;
  char want[160];
  std::snprintf(want, sizeof want,
                "live: showing top 30 of 60 GPU processes; total %llu MiB (%.2f GiB)", total,
                total / 1024.0);
  EXPECT_EQ(w().summary_label->text.substr(0, w().summary_label->text.find("; rows ")), want);
}

TEST_F(MainWindowTest, KeysMoveTheSelectionScrollTheTableAndMoveTheFocus) {
  build();
  std::vector<VramUser> many;
  for (int i = 0; i < 100; ++i)
    many.push_back(full_row(2000 + i, "p", 9000 - i, "u", -1, ProcessKind::compute));
  rows = many;
  refresh_view(100);
  const int n = w().table->report_rows_shown();
  struct {
    KeySym key;
    int selected, top;
  } steps[] = {{XK_Down, 1, 0},
               {XK_Down, 2, 0},
               {XK_Up, 1, 0},
               {XK_End, 99, 100 - n},
               {XK_Home, 0, 0},
               {XK_Page_Down, n - 1, 0},
               {XK_Page_Down, 2 * n - 2, n - 1},
               {XK_Page_Up, n - 1, n - 1},
               {XK_Up, n - 2, n - 2}};
  // Tab: nothing, then the entry, the three buttons and the table; Home and End then reach it.
  for (int i = 0; i < 5; ++i) {
    XEvent tab = win->key(XK_Tab);
    EXPECT_TRUE(w().route_event(tab));
  }
  EXPECT_TRUE(w().table->focused);
  EXPECT_FALSE(w().top_entry->focused || w().refresh_button->focused || w().mock_button->focused);
  for (const auto& s : steps) {
    SCOPED_TRACE(XKeysymToString(s.key));
    XEvent e = win->key(s.key);
    EXPECT_TRUE(w().route_event(e));
    EXPECT_EQ(w().table->selected, s.selected);
    EXPECT_EQ(w().table->top_index, s.top);
  }
  // The wheel scrolls by three rows without moving the selection.
  XEvent wheel = win->button(ButtonPress, w().layout.table.center_x(), w().layout.table.center_y());
  wheel.xbutton.button = Button5;
  w().route_event(wheel);
  EXPECT_EQ(w().table->top_index, n + 1);
  EXPECT_EQ(w().table->selected, n - 2);
  // The command line of the selected row is under the table (no such process here).
  EXPECT_EQ(w().command_label->text, "?");

  XEvent back = win->key(XK_Tab, ShiftMask);
  w().route_event(back);
  EXPECT_TRUE(w().group_button->focused);
  EXPECT_FALSE(w().table->focused);
  XEvent quit = win->key(XK_q, ControlMask);
  EXPECT_FALSE(w().route_event(quit)) << "Ctrl+Q closes the window";
  XEvent plain_q = win->key(XK_q);
  EXPECT_TRUE(w().route_event(plain_q));
}

TEST_F(MainWindowTest, F5CtrlRAndEnterInTheTopFieldTakeASnapshot) {
  build();
  ToolLines lines("77, 300\n");
  TempDir dir;
  const std::string log = dir.file("calls");
  std::string path = std::string(kStandInToolDir) + ":" + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  setenv("SMI_STANDIN_LINES", lines.file().c_str(), 1);
  setenv("SMI_STANDIN_LOG", log.c_str(), 1);
  testing::internal::CaptureStdout();
  XEvent f5 = win->key(XK_F5), ctrl_r = win->key(XK_r, ControlMask);
  w().route_event(f5);
  EXPECT_EQ(split_lines(read_file(log)).size(), 1u);
  w().route_event(ctrl_r);
  EXPECT_EQ(split_lines(read_file(log)).size(), 2u);
  // Enter in the Top field applies it and refreshes; elsewhere Enter takes no snapshot.
  XEvent enter = win->key(XK_Return);
  w().route_event(enter);
  EXPECT_EQ(split_lines(read_file(log)).size(), 2u) << "the field has no focus";
  XEvent tab = win->key(XK_Tab);
  w().route_event(tab);
  ASSERT_TRUE(w().top_entry->focused) << "Tab from nowhere goes to the field";
  w().top_entry->set_text("3");
  w().route_event(enter);
  testing::internal::GetCapturedStdout();
  unsetenv("SMI_STANDIN_LOG");
  EXPECT_EQ(split_lines(read_file(log)).size(), 3u);
  EXPECT_EQ(w().top_count(), 3);
  ASSERT_EQ(view().rows().size(), 1u);
  EXPECT_EQ(view().rows()[0].pid, 77);
}

TEST_F(MainWindowTest, ASizeChangeMovesEveryWidgetToItsNewPlace) {
  build();
  capture_example_data();
  for (auto [width, height] : {std::pair{200, 150}, {480, 360}, {1920, 1080}, {960, 680}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    XEvent e{};
    e.type = ConfigureNotify;
    e.xconfigure.window = win->window();
    e.xconfigure.width = width;
    e.xconfigure.height = height;
    w().route_event(e);
    const Layout want = compute_layout(width, height, 2);
    struct {
      int x1, y1, x2, y2;
      const Rect& r;
    } placed[] = {{w().table->x1, w().table->y1, w().table->x2, w().table->y2, want.table},
                  {w().top_entry->x1, w().top_entry->y1, w().top_entry->x2, w().top_entry->y2,
                   want.top_entry},
                  {w().refresh_button->x1, w().refresh_button->y1, w().refresh_button->x2,
                   w().refresh_button->y2, want.refresh},
                  {w().mock_button->x1, w().mock_button->y1, w().mock_button->x2,
                   w().mock_button->y2, want.example}};
    for (const auto& p : placed) {
      EXPECT_EQ(p.x1, p.r.x);
      EXPECT_EQ(p.y1, p.r.y);
      EXPECT_EQ(p.x2, p.r.right());
      EXPECT_EQ(p.y2, p.r.bottom());
    }
    // Cells follow the columns that fit, and long texts are cut to their label.
    size_t visible = 0;
    for (int c : want.column_widths) visible += c > 0;
    EXPECT_EQ(w().table->columns.size(), visible);
    EXPECT_EQ(w().table->items[0].size(), visible);
    if (w().summary_label->visible) {
      const SStyle style = w().styles->resolve(w().summary_label->style_name);
      EXPECT_LE(xf::text_width_cached(style.font, w().summary_label->text),
                want.summary.w - 2 * w().summary_label->padding);
    }
  }
  EXPECT_EQ(w().summary_label->text, "mock: 5 GPU processes; total 12032 MiB (11.75 GiB)")
      << "the whole text comes back when there is room again";
}

TEST(DeviceLineTexts, FiguresInTheTablesStyleAndQuestionMarksForTheUnknown) {
  GpuDevice full;
  full.index = 3, full.name = "NVIDIA Example 80GB", full.driver = "nvidia";
  full.memory_used_bytes = 1023ull << 20, full.memory_total_bytes = 80ull << 30;
  GpuDevice bare;
  bare.index = 1, bare.driver = "i915", bare.memory_total_bytes = 8ull << 30;
  struct {
    const GpuDevice& d;
    const char* caption;
    const char* memory;
    double share;
  } cases[] = {{full, "3  NVIDIA Example 80GB  nvidia", "1023 MiB / 80.00 GiB", 1023.0 / 81920},
               {bare, "1  ?  i915", "? / 8.00 GiB", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    EXPECT_EQ(device_caption(c.d), c.caption);
    EXPECT_EQ(device_memory_text(c.d), c.memory);
    EXPECT_DOUBLE_EQ(device_used_share(c.d), c.share);
  }
  GpuDevice zero = full;
  zero.memory_total_bytes = 0;
  EXPECT_LT(device_used_share(zero), 0) << "no division by a total of 0";
  GpuDevice over = full;
  over.memory_used_bytes = 100ull << 30;
  EXPECT_EQ(device_used_share(over), 1.0);
}

// Eight GPUs in a small window: four lines show, the wheel scrolls through the rest, and each
// bar is filled to its share in the look's bar colour.
TEST_F(MainWindowTest, EightGpusScrollInASmallWindow) {
  for (const char* theme : {(const char*)nullptr, "github-light"}) {
    SCOPED_TRACE(theme ? theme : "flat");
    build(theme);
    XResizeWindow(win->display(), win->window(), 480, 360);
    XEvent resize{};
    resize.type = ConfigureNotify;
    resize.xconfigure.width = 480;
    resize.xconfigure.height = 360;
    w().route_event(resize);
    devices.clear();
    for (int i = 0; i < 8; ++i) {
      GpuDevice d;
      d.index = i, d.name = "GPU", d.driver = "nvidia";
      d.memory_total_bytes = 100ull << 30;
      d.memory_used_bytes = uint64_t(50 + 5 * i) << 30;
      devices.push_back(d);
    }
    rows.clear();
    refresh_view(10);
    w().draw_all();
    XSync(win->display(), False);
    ASSERT_EQ(w().layout.device_lines, 4);
    EXPECT_EQ(w().device_lines->lines, 4);
    EXPECT_EQ(w().table->y1, w().layout.devices.bottom() + 4);
    const Srgb bar =
        theme ? Srgb{theme_->accent.r, theme_->accent.g, theme_->accent.b} : Srgb{150, 150, 150};
    const uint32_t bar_pixel = uint32_t(bar.r) << 16 | uint32_t(bar.g) << 8 | uint32_t(bar.b);
    // Find line 0's bar: the first bar-coloured pixel along the line's middle.
    const int y = w().layout.devices.y + w().layout.device_line_height / 2;
    int bar_x = -1, bar_end = -1;
    for (int x = w().layout.devices.x; x < w().layout.devices.right(); ++x) {
      if (window_pixel(win->display(), win->window(), x, y) == bar_pixel) {
        if (bar_x < 0) bar_x = x;
        bar_end = x;
      }
    }
    ASSERT_GE(bar_x, 0) << "a bar in the bar colour";
    const int filled = bar_end - bar_x + 1;
    XEvent wheel{};
    wheel.type = ButtonPress;
    wheel.xbutton.x = w().layout.devices.center_x();
    wheel.xbutton.y = w().layout.devices.center_y();
    for (int i = 0; i < 10; ++i) {
      wheel.xbutton.button = Button5;
      w().route_event(wheel);
    }
    EXPECT_EQ(w().device_lines->first_line, 4) << "down to the last four lines, no further";
    XSync(win->display(), False);
    int filled_last = 0;  // line 4 is now first: 70 % used against 50 %
    for (int x = bar_x; x < w().layout.devices.right(); ++x)
      filled_last += window_pixel(win->display(), win->window(), x, y) == bar_pixel;
    EXPECT_GT(filled_last, filled);
    wheel.xbutton.button = Button4;
    w().route_event(wheel);
    EXPECT_EQ(w().device_lines->first_line, 3);
    devices.clear();
    win.reset();
  }
}

}  // namespace

namespace {

// g cycles the group key and the control says it; / opens the filter field, typing filters,
// Escape clears and closes it. The example data needs no snapshot for either.
TEST_F(MainWindowTest, GroupKeyAndFilterField) {
  build();
  capture_example_data();
  int refreshes = 0;
  w().on_refresh = [&refreshes] { ++refreshes; };
  EXPECT_EQ(w().group_button->text, "Group: none");
  EXPECT_TRUE(w().group_button->visible);
  EXPECT_FALSE(w().filter_entry->visible);

  XEvent g = win->key(XK_g);
  EXPECT_TRUE(w().route_event(g));
  EXPECT_EQ(w().group_button->text, "Group: user");
  // The group's key first, then the count of its processes.
  EXPECT_EQ(w().table->columns[0].caption, "USER");
  EXPECT_EQ(w().table->columns[1].caption, "PROCS");
  ASSERT_EQ(w().table->items.size(), 4u);  // alice has two processes
  EXPECT_EQ(w().table->items[0][0], "alice");
  EXPECT_EQ(w().table->items[0][1], "2");
  EXPECT_EQ(w().table->items[0][kColMem], "8.50 GiB");
  EXPECT_EQ(w().table->items[0].back(), "llama-server, python3") << "every member, not one's line";
  EXPECT_EQ(w().summary_label->text,
            "mock: 4 groups by user (5 GPU processes); total 12032 MiB (11.75 GiB)");

  XEvent slash = win->key(XK_slash);
  EXPECT_TRUE(w().route_event(slash));
  EXPECT_TRUE(w().filter_open());
  EXPECT_TRUE(w().filter_entry->visible);
  EXPECT_TRUE(w().filter_entry->focused);
  for (KeySym k : {XK_p, XK_y}) {
    XEvent typed = win->key(k);
    EXPECT_TRUE(w().route_event(typed));
  }
  EXPECT_EQ(w().filter_entry->text, "py");
  EXPECT_EQ(w().group_button->text, "Group: user");
  ASSERT_EQ(w().table->items.size(), 1u);
  EXPECT_EQ(w().table->items[0][1], "1");
  EXPECT_EQ(w().summary_label->text,
            "mock: 1 group by user (1 of 5 GPU processes match \"py\"); total 512 MiB (0.50 GiB)");

  XEvent escape = win->key(XK_Escape);
  EXPECT_TRUE(w().route_event(escape));
  EXPECT_FALSE(w().filter_open());
  EXPECT_FALSE(w().filter_entry->visible);
  EXPECT_EQ(w().table->items.size(), 4u);
  XEvent find = win->key(XK_f, ControlMask);
  EXPECT_TRUE(w().route_event(find));
  EXPECT_TRUE(w().filter_entry->focused);
  EXPECT_TRUE(w().route_event(escape));

  const struct {
    const char* control;
    const char* first;
  } next[] = {
      {"Group: container", "CONTAINER"}, {"Group: command", "COMMAND"}, {"Group: none", "PID"}};
  for (const auto& n : next) {
    EXPECT_TRUE(w().route_event(g));
    EXPECT_EQ(w().group_button->text, n.control);
    EXPECT_EQ(w().table->columns[0].caption, n.first);
  }
  EXPECT_EQ(w().table->columns[0].caption, "PID");
  EXPECT_EQ(w().table->items.size(), 5u);
  EXPECT_EQ(refreshes, 0) << "the example rows all have their facts";
}

// --group-by and --filter are where the window starts: the control names the key, the field is
// open with the text, and the table shows the groups of the matching processes.
TEST_F(MainWindowTest, StartsGroupedAndFilteredAsAsked) {
  build();
  w().start_with(GroupKey::user, "py");
  EXPECT_EQ(w().group_button->text, "Group: user");
  EXPECT_TRUE(w().filter_open());
  EXPECT_TRUE(w().filter_entry->visible);
  EXPECT_FALSE(w().filter_entry->focused);
  EXPECT_EQ(w().filter_entry->text, "py");
  EXPECT_TRUE(w().table_view().needs_every_row());
  capture_example_data();
  ASSERT_EQ(w().table->items.size(), 1u);
  EXPECT_EQ(w().table->columns[0].caption, "USER");
  EXPECT_EQ(w().table->columns[1].caption, "PROCS");
  EXPECT_EQ(w().summary_label->text,
            "mock: 1 group by user (1 of 5 GPU processes match \"py\"); total 512 MiB (0.50 GiB)");
  XEvent escape = win->key(XK_Escape);
  EXPECT_TRUE(w().route_event(escape));
  EXPECT_EQ(w().table->items.size(), 4u);
}

}  // namespace

namespace {

// A table that scrolls says in the summary which of its rows are in view, following the
// selection and the wheel; one that shows every row says nothing of it.
TEST_F(MainWindowTest, TheSummaryTellsTheRowsInViewWhileTheTableScrolls) {
  build();
  for (int i = 0; i < 70; ++i) rows.push_back(row(100 + i, "p", 1000 - i));
  refresh_view(100);
  const int shown = w().table->report_rows_shown();
  ASSERT_GT(shown, 3);
  ASSERT_LT(shown, 70);
  const std::string base = "live: 70 GPU processes; total 67585 MiB (66.00 GiB)";
  EXPECT_EQ(w().summary_label->text, base + "; rows 1-" + std::to_string(shown) + " of 70");
  XEvent end = win->key(XK_End);
  w().route_event(end);
  EXPECT_EQ(w().summary_label->text, base + "; rows " + std::to_string(71 - shown) + "-70 of 70");
  rows.resize(3);
  refresh_view(100);
  EXPECT_EQ(w().summary_label->text, "live: 3 GPU processes; total 2997 MiB (2.93 GiB)");
}

}  // namespace

namespace {

// The panel graphs the selected process against its GPU's total by default (8 of 16 GiB halfway
// up), against its own peak after `y` (and back after a click on the panel), and says which in
// its title; one sample is a level line and a dot, not a filled slab.
TEST_F(MainWindowTest, ThePanelScalesToTheGpuTotalOrToThePeak) {
  build();
  VramUser u = row(300, "trainer", 8192);
  u.gpu = 0;
  GpuDevice gpu;
  gpu.index = 0;
  gpu.memory_total_bytes = 16ull << 30;
  gpu.memory_used_bytes = 9ull << 30;
  Snapshot snapshot;
  snapshot.rows = {u};
  snapshot.devices = {gpu};
  History history;
  auto top_of_line = [&](int samples) {
    w().draw_all();
    XSync(win->display(), False);
    const Rect box = w().history_panel->graph_box();
    const uint32_t plot = window_pixel(win->display(), win->window(), box.x + 2, box.y + 2);
    for (int y = box.y; y < box.bottom(); ++y)
      if (window_pixel(win->display(), win->window(), box.x + box.w / 3, y) != plot)
        return double(box.bottom() - 1 - y) / (box.h - 1);
    (void)samples;
    return -1.0;
  };
  history.record(snapshot, 1000, 1000);
  w().show(snapshot, 10, &history);
  ASSERT_TRUE(w().history_panel->visible);
  EXPECT_NEAR(top_of_line(1), 0.5, 0.03);
  {
    // One sample: below the level line the plot is bare.
    const Rect box = w().history_panel->graph_box();
    const uint32_t plot = window_pixel(win->display(), win->window(), box.x + 2, box.y + 2);
    EXPECT_EQ(window_pixel(win->display(), win->window(), box.x + box.w / 3, box.bottom() - 3),
              plot);
  }
  for (int i = 1; i < 5; ++i) history.record(snapshot, 1000 + 2 * i, 1000 + 2 * i);
  w().show(snapshot, 10, &history);
  EXPECT_NEAR(top_of_line(5), 0.5, 0.03);
  XEvent y = win->key(XK_y);
  w().route_event(y);
  EXPECT_TRUE(w().history_panel->own_scale);
  EXPECT_NEAR(top_of_line(5), 0.8, 0.03) << "the peak with a quarter above it";
  const Rect panel{w().history_panel->x1, w().history_panel->y1,
                   w().history_panel->x2 - w().history_panel->x1,
                   w().history_panel->y2 - w().history_panel->y1};
  XEvent press = win->button(ButtonPress, panel.center_x(), panel.center_y());
  w().route_event(press);
  EXPECT_FALSE(w().history_panel->own_scale);
  EXPECT_NEAR(top_of_line(5), 0.5, 0.03);
}

}  // namespace
