// The frame: a full redraw draws off screen into one pixmap of the window's size, starting from
// the bare background, and reaches the window in one copy at its end (frame_begin ...
// frame_present). Exposes are answered from the same pixmap and the screenshot reads it, so what
// they show is a whole frame even when another window covered this one while it was drawn (the
// covered part of a window holds nothing that could be read back).
//
// The display lock is held from frame_begin to frame_present, so the background thread, which
// captures under that lock, never sees a frame half drawn.
#pragma once

#include <algorithm>

#include "options.h"
#include "xlib.h"

struct QvFrame {
  Display* display = nullptr;
  Window window = 0;
  Pixmap pixmap = 0;
  GC gc = nullptr;  // the frame's own, for the clear and the copies; widgets share another
  int width = 0;    // the window's size, asked once and then told by frame_resize
  int height = 0;
  int depth = 0;
  bool sized = false;
  bool complete = false;  // the pixmap holds a whole frame of the window's current size
  bool open = false;      // between frame_begin and frame_present
};

namespace xf {

inline QvFrame& frame_state() {
  static QvFrame frame;
  return frame;
}

namespace frame_detail {

inline void drop_pixmap(QvFrame& f) {
  if (f.pixmap) XFreePixmap(f.display, f.pixmap);
  f.pixmap = 0;
  f.complete = false;
}

// Points the frame at another window; what belonged to the old one goes.
inline void retarget(QvFrame& f, Display* display, Window window) {
  if (f.display == display && f.window == window) return;
  if (f.display == display) {
    drop_pixmap(f);
    if (f.gc) XFreeGC(display, f.gc);
  }
  f = QvFrame{};
  f.display = display;
  f.window = window;
}

}  // namespace frame_detail

// The window's new size, from its ConfigureNotify: the next frame_begin makes a pixmap of it.
inline void frame_resize(Display* display, Window window, int width, int height) {
  QvFrame& f = frame_state();
  if (f.display != display || f.window != window || width <= 0 || height <= 0) return;
  if (f.sized && f.width == width && f.height == height) return;
  XLockDisplay(display);
  frame_detail::drop_pixmap(f);
  f.width = width;
  f.height = height;
  XUnlockDisplay(display);
}

// Starts a frame: the pixmap, cleared to `background`, is the drawable to draw every widget on.
// Only when no pixmap can be had (the window is gone) is it the window itself. `opaque` is a
// rectangle the caller paints whole (a table's own background), which is not cleared first.
inline Drawable frame_begin(Display* display, Window window, unsigned long background,
                            XRectangle opaque = XRectangle{}) {
  XLockDisplay(display);
  QvFrame& f = frame_state();
  frame_detail::retarget(f, display, window);
  f.open = true;
  if (!f.sized) {
    Window root;
    int x, y;
    unsigned w, h, border, depth;
    if (!XGetGeometry(display, window, &root, &x, &y, &w, &h, &border, &depth)) return window;
    f.width = int(w);
    f.height = int(h);
    f.depth = int(depth);
    f.sized = true;
  }
  if (!f.gc) f.gc = XCreateGC(display, window, 0, nullptr);
  if (!f.pixmap) {
    f.pixmap =
        XCreatePixmap(display, window, unsigned(f.width), unsigned(f.height), unsigned(f.depth));
    f.complete = false;
  }
  if (!f.pixmap || !f.gc) return window;
  XSetForeground(display, f.gc, background);
  // The bands above, below, left and right of the opaque rectangle, clipped to the frame.
  const int ox1 = std::clamp(int(opaque.x), 0, f.width),
            oy1 = std::clamp(int(opaque.y), 0, f.height);
  const int ox2 = std::clamp(int(opaque.x) + int(opaque.width), ox1, f.width);
  const int oy2 = std::clamp(int(opaque.y) + int(opaque.height), oy1, f.height);
  XRectangle bands[4];
  int n = 0;
  auto band = [&](int x1, int y1, int x2, int y2) {
    if (x1 < x2 && y1 < y2)
      bands[n++] =
          XRectangle{short(x1), short(y1), (unsigned short)(x2 - x1), (unsigned short)(y2 - y1)};
  };
  if (ox1 == ox2 || oy1 == oy2) {
    band(0, 0, f.width, f.height);
  } else {
    band(0, 0, f.width, oy1);
    band(0, oy2, f.width, f.height);
    band(0, oy1, ox1, oy2);
    band(ox2, oy1, f.width, oy2);
  }
  if (n) XFillRectangles(display, f.pixmap, f.gc, bands, n);
  return f.pixmap;
}

// Ends the frame that frame_begin started: one copy to the window, one flush.
inline void frame_present(Display* display, Window window) {
  QvFrame& f = frame_state();
  if (f.open && f.display == display && f.window == window && f.pixmap) {
    XCopyArea(display, f.pixmap, window, f.gc, 0, 0, unsigned(f.width), unsigned(f.height), 0, 0);
    f.complete = true;
  }
  f.open = false;
  XFlush(display);
  XUnlockDisplay(display);
}

// The size of d when it is the frame's pixmap (always readable, so no server round trip or
// error trap is needed to read it back); false for any other drawable.
inline bool frame_pixmap_size(Drawable d, int& width, int& height) {
  const QvFrame& f = frame_state();
  if (!f.pixmap || d != f.pixmap) return false;
  width = f.width;
  height = f.height;
  return true;
}

// The pixmap holding the last whole frame of `window`, or 0; call it holding the display lock.
inline Pixmap frame_last_complete(Display* display, Window window, int& width, int& height) {
  const QvFrame& f = frame_state();
  if (f.display != display || f.window != window || !f.complete || f.open) return 0;
  width = f.width;
  height = f.height;
  return f.pixmap;
}

// Repaints an exposed rectangle from the last frame: the whole frame in retained mode, the
// rectangle in dirty mode. False when the caller must redraw (immediate mode, or no whole frame
// of the window's size yet).
inline bool retained_present(Display* display, Window window, int x, int y, int w, int h) {
  const int mode = render_mode_state();
  if (mode == kRenderImmediate) return false;
  int fw = 0, fh = 0;
  const Pixmap pixmap = frame_last_complete(display, window, fw, fh);
  if (!pixmap) return false;
  GC gc = frame_state().gc;
  if (mode == kRenderDirty && w > 0 && h > 0) {
    const int sx = std::max(x, 0), ex = std::min(x + w, fw);
    const int sy = std::max(y, 0), ey = std::min(y + h, fh);
    if (sx < ex && sy < ey)
      XCopyArea(display, pixmap, window, gc, sx, sy, unsigned(ex - sx), unsigned(ey - sy), sx, sy);
  } else {
    XCopyArea(display, pixmap, window, gc, 0, 0, unsigned(fw), unsigned(fh), 0, 0);
  }
  XFlush(display);
  return true;
}

}  // namespace xf
