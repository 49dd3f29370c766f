// A window on the test process's private X server with one registered style, for drawing widgets
// and reading their pixels back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>

#include <quorvel/caches.h>
#include <quorvel/style.h>
#include <quorvel/themes.h>
#include <quorvel/xlib.h>

#include "xvfb.h"

constexpr const char* kTestFont = "-misc-fixed-medium-r-normal--13-*";

// Colours of the test style, chosen so no two are alike and none is the window's white.
constexpr uint32_t kWhite = 0xffffff;
constexpr uint32_t kFace = 0xc8c8c8;
constexpr uint32_t kFaceAlt = 0x3050a0;
constexpr uint32_t kBorder = 0x800000;
constexpr uint32_t kInk = 0x000080;

inline Srgb srgb(uint32_t hex) {
  return Srgb{int(hex >> 16), int((hex >> 8) & 255), int(hex & 255)};
}
inline uint32_t hex(Srgb c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | uint32_t(c.b); }

// Every test starts flat, without a theme, with the caches on.
inline void reset_look() {
  xf::design_ref() = Design{};
  qv_theme_active_ref() = nullptr;
  unsetenv("QUORVEL_ROUNDED");
}

// The look of a themed run: design values of the theme, rounded drawing on.
inline void use_theme(const char* key) {
  qv_theme_active_ref() = qv_find_theme(key);
  qv_apply_design(qv_theme_active_ref());
}

class WidgetScene : public testing::Test {
 protected:
  Display* d = nullptr;
  int screen = 0;
  Window win = 0;
  GC gc = nullptr;
  SStyle_Manager styles{};
  XImage* shot = nullptr;
  int win_w = 500, win_h = 300;  // a test may widen the window in its constructor

  void SetUp() override {
    reset_look();
    d = test_display();
    ASSERT_NE(d, nullptr) << "no private X server";
    screen = QVXDefaultScreen(d);
    win = XCreateSimpleWindow(d, QVXRootWindow(d, screen), 0, 0, unsigned(win_w), unsigned(win_h),
                              0, 0, kWhite);
    XMapWindow(d, win);
    gc = XCreateGC(d, win, 0, nullptr);
    XSync(d, False);
    styles.display = d;
    styles.window = win;
    styles.screen = screen;
    styles.gc = gc;
    styles.add_style_ex("default", srgb(kFace), srgb(kFaceAlt), srgb(kBorder), srgb(kInk), 0, 1,
                        kTestFont);
    ASSERT_EQ(styles.styles.size(), 1u);
  }

  void TearDown() override {
    drop_shot();
    if (d) {
      XFreeGC(d, gc);
      XDestroyWindow(d, win);
      XSync(d, False);
    }
  }

  XFontStruct* font() { return styles.styles.at(0).font; }
  int char_width() { return XTextWidth(font(), "m", 1); }

  void fill(uint32_t colour, int x, int y, int w, int h) {
    XSetForeground(d, gc,
                   xf::alloc_color_cached(d, screen, int(colour >> 16), int((colour >> 8) & 255),
                                          int(colour & 255)));
    XFillRectangle(d, win, gc, x, y, unsigned(w), unsigned(h));
  }

  // Reads the whole window once; pixel() then answers from that picture.
  void snap() {
    drop_shot();
    XSync(d, False);
    shot = XGetImage(d, win, 0, 0, unsigned(win_w), unsigned(win_h), AllPlanes, ZPixmap);
    ASSERT_NE(shot, nullptr);
  }
  uint32_t pixel(int x, int y) { return uint32_t(XGetPixel(shot, x, y)) & 0xffffff; }

  // Pixels of the rectangle [x1, x2) x [y1, y2) for which pred holds.
  int count(int x1, int y1, int x2, int y2, const std::function<bool(uint32_t)>& pred) {
    int n = 0;
    for (int y = std::max(0, y1); y < std::min(win_h, y2); ++y)
      for (int x = std::max(0, x1); x < std::min(win_w, x2); ++x) n += pred(pixel(x, y));
    return n;
  }
  int count_colour(int x1, int y1, int x2, int y2, uint32_t colour) {
    return count(x1, y1, x2, y2, [colour](uint32_t p) { return p == colour; });
  }

  // Leftmost and rightmost column holding the colour, or -1 when none does.
  int first_column(int x1, int y1, int x2, int y2, uint32_t colour) {
    for (int x = x1; x < x2; ++x)
      if (count_colour(x, y1, x + 1, y2, colour)) return x;
    return -1;
  }
  int last_column(int x1, int y1, int x2, int y2, uint32_t colour) {
    for (int x = x2 - 1; x >= x1; --x)
      if (count_colour(x, y1, x + 1, y2, colour)) return x;
    return -1;
  }

 private:
  void drop_shot() {
    if (shot) XDestroyImage(shot);
    shot = nullptr;
  }
};
