// A mapped window on the test process's private X server, filled with one colour, to draw on
// and read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <quorvel/xlib.h>
#include <xvfb.h>

struct XCanvas {
  Display* d = test_display();
  Window win = 0;
  GC gc = nullptr;
  int w, h;

  XCanvas(int width, int height, uint32_t rgb, int x = 0, int y = 0) : w(width), h(height) {
    if (!d) return;
    const int screen = QVXDefaultScreen(d);
    win =
        XCreateSimpleWindow(d, QVXRootWindow(d, screen), x, y, unsigned(w), unsigned(h), 0, 0, rgb);
    gc = XCreateGC(d, win, 0, nullptr);
    XMapWindow(d, win);
    XSync(d, False);
    fill(rgb);
  }
  ~XCanvas() {
    if (!d) return;
    XFreeGC(d, gc);
    XDestroyWindow(d, win);
    XSync(d, False);
  }
  XCanvas(const XCanvas&) = delete;
  XCanvas& operator=(const XCanvas&) = delete;

  void fill(uint32_t rgb, int x = 0, int y = 0, int fw = -1, int fh = -1) {
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, win, gc, x, y, unsigned(fw < 0 ? w : fw), unsigned(fh < 0 ? h : fh));
    XSync(d, False);
  }
  // 0xRRGGBB of every pixel of a rectangle, row by row.
  std::vector<uint32_t> grab(int x, int y, int gw, int gh) {
    XSync(d, False);
    std::vector<uint32_t> out;
    XImage* img = XGetImage(d, win, x, y, unsigned(gw), unsigned(gh), AllPlanes, ZPixmap);
    if (!img) return out;
    for (int j = 0; j < gh; ++j)
      for (int i = 0; i < gw; ++i) out.push_back(uint32_t(XGetPixel(img, i, j)) & 0xFFFFFFu);
    XDestroyImage(img);
    return out;
  }
  uint32_t pixel(int x, int y) {
    std::vector<uint32_t> p = grab(x, y, 1, 1);
    return p.empty() ? 0xFFFFFFFFu : p[0];
  }
};

#define REQUIRE_DISPLAY()                                               \
  do {                                                                  \
    if (!test_display()) GTEST_FAIL() << "no private X server started"; \
  } while (0)

// Largest difference of one channel between two 0xRRGGBB pixels.
inline int channel_distance(uint32_t a, uint32_t b) {
  int worst = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const int d = int((a >> shift) & 255) - int((b >> shift) & 255);
    worst = d < 0 ? (-d > worst ? -d : worst) : (d > worst ? d : worst);
  }
  return worst;
}
