// The application's window drawn as frames: a covered window is repaired with what a fresh
// draw shows, redrawing changes nothing that did not change, and a frame that redraws only what
// changed shows what a whole redraw shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app.h"
#include "app_window.h"
#include "example_data.h"
#include "main_window.h"
#include "snapshot.h"
#include "xvfb.h"

namespace {

// 0xRRGGBB of every pixel of a rectangle of the app's window.
std::vector<uint32_t> grab(int x, int y, int w, int h) {
  XSync(g_display, False);
  std::vector<uint32_t> out;
  XImage* image =
      XGetImage(g_display, g_window, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  if (!image) return out;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) out.push_back(uint32_t(XGetPixel(image, i, j)) & 0xFFFFFFu);
  XDestroyImage(image);
  return out;
}

size_t differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

class Frame : public testing::Test {
 protected:
  void build(const char* theme) {
    g_theme = theme ? qv_find_theme(theme) : nullptr;
    qv_theme_active_ref() = g_theme;
    xf::design_ref() = Design{};
    qv_apply_design(g_theme);
    ASSERT_TRUE(open_app_window()) << "no private X server";
    XSelectInput(g_display, g_window, ExposureMask | StructureNotifyMask);  // as main does
    testing::internal::CaptureStdout();
    show_example_data();  // rows, cards and text all over the window
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    g_rows.clear();
    xf::render_mode_state() = xf::kRenderRetained;
    // The cases build the contents again and again: each build's widgets go with its window.
    delete g_title_label;
    delete g_status_label;
    delete g_summary_label;
    delete g_top_label;
    delete g_table;
    delete g_top_entry;
    delete g_refresh_button;
    delete g_mock_button;
    g_title_label = g_status_label = g_summary_label = g_top_label = nullptr;
    g_table = nullptr;
    g_top_entry = nullptr;
    g_refresh_button = g_mock_button = nullptr;
    release_window_contents();
    if (g_display && g_window) XDestroyWindow(g_display, g_window);
    if (g_display) XSync(g_display, False);
    g_window = 0;
  }
  // Hands every queued event of the app's window to its routing, as the event loop does.
  static void route_pending() {
    XSync(g_display, False);
    while (XPending(g_display)) {
      XEvent event;
      XNextEvent(g_display, &event);
      if (event.xany.window == g_window) route_event(event);
    }
  }
};

// Another window lies over part of the table, the buttons and the summary while the window is
// redrawn; once it goes, the expose must bring back exactly what a fresh draw shows there.
TEST_F(Frame, CoveredWhileRedrawnIsRepairedAsAFreshDrawShowsIt) {
  struct Case {
    const char* theme;
    int mode;
  } cases[] = {{nullptr, xf::kRenderRetained},
               {"github-dark", xf::kRenderRetained},
               {"github-light", xf::kRenderDirty},
               {nullptr, xf::kRenderDirty},
               {"github-dark", xf::kRenderImmediate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.theme ? c.theme : "flat") + ", mode " + std::to_string(c.mode));
    build(c.theme);
    xf::render_mode_state() = c.mode;
    route_pending();
    const int screen = QVXDefaultScreen(g_display);
    // The app's window sits at (20, 20) on the root with a 1-pixel border: its inside at 21, 21.
    const int cx = 200, cy = 400, cw = 400, ch = 220;
    Window cover = XCreateSimpleWindow(g_display, QVXRootWindow(g_display, screen), 21 + cx,
                                       21 + cy, cw, ch, 0, 0, 0xFF00FF);
    XMapRaised(g_display, cover);
    XSync(g_display, False);
    g_status_label->set_text("redrawn while covered");
    draw_all();
    XDestroyWindow(g_display, cover);
    route_pending();
    const std::vector<uint32_t> repaired = grab(cx, cy, cw, ch);
    draw_all();
    const std::vector<uint32_t> fresh = grab(cx, cy, cw, ch);
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(differing(repaired, fresh), 0u);
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), 0xFF00FFu), 0) << "the cover's colour";
    TearDown();
  }
}

// Text and cards drawn over themselves would darken with every redraw (anti-aliased edges and
// shadows blended onto their own last picture); each frame starts from the background instead.
TEST_F(Frame, TenRedrawsLeaveEveryPixelAsTheFirstDrawLeftIt) {
  for (const char* theme : {"github-light", "github-dark"}) {
    SCOPED_TRACE(theme);
    build(theme);
    const std::vector<uint32_t> title = grab(20, 12, 920, 26);
    const std::vector<uint32_t> whole = grab(0, 0, 960, 680);
    for (int i = 0; i < 10; ++i) {
      xf::frame_invalidate();  // every pixel drawn again, not only what changed
      draw_all();
    }
    EXPECT_EQ(differing(grab(20, 12, 920, 26), title), 0u) << "the title region";
    EXPECT_EQ(differing(grab(0, 0, 960, 680), whole), 0u) << "the whole window";
    TearDown();
  }
}

