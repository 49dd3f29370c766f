// The application's window drawn as frames: a covered window is repaired with what a fresh
// draw shows, and redrawing changes nothing that did not change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
    for (int i = 0; i < 10; ++i) draw_all();
    EXPECT_EQ(differing(grab(20, 12, 920, 26), title), 0u) << "the title region";
    EXPECT_EQ(differing(grab(0, 0, 960, 680), whole), 0u) << "the whole window";
    TearDown();
  }
}

}  // namespace
