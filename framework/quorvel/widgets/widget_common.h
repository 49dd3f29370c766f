// What the widgets share: the members they all begin with, theme colours, text padding, the
// rounded hit test.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>

#include "../caches.h"
#include "../contrast.h"
#include "../damage.h"
#include "../draw.h"
#include "../style.h"
#include "../themes.h"
#include "../xlib.h"

// The members every widget begins with, in this order. A plain base: no virtual functions, each
// widget has its own draw and input handlers. `window` is where draw() draws; draw(target) draws
// on any drawable, such as the frame's pixmap.
struct QvWidget {
  Display* display;
  int screen;
  Window window;
  GC gc;  // shared by all widgets: every primitive sets the values it relies on
  SStyle_Manager* styles;
  int x1, y1, x2, y2;  // both edges belong to the widget
  std::string class_name;
  std::string text;
  std::string style_name;
  bool visible = true;
  bool enabled = true;
  bool focused = false;

  QvWidget(Display* display, int screen, Window window, GC gc, SStyle_Manager* styles, int x, int y,
           int w, int h, const char* class_name, const char* text)
      : display(display),
        screen(screen),
        window(window),
        gc(gc),
        styles(styles),
        x1(x),
        y1(y),
        x2(x + w),
        y2(y + h),
        class_name(class_name),
        text(text) {}
};

// The signature of what every widget's drawing depends on: its place, its shared state and its
// style as resolved now. Each widget adds its own members.
inline QvSignature qv_widget_signature(const QvWidget& w) {
  QvSignature s;
  s.add(w.x1, w.y1, w.x2, w.y2, w.text, w.style_name, w.visible, w.enabled, w.focused);
  if (w.styles) s.add(w.styles->resolve(w.style_name));
  return s;
}

// A colour of the active theme, or the fallback when no theme is active.
inline Srgb qv_theme_color(Rgb8 QvTheme::*field, Srgb fallback) {
  const QvTheme* t = qv_theme_active_ref();
  if (!t) return fallback;
  const Rgb8 c = t->*field;
  return Srgb{c.r, c.g, c.b};
}

inline int qv_font_height(const SStyle& style) {
  return style.font ? style.font->ascent + style.font->descent : 0;
}

// Horizontal text padding of labels and button captions: it grows with the corner radius so
// text never runs into the rounded corners.
inline int qv_text_pad(const SStyle& style) {
  if (!xf::rounded_active()) return 2;
  const double base = xf::design_base(qv_font_height(style));
  return std::max(2, int(std::lround(base * xf::design_ref().inset_scale)));
}

// The pixel of a widget colour, from the colour cache on the style manager's display.
inline unsigned long qv_widget_pixel(const SStyle_Manager& styles, Srgb c) {
  return xf::alloc_color_cached(styles.display, styles.screen, c.r, c.g, c.b);
}

// Gives the style's text colour the given RGB.
inline void qv_set_text_color(SStyle& style, const SStyle_Manager& styles, Srgb c) {
  style.fg = qv_widget_pixel(styles, c);
  style.fg_rgb = c;
  style.has_rgb = true;
}

// Corner radius that a control of this size shows, for hit testing.
inline int qv_control_radius(int w, int h) {
  const Design& d = xf::design_ref();
  const double k = xf::is_large(w, h) ? d.card_radius_scale : d.control_radius_scale;
  const int r = int(std::lround(xf::design_base() * k));
  return std::max(0, std::min(r, std::min(w, h) / 2));
}

// True when (x, y) lies on the control; both edges belong to it and, with the rounded look,
// the corners beyond the arcs do not.
inline bool qv_control_hit(int x1, int y1, int x2, int y2, int x, int y) {
  if (x < x1 || x > x2 || y < y1 || y > y2) return false;
  const int r = qv_control_radius(x2 - x1, y2 - y1);
  if (!xf::rounded_active() || r <= 0) return true;
  const long dx = x - std::clamp(x, x1 + r, x2 - r);
  const long dy = y - std::clamp(y, y1 + r, y2 - r);
  return dx * dx + dy * dy <= long(r) * r;
}

// Division that rounds toward minus infinity, for baselines of boxes smaller than the font.
inline int qv_floor_div(int a, int b) {
  const int q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
