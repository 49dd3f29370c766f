// Graphics contexts as plain records of the X drawing state; drawing turns them into GDI objects.
#include "internal.h"

#include <algorithm>

GC XCreateGC(Display* display, Drawable, unsigned long valuemask, XGCValues* values) {
  Lock lock(xwin32::g_mu);
  xwin32::g_gcs.push_back(std::make_unique<_XGC>());
  GC gc = xwin32::g_gcs.back().get();
  if (values && valuemask) XChangeGC(display, gc, valuemask, values);
  return gc;
}

int XChangeGC(Display*, GC gc, unsigned long valuemask, XGCValues* values) {
  if (!gc || !values) return 0;
  Lock lock(xwin32::g_mu);
  if (valuemask & GCFunction) gc->function = values->function;
  if (valuemask & GCForeground) gc->foreground = values->foreground;
  if (valuemask & GCBackground) gc->background = values->background;
  if (valuemask & GCLineWidth) gc->line_width = values->line_width;
  if (valuemask & GCLineStyle) gc->line_style = values->line_style;
  if (valuemask & GCCapStyle) gc->cap_style = values->cap_style;
  if (valuemask & GCJoinStyle) gc->join_style = values->join_style;
  if (valuemask & GCFont) gc->font = values->font;
  if (valuemask & GCClipMask) {
    gc->clip_mask = values->clip_mask;
    gc->has_clip_rects = false;
  }
  if (valuemask & GCClipXOrigin) gc->clip_x_origin = values->clip_x_origin;
  if (valuemask & GCClipYOrigin) gc->clip_y_origin = values->clip_y_origin;
  if (valuemask & GCArcMode) gc->arc_mode = values->arc_mode;
  return 1;
}

int XFreeGC(Display*, GC gc) {
  Lock lock(xwin32::g_mu);
  auto found = std::find_if(xwin32::g_gcs.begin(), xwin32::g_gcs.end(),
                            [gc](auto& owned) { return owned.get() == gc; });
  if (found == xwin32::g_gcs.end()) return 0;
  if (xwin32::g_display && xwin32::g_display->default_gc == gc)
    xwin32::g_display->default_gc = nullptr;
  xwin32::g_gcs.erase(found);
  return 1;
}

int XSetForeground(Display*, GC gc, unsigned long foreground) {
  Lock lock(xwin32::g_mu);
  if (gc) gc->foreground = foreground;
  return 1;
}

int XSetBackground(Display*, GC gc, unsigned long background) {
  Lock lock(xwin32::g_mu);
  if (gc) gc->background = background;
  return 1;
}

int XSetFont(Display*, GC gc, Font font) {
  Lock lock(xwin32::g_mu);
  if (gc) gc->font = font;
  return 1;
}

int XSetFunction(Display*, GC gc, int function) {
  Lock lock(xwin32::g_mu);
  if (gc) gc->function = function;
  return 1;
}

int XSetLineAttributes(Display*, GC gc, unsigned int line_width, int line_style, int cap_style,
                       int join_style) {
  Lock lock(xwin32::g_mu);
  if (!gc) return 1;
  gc->line_width = int(line_width);
  gc->line_style = line_style;
  gc->cap_style = cap_style;
  gc->join_style = join_style;
  return 1;
}

int XSetClipMask(Display*, GC gc, Pixmap pixmap) {
  Lock lock(xwin32::g_mu);
  if (!gc) return 1;
  gc->clip_mask = pixmap;
  gc->has_clip_rects = false;
  return 1;
}

int XSetClipOrigin(Display*, GC gc, int clip_x_origin, int clip_y_origin) {
  Lock lock(xwin32::g_mu);
  if (!gc) return 1;
  gc->clip_x_origin = clip_x_origin;
  gc->clip_y_origin = clip_y_origin;
  return 1;
}

int XSetClipRectangles(Display*, GC gc, int clip_x_origin, int clip_y_origin,
                       XRectangle* rectangles, int n, int) {
  Lock lock(xwin32::g_mu);
  if (!gc) return 1;
  gc->clip_mask = 0;
  gc->clip_x_origin = clip_x_origin;
  gc->clip_y_origin = clip_y_origin;
  gc->clip_rects.assign(rectangles, rectangles + (rectangles && n > 0 ? n : 0));
  gc->has_clip_rects = true;
  return 1;
}
