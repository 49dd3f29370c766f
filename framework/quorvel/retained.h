// The frame: a redraw draws off screen into one pixmap of the window's size and reaches the
// window in one copy at its end (frame_begin ... frame_present). A whole frame starts from the
// bare background; a partial one redraws only its damage over the last frame (clearing it,
// clipping the widgets' drawing to it) and copies only that. Exposes are answered from the same
// pixmap and the screenshot reads it, so what they show is a whole frame even when another window
// covered this one while it was drawn (the covered part of a window holds nothing that could be
// read back).
//
// The display lock is held from frame_begin to frame_present, so the background thread, which
// captures under that lock, never sees a frame half drawn.
#pragma once

#include <algorithm>
#include <vector>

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
  bool complete = false;      // the pixmap holds a whole frame of the window's current size
  bool open = false;          // between frame_begin and frame_present
  bool reusable = false;      // the next frame may be drawn over this one (see frame_invalidate)
  bool last_partial = false;  // the last frame presented redrew only its damage
  // A partial frame: only `damage` is redrawn and presented; `clipped` is the GC whose drawing
  // is held to it until frame_present.
  bool partial = false;
  std::vector<XRectangle> damage;
  GC clipped = nullptr;
  XftDraw* text_draw = nullptr;  // text on the pixmap, made at the first face drawn there
  bool text_clip_stale = true;   // text_draw's clip is not yet the damage of this frame
  Picture picture = 0;           // the pixmap for compositing, made at the first card
  bool picture_clip_stale = true;
};

