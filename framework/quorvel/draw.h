// Rounded and polished primitives: a card when the design is on and the style has RGB values,
// otherwise flat Xlib fills, lines and arcs with the style's own corner radius.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "caches.h"
#include "cards.h"
#include "pen.h"
#include "style.h"
#include "text.h"
#include "themes.h"
#include "xlib.h"

// Whether the last fill_rounded_rect drew a card, and on which rectangle.
struct RoundedFill {
  bool active = false;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

namespace xf {

inline RoundedFill& rounded_fill_rect() {
  static RoundedFill fill;
  return fill;
}

// Read at every call, so the look can be switched off without restarting.
inline bool rounded_active() { return design_ref().enabled && !qv_rounded_disabled_by_env(); }

// The size that corner radii, insets and text padding scale from: the design's radius base, or
// the font's height when that is larger, at most 40; all grown by the scale factor.
inline int design_base(int font_height = 0) {
  return std::min(scaled(40), std::max(scaled(design_ref().radius_base), font_height));
}

// A face this large (a panel, a wide header) takes the card radius instead of the control one.
inline bool is_large(int w, int h) { return h >= 90 || w >= 300; }

namespace draw_detail {

enum class RadiusScale { kBySize, kControl };

inline int card_radius(const SStyle& style, int w, int h, RadiusScale scale) {
  const Design& d = design_ref();
  const int base = design_base(style.font ? style.font->ascent + style.font->descent : 0);
  const bool large = scale == RadiusScale::kBySize && is_large(w, h);
  const double factor = large ? d.card_radius_scale : d.control_radius_scale;
  const int radius = int(std::lround(base * factor));
  return std::max(std::min(radius, std::min(w, h) / 2), 0);
}

inline Srgb lighten(Srgb c, double k) {
  auto up = [k](int v) { return int(std::lround(v + (255 - v) * k)); };
  return Srgb{up(c.r), up(c.g), up(c.b)};
}

inline Srgb darken(Srgb c, double k) {
  auto down = [k](int v) { return int(std::lround(v - v * k)); };
  return Srgb{down(c.r), down(c.g), down(c.b)};
}

inline bool card_face(Display* display, Drawable d, GC gc, const SStyle& style, int x1, int y1,
                      int x2, int y2, RadiusScale scale, double alpha) {
  const Design& design = design_ref();
  const int radius = card_radius(style, x2 - x1, y2 - y1, scale);
  return draw_card(display, d, gc, x1, y1, x2, y2, radius, lighten(style.bg_rgb, design.lighten),
                   darken(style.bg_rgb, design.darken), style.border_rgb, alpha, nullptr);
}

// Quarter circles at the four corners; angles in 1/64 degree, counter-clockwise from 3 o'clock.
template <typename ArcFn>
void corner_arcs(int x1, int y1, int x2, int y2, int r, ArcFn arc) {
  arc(x1, y1, 5760);
  arc(x2 - 2 * r, y1, 0);
  arc(x2 - 2 * r, y2 - 2 * r, 17280);
  arc(x1, y2 - 2 * r, 11520);
}

inline void flat_fill(Display* display, Drawable d, GC gc, const SStyle& style, int x1, int y1,
                      int x2, int y2) {
  const int r = style.radius, w = x2 - x1, h = y2 - y1;
  set_brush(display, gc, style.bg);
  if (r > 0 && 2 * r < std::min(w, h)) {
    XFillRectangle(display, d, gc, x1 + r, y1, unsigned(w - 2 * r), unsigned(h));
    XFillRectangle(display, d, gc, x1, y1 + r, unsigned(w), unsigned(h - 2 * r));
    corner_arcs(x1, y1, x2, y2, r, [&](int x, int y, int angle) {
      XFillArc(display, d, gc, x, y, unsigned(2 * r), unsigned(2 * r), angle, 5760);
    });
  } else {
    XFillRectangle(display, d, gc, x1, y1, unsigned(std::max(w, 0)), unsigned(std::max(h, 0)));
  }
}

inline void outline(Display* display, Drawable d, GC gc, const SStyle& style, int x1, int y1,
                    int x2, int y2) {
  RoundedFill& fill = rounded_fill_rect();
  const bool after_card =
      fill.active && fill.x1 == x1 && fill.y1 == y1 && fill.x2 == x2 && fill.y2 == y2;
  fill.active = false;
  // The card already carries a one-pixel border.
  if (after_card && (style.border_width == 0 || style.border_width == 1)) return;
  set_pen(display, gc, style.border, style.border_width);
  const int r = style.radius;
  if (r <= 0) {
    XDrawRectangle(display, d, gc, x1, y1, unsigned(std::max(x2 - x1, 0)),
                   unsigned(std::max(y2 - y1, 0)));
    return;
  }
  XDrawLine(display, d, gc, x1 + r, y1, x2 - r, y1);
  XDrawLine(display, d, gc, x2, y1 + r, x2, y2 - r);
  XDrawLine(display, d, gc, x1, y1 + r, x1, y2 - r);
  XDrawLine(display, d, gc, x1 + r, y2, x2 - r, y2);
  corner_arcs(x1, y1, x2, y2, r, [&](int x, int y, int angle) {
    XDrawArc(display, d, gc, x, y, unsigned(2 * r), unsigned(2 * r), angle, 5760);
  });
}

}  // namespace draw_detail

inline void fill_rounded_rect(Display* display, Drawable d, GC gc, const SStyle& style, int x1,
                              int y1, int x2, int y2) {
  RoundedFill& fill = rounded_fill_rect();
  fill = RoundedFill{false, x1, y1, x2, y2};
  // Half the shadow: a plain face sits closer to its background than a panel.
  if (rounded_active() && style.has_rgb &&
      draw_detail::card_face(display, d, gc, style, x1, y1, x2, y2,
                             draw_detail::RadiusScale::kBySize, 0.5)) {
    fill.active = true;
    return;
  }
  draw_detail::flat_fill(display, d, gc, style, x1, y1, x2, y2);
}

inline void draw_rounded_outline(Display* display, Drawable d, GC gc, const SStyle& style, int x1,
                                 int y1, int x2, int y2) {
  draw_detail::outline(display, d, gc, style, x1, y1, x2, y2);
}

namespace draw_detail {

// A panel face (sized by its rectangle) or a control face (always the control radius).
inline void polished(Display* display, Drawable d, GC gc, const SStyle& style, int x1, int y1,
                     int x2, int y2, RadiusScale scale) {
  if (rounded_active() && style.has_rgb &&
      card_face(display, d, gc, style, x1, y1, x2, y2, scale, 1.0))
    return;
  fill_rounded_rect(display, d, gc, style, x1, y1, x2, y2);
  outline(display, d, gc, style, x1, y1, x2, y2);
}

}  // namespace draw_detail

inline void draw_polished(Display* display, Drawable d, GC gc, const SStyle& style, int x1, int y1,
                          int x2, int y2) {
  draw_detail::polished(display, d, gc, style, x1, y1, x2, y2, draw_detail::RadiusScale::kBySize);
}

inline void draw_polished_control(Display* display, Drawable d, GC gc, const SStyle& style, int x1,
                                  int y1, int x2, int y2) {
  draw_detail::polished(display, d, gc, style, x1, y1, x2, y2, draw_detail::RadiusScale::kControl);
}

// Darkens a rectangle of the frame by `amount` of black over it (the window behind a dialog);
// nothing on another drawable, or on a server without RENDER.
inline void shade(Display* display, Drawable d, int x, int y, int w, int h, double amount) {
  const Picture picture = frame_picture(display, d);
  if (!picture || w <= 0 || h <= 0) return;
  const XRenderColor black{0, 0, 0,
                           (unsigned short)std::lround(std::clamp(amount, 0.0, 1.0) * 65535)};
  XRenderFillRectangle(display, PictOpOver, picture, &black, x, y, unsigned(w), unsigned(h));
}

// Shortens text a character at a time, with "..." when that fits, so that it is at most
// max_width wide.
inline std::string fit_text(const SStyle& style, const std::string& text, int max_width) {
  if (max_width <= 0) return std::string();
  auto width = [&style](const std::string& s) { return text_width_cached(style.font, s); };
  if (width(text) <= max_width) return text;
  const std::string ellipsis = "...";
  std::string kept = text;
  if (width(ellipsis) <= max_width) {
    while (!kept.empty() && width(kept + ellipsis) > max_width) utf8_pop_back(kept);
    return kept + ellipsis;
  }
  while (!kept.empty() && width(kept) > max_width) utf8_pop_back(kept);
  return kept;
}

}  // namespace xf
