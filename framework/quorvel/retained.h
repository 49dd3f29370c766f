// Retained presentation: each full redraw is copied into a back buffer, and expose events are
// answered from it with one copy instead of redrawing every widget.
#pragma once

#include <algorithm>

#include "options.h"
#include "xlib.h"

struct RetainedScene {
  Pixmap back = 0;
  int width = 0;
  int height = 0;
  bool valid = false;
  bool presenter_used = false;
  Window window = 0;
};

namespace xf {

inline RetainedScene& retained_scene() {
  static RetainedScene scene;
  return scene;
}

// Called at the end of every full redraw, after all widgets are drawn.
inline void retained_capture(Display* display, Window window) {
  RetainedScene& scene = retained_scene();
  // Until an expose has asked for presentation, capturing would only cost a copy.
  if (render_mode_state() == kRenderImmediate || !scene.presenter_used) return;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable) return;
  if (window != scene.window) {
    scene.valid = false;
    scene.window = window;
  }
  const int width = attrs.width, height = attrs.height, depth = attrs.depth;
  if (!scene.back || scene.width != width || scene.height != height) {
    if (scene.back) XFreePixmap(display, scene.back);
    scene.width = width;
    scene.height = height;
    scene.back = XCreatePixmap(display, window, unsigned(width), unsigned(height), unsigned(depth));
    scene.valid = false;
  }
  const int screen = QVXDefaultScreen(display);
  XCopyArea(display, window, scene.back, QVXDefaultGC(display, screen), 0, 0, unsigned(scene.width),
            unsigned(scene.height), 0, 0);
  scene.valid = true;
}

// Repaints an exposed rectangle from the back buffer; false when the caller must redraw.
inline bool retained_present(Display* display, Window window, int x, int y, int w, int h) {
  RetainedScene& scene = retained_scene();
  scene.presenter_used = true;
  const int mode = render_mode_state();
  if (mode == kRenderImmediate) return false;
  if (!scene.valid || !scene.back || window != scene.window) return false;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs)) return false;
  if (attrs.width != scene.width || attrs.height != scene.height) {
    scene.valid = false;
    return false;
  }
  GC gc = QVXDefaultGC(display, QVXDefaultScreen(display));
  if (mode == kRenderDirty && w > 0 && h > 0) {
    const int sx = std::max(x, 0), ex = std::min(x + w, scene.width);
    const int sy = std::max(y, 0), ey = std::min(y + h, scene.height);
    if (sx < ex && sy < ey)
      XCopyArea(display, scene.back, window, gc, sx, sy, unsigned(ex - sx), unsigned(ey - sy), sx,
                sy);
  } else {
    XCopyArea(display, scene.back, window, gc, 0, 0, unsigned(scene.width), unsigned(scene.height),
              0, 0);
  }
  XFlush(display);
  return true;
}

}  // namespace xf