namespace xf {

inline QvFrame& frame_state() {
  static QvFrame frame;
  return frame;
}

namespace frame_detail {

inline void drop_pixmap(QvFrame& f) {
  if (f.text_draw) XftDrawDestroy(f.text_draw);
  f.text_draw = nullptr;
  if (f.picture) XRenderFreePicture(f.display, f.picture);
  f.picture = 0;
  if (f.pixmap) XFreePixmap(f.display, f.pixmap);
  f.pixmap = 0;
  f.complete = false;
  f.reusable = false;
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
//
// Given `damage` and the GC the widgets draw with, the frame is partial when the pixmap holds the
// last whole frame of this size: only the damage is cleared, `draw_gc` is clipped to it and only
// it is presented. Otherwise the frame is whole (see frame_is_partial).
inline Drawable frame_begin(Display* display, Window window, unsigned long background,
                            XRectangle opaque = XRectangle{},
                            const std::vector<XRectangle>* damage = nullptr, GC draw_gc = nullptr) {
  XLockDisplay(display);
  QvFrame& f = frame_state();
  frame_detail::retarget(f, display, window);
  f.open = true;
  f.partial = false;
  f.damage.clear();
  f.clipped = nullptr;
  f.text_clip_stale = f.picture_clip_stale = true;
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
  if (damage && draw_gc && f.complete && f.reusable) {
    f.partial = true;
    f.damage = *damage;
    if (!f.damage.empty())
      XFillRectangles(display, f.pixmap, f.gc, f.damage.data(), int(f.damage.size()));
    // No rectangles at all clip everything away.
    XSetClipRectangles(display, draw_gc, 0, 0, f.damage.data(), int(f.damage.size()), Unsorted);
    f.clipped = draw_gc;
    return f.pixmap;
  }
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

// Ends the frame that frame_begin started: one copy to the window (of the damage only, in a
// partial frame), one flush.
inline void frame_present(Display* display, Window window) {
  QvFrame& f = frame_state();
  if (f.clipped) XSetClipMask(display, f.clipped, None);
  if (f.open && f.display == display && f.window == window && f.pixmap &&
      (!f.partial || !f.damage.empty())) {
    if (f.partial)
      XSetClipRectangles(display, f.gc, 0, 0, f.damage.data(), int(f.damage.size()), Unsorted);
    XCopyArea(display, f.pixmap, window, f.gc, 0, 0, unsigned(f.width), unsigned(f.height), 0, 0);
    if (f.partial) XSetClipMask(display, f.gc, None);
    f.complete = true;
    f.reusable = true;
  }
  if (f.open && f.display == display && f.window == window) f.last_partial = f.partial;
  f.open = false;
  f.partial = false;
  f.damage.clear();
  f.clipped = nullptr;
  f.text_clip_stale = f.picture_clip_stale = true;
  XFlush(display);
  XUnlockDisplay(display);
}

// The XftDraw for text on `d` when d is the frame's pixmap, clipped as the widgets' GC is; null
// for any other drawable.
inline XftDraw* frame_text_draw(Display* display, Drawable d) {
  QvFrame& f = frame_state();
  if (f.display != display || !f.pixmap || d != f.pixmap) return nullptr;
  if (!f.text_draw) {
    const int screen = QVXDefaultScreen(display);
    f.text_draw = XftDrawCreate(display, d, QVXDefaultVisual(display, screen),
                                QVXDefaultColormap(display, screen));
    f.text_clip_stale = true;
  }
  if (f.text_draw && f.text_clip_stale) {
    if (f.open && f.partial)
      XftDrawSetClipRectangles(f.text_draw, 0, 0, f.damage.data(), int(f.damage.size()));
    else
      XftDrawSetClip(f.text_draw, nullptr);
    f.text_clip_stale = false;
  }
  return f.text_draw;
}

// The picture of `d` when d is the frame's pixmap, clipped to the damage of a partial frame;
// 0 for any other drawable (or a server without RENDER).
inline Picture frame_picture(Display* display, Drawable d) {
  QvFrame& f = frame_state();
  if (f.display != display || !f.pixmap || d != f.pixmap) return 0;
  if (!f.picture) {
    XRenderPictFormat* format =
        XRenderFindVisualFormat(display, QVXDefaultVisual(display, QVXDefaultScreen(display)));
    if (!format) return 0;
    f.picture = XRenderCreatePicture(display, d, format, 0, nullptr);
    f.picture_clip_stale = true;
  }
  if (f.picture && f.picture_clip_stale) {
    if (f.open && f.partial) {
      XRenderSetPictureClipRectangles(display, f.picture, 0, 0, f.damage.data(),
                                      int(f.damage.size()));
    } else {
      XRenderPictureAttributes none{};
      none.clip_mask = None;
      XRenderChangePicture(display, f.picture, CPClipMask, &none);
    }
    f.picture_clip_stale = false;
  }
  return f.picture;
}

// Whether the frame being drawn is partial: only its damage is redrawn.
inline bool frame_is_partial() {
  const QvFrame& f = frame_state();
  return f.open && f.partial;
}

// Whether drawing on `d` inside the rectangle from (x1, y1) to (x2, y2), both edges included, can
// change what the frame shows: always, except on the pixmap of a partial frame whose damage it
// misses (the clip would drop every pixel of it).
inline bool frame_touches(Drawable d, int x1, int y1, int x2, int y2) {
  const QvFrame& f = frame_state();
  if (!f.open || !f.partial || d != f.pixmap) return true;
  for (const XRectangle& r : f.damage)
    if (x1 < r.x + int(r.width) && r.x <= x2 && y1 < r.y + int(r.height) && r.y <= y2) return true;
  return false;
}

// In a partial frame on `d`, narrows the rectangle from (x1, y1) to (x2, y2), both edges included,
// to the bounds of the damage inside it (empty: x2 < x1) and returns true; false otherwise.
inline bool frame_damage_bounds(Drawable d, int& x1, int& y1, int& x2, int& y2) {
  const QvFrame& f = frame_state();
  if (!f.open || !f.partial || d != f.pixmap) return false;
  int bx1 = x2 + 1, by1 = y2 + 1, bx2 = x1 - 1, by2 = y1 - 1;
  for (const XRectangle& r : f.damage) {
    const int rx1 = std::max(x1, int(r.x)), ry1 = std::max(y1, int(r.y));
    const int rx2 = std::min(x2, r.x + int(r.width) - 1),
              ry2 = std::min(y2, r.y + int(r.height) - 1);
    if (rx1 > rx2 || ry1 > ry2) continue;
    bx1 = std::min(bx1, rx1);
    by1 = std::min(by1, ry1);
    bx2 = std::max(bx2, rx2);
    by2 = std::max(by2, ry2);
  }
  x1 = bx1;
  y1 = by1;
  x2 = bx2;
  y2 = by2;
  return true;
}

// The next frame of the window is drawn whole (what the pixmap holds can no longer be built on).
inline void frame_invalidate() { frame_state().reusable = false; }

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
