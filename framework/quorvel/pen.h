// The GC values a drawing primitive relies on, set by the primitive itself in one request: all
// widgets share one GC, so whatever the last one left there (a 2-pixel line, a font) must not
// reach the next.
#pragma once

#include "xlib.h"

namespace xf {

// A solid pen of one colour; line width 0 is X's one-pixel thin line.
inline void set_pen(Display* display, GC gc, unsigned long pixel, int line_width = 0) {
  XGCValues values;
  values.foreground = pixel;
  values.line_width = line_width;
  values.line_style = LineSolid;
  values.fill_style = FillSolid;
  XChangeGC(display, gc, GCForeground | GCLineWidth | GCLineStyle | GCFillStyle, &values);
}

// A solid fill of one colour, for rectangles, arcs and text.
inline void set_brush(Display* display, GC gc, unsigned long pixel) {
  XGCValues values;
  values.foreground = pixel;
  values.fill_style = FillSolid;
  XChangeGC(display, gc, GCForeground | GCFillStyle, &values);
}

}  // namespace xf
