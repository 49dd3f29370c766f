// The application's window drawn as frames: a covered window is repaired with what a fresh
// draw shows, redrawing changes nothing that did not change, and a frame that redraws only what
// changed shows what a whole redraw shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app_window.h"
#include "xvfb.h"

namespace {

// The window of the case running now, and the machine it shows.
AppWindow* app = nullptr;
Snapshot machine;

MainWindow& win() { return **app; }
void refresh_view() {
  win().show(machine, 100);
  win().draw_all();
}

// 0xRRGGBB of every pixel of a rectangle of the app's window.
std::vector<uint32_t> grab(int x, int y, int w, int h) {
  XSync(app->display(), False);
  std::vector<uint32_t> out;
  XImage* image =
      XGetImage(app->display(), app->window(), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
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
    theme_ = theme ? qv_find_theme(theme) : nullptr;
    qv_theme_active_ref() = theme_;
    xf::design_ref() = Design{};
    qv_apply_design(theme_);
    window_ = std::make_unique<AppWindow>(theme_);
    app = window_.get();
    ASSERT_TRUE(*app) << "no private X server";
    XSelectInput(app->display(), app->window(),
                 ExposureMask | StructureNotifyMask);  // as main does
    testing::internal::CaptureStdout();
    win().mock_button->activate();  // rows, cards and text all over the window
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    machine = Snapshot{};
    xf::render_mode_state() = xf::kRenderRetained;
    window_.reset();  // each build's widgets go with its window
    app = nullptr;
    if (Display* display = test_display()) XSync(display, False);
  }
  const QvTheme* theme_ = nullptr;
  std::unique_ptr<AppWindow> window_;
  // Hands every queued event of the app's window to its routing, as the event loop does.
  static void route_pending() {
    XSync(app->display(), False);
    while (XPending(app->display())) {
      XEvent event;
      XNextEvent(app->display(), &event);
      if (event.xany.window == app->window()) win().route_event(event);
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
    const int screen = QVXDefaultScreen(app->display());
    // The app's window sits at (20, 20) on the root with a 1-pixel border: its inside at 21, 21.
    const int cx = 200, cy = 400, cw = 400, ch = 220;
    Window cover = XCreateSimpleWindow(app->display(), QVXRootWindow(app->display(), screen),
                                       21 + cx, 21 + cy, cw, ch, 0, 0, 0xFF00FF);
    XMapRaised(app->display(), cover);
    XSync(app->display(), False);
    win().status_label->set_text("redrawn while covered");
    win().draw_all();
    XDestroyWindow(app->display(), cover);
    route_pending();
    const std::vector<uint32_t> repaired = grab(cx, cy, cw, ch);
    win().draw_all();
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
      win().draw_all();
    }
    EXPECT_EQ(differing(grab(20, 12, 920, 26), title), 0u) << "the title region";
    EXPECT_EQ(differing(grab(0, 0, 960, 680), whole), 0u) << "the whole window";
    TearDown();
  }
}

void route(XEvent e) { win().route_event(e); }

// Thirty processes on four GPUs: the table scrolls and the device lines fill.
void busy_machine() {
  machine.devices.clear();
  for (int i = 0; i < 4; ++i) {
    GpuDevice d;
    d.index = i;
    d.name = "Example GPU " + std::to_string(i);
    d.driver = i == 3 ? "amdgpu" : "nvidia";
    d.memory_total_bytes = 24ull << 30;
    d.memory_used_bytes = uint64_t(3 + 5 * i) << 30;
    machine.devices.push_back(d);
  }
  machine.rows.clear();
  for (int i = 0; i < 30; ++i) {
    VramUser u{};
    u.pid = 2000 + 7 * i;
    u.texts.edit().comm = i % 4 ? "python3" : "blender";
    u.mem_mib = 20000 - 600 * unsigned(i);
    u.mem_bytes = uint64_t(u.mem_mib) << 20;
    u.texts.edit().user = i % 2 ? "alice" : "bob";
    u.gpu = i % 4;
    u.kind = i % 3 ? ProcessKind::compute : ProcessKind::graphics;
    machine.rows.push_back(u);
  }
  refresh_view();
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
         machine.rows[1].mem_mib += 300;
         machine.rows[1].mem_bytes = uint64_t(machine.rows[1].mem_mib) << 20;
         machine.rows[6].mem_mib = 5;
         machine.rows[6].mem_bytes = 5ull << 20;
         refresh_view();
       }},
      {"a GPU's figure changed",
       [] {
         machine.devices[2].memory_used_bytes = 23ull << 30;
         refresh_view();
       }},
      {"a process went away",
       [] {
         machine.rows.erase(machine.rows.begin() + 2);
         refresh_view();
       }},
      {"the selection moved down", [] { route(app->key(XK_Down)); }},
      {"the selection moved to the end", [] { route(app->key(XK_End)); }},
      {"the table scrolled back",
       [] {
         route(app->button(ButtonPress, win().table->x1 + 40, win().table->y1 + 60, Button4));
       }},
      {"a header click sorted by owner",
       [] {
         const int x = win().table->x1 + 2 + win().layout.column_widths[kColPid] + 10;
         route(app->button(ButtonPress, x, win().table->y1 + 8));
         route(app->button(ButtonRelease, x, win().table->y1 + 8));
       }},
      {"Tab moved the focus on", [] { route(app->key(XK_Tab)); }},
      {"the entry took the focus and a digit",
       [] {
         const Rect& e = win().layout.top_entry;
         route(app->button(ButtonPress, e.center_x(), e.center_y()));
         route(app->button(ButtonRelease, e.center_x(), e.center_y()));
         route(app->key(XK_End));
         route(app->key(XK_7));
       }},
      {"a button held down",
       [] {
         const Rect& r = win().layout.refresh;
         route(app->button(ButtonPress, r.center_x(), r.center_y()));
       }},
      {"the press let go off the button", [] { route(app->button(ButtonRelease, 5, 5)); }},
      {"a long status line became short",
       [] {
         win().set_label_text(win().status_label.get(), std::string(400, 'W'));
         win().draw_all();
         win().set_label_text(win().status_label.get(), "ok");
       }},
      {"fewer rows than the table has room for",
       [] {
         machine.rows.resize(3);
         refresh_view();
       }},
  };
  for (const char* theme : {static_cast<const char*>(nullptr), "github-dark", "github-light"}) {
    SCOPED_TRACE(theme ? theme : "flat");
    build(theme);
    busy_machine();
    win().draw_all();
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.change();
      win().draw_all();
      EXPECT_TRUE(xf::frame_state().last_partial) << "drawn whole, so nothing was tested";
      const std::vector<uint32_t> partial = grab(0, 0, 960, 680);
      xf::frame_invalidate();
      win().draw_all();
      const std::vector<uint32_t> whole = grab(0, 0, 960, 680);
      ASSERT_FALSE(whole.empty());
      EXPECT_EQ(differing(partial, whole), 0u);
    }
    TearDown();
  }
}

}  // namespace