void route(XEvent e) { route_event(e); }

// Thirty processes on four GPUs: the table scrolls and the device lines fill.
void busy_machine() {
  g_devices.clear();
  for (int i = 0; i < 4; ++i) {
    GpuDevice d;
    d.index = i;
    d.name = "Example GPU " + std::to_string(i);
    d.driver = i == 3 ? "amdgpu" : "nvidia";
    d.memory_total_bytes = 24ull << 30;
    d.memory_used_bytes = uint64_t(3 + 5 * i) << 30;
    g_devices.push_back(d);
  }
  g_rows.clear();
  for (int i = 0; i < 30; ++i) {
    VramUser u{};
    u.pid = 2000 + 7 * i;
    std::snprintf(u.comm, sizeof u.comm, "%s", i % 4 ? "python3" : "blender");
    u.mem_mib = 20000 - 600 * unsigned(i);
    u.mem_bytes = uint64_t(u.mem_mib) << 20;
    u.user = i % 2 ? "alice" : "bob";
    u.gpu = i % 4;
    u.kind = i % 3 ? ProcessKind::compute : ProcessKind::graphics;
    g_rows.push_back(u);
  }
  refresh_view(100, "live");
}

// Each change, drawn as the program draws it (only what changed), must leave the window exactly
// as a whole redraw leaves it: a part whose signature misses something it draws, a rectangle too
// small for what it draws, or a present that misses some damage shows up as differing pixels.
TEST_F(Frame, AFrameOfOnlyWhatChangedShowsWhatAWholeRedrawShows) {
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"the figures of two processes changed",
       [] {
         g_rows[1].mem_mib += 300;
         g_rows[1].mem_bytes = uint64_t(g_rows[1].mem_mib) << 20;
         g_rows[6].mem_mib = 5;
         g_rows[6].mem_bytes = 5ull << 20;
         refresh_view(100, "live");
       }},
      {"a GPU's figure changed",
       [] {
         g_devices[2].memory_used_bytes = 23ull << 30;
         refresh_view(100, "live");
       }},
      {"a process went away",
       [] {
         g_rows.erase(g_rows.begin() + 2);
         refresh_view(100, "live");
       }},
      {"the selection moved down", [] { route(app_key(XK_Down)); }},
      {"the selection moved to the end", [] { route(app_key(XK_End)); }},
      {"the table scrolled back",
       [] { route(app_button(ButtonPress, g_table->x1 + 40, g_table->y1 + 60, Button4)); }},
      {"a header click sorted by owner",
       [] {
         const int x = g_table->x1 + 2 + g_layout.column_widths[kColPid] + 10;
         route(app_button(ButtonPress, x, g_table->y1 + 8));
         route(app_button(ButtonRelease, x, g_table->y1 + 8));
       }},
      {"Tab moved the focus on", [] { route(app_key(XK_Tab)); }},
      {"the entry took the focus and a digit",
       [] {
         const Rect& e = g_layout.top_entry;
         route(app_button(ButtonPress, e.center_x(), e.center_y()));
         route(app_button(ButtonRelease, e.center_x(), e.center_y()));
         route(app_key(XK_End));
         route(app_key(XK_7));
       }},
      {"a button held down",
       [] {
         const Rect& r = g_layout.refresh;
         route(app_button(ButtonPress, r.center_x(), r.center_y()));
       }},
      {"the press let go off the button", [] { route(app_button(ButtonRelease, 5, 5)); }},
      {"a long status line became short",
       [] {
         set_label_text(g_status_label, std::string(400, 'W'));
         draw_all();
         set_label_text(g_status_label, "ok");
       }},
      {"fewer rows than the table has room for",
       [] {
         g_rows.resize(3);
         refresh_view(100, "live");
       }},
  };
  for (const char* theme : {static_cast<const char*>(nullptr), "github-dark", "github-light"}) {
    SCOPED_TRACE(theme ? theme : "flat");
    build(theme);
    busy_machine();
    draw_all();
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.change();
      draw_all();
      EXPECT_TRUE(xf::frame_state().last_partial) << "drawn whole, so nothing was tested";
      const std::vector<uint32_t> partial = grab(0, 0, 960, 680);
      xf::frame_invalidate();
      draw_all();
      const std::vector<uint32_t> whole = grab(0, 0, 960, 680);
      ASSERT_FALSE(whole.empty());
      EXPECT_EQ(differing(partial, whole), 0u);
    }
    TearDown();
  }
}

}  // namespace
