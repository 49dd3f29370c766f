// GtkButton: a polished push button, activated by a left click or, once focused, Return or space.
#pragma once

#include <functional>
#include <string>

#include "../xlib.h"
#include "widget_common.h"

class GtkButton : public QvWidget {
 public:
  bool pressed = false;
  bool inner_frame = false;
  Srgb disabled_color{140, 140, 140};
  Srgb focus_color = qv_theme_color(&QvTheme::accent, Srgb{60, 120, 200});
  std::function<void()> on_click;

  GtkButton(Display* display, int screen, Window window, GC gc, SStyle_Manager* styles, int x,
            int y, int w, int h)
      : QvWidget(display, screen, window, gc, styles, x, y, w, h, "GtkButton", "Button") {}

  bool hit(int x, int y) const { return qv_control_hit(x1, y1, x2, y2, x, y); }

  bool on_button_press(int x, int y, unsigned button) {
    if (!visible || !hit(x, y) || !enabled || button != 1) return false;
    focused = true;
    pressed = true;
    return true;
  }

  // A press dragged off the button and released there cancels the click.
  bool on_button_release(int x, int y, unsigned button) {
    if (!pressed || button != 1) return false;
    pressed = false;
    if (visible && hit(x, y)) activate();
    return true;
  }

  bool on_key(KeySym keysym, const char* /*text*/) {
    if (!focused || !enabled) return false;
    if (keysym != XK_Return && keysym != XK_space) return false;
    activate();
    return true;
  }

  void activate() {
    if (on_click) on_click();
  }

  void report_parts(QvDamage& damage) const {
    const uint64_t s =
        qv_widget_signature(*this).add(pressed, inner_frame, disabled_color, focus_color).value;
    damage.report(qv_part_key(this), s, qv_part_rect(x1, y1, x2, y2, xf::drawing_margin()));
  }

  void draw() { draw(window); }

  void draw(Drawable target) {
    if (!visible) return;
    SStyle style = styles->resolve(style_name);
    if (!enabled) qv_set_text_color(style, *styles, disabled_color);
    if (pressed) {
      std::swap(style.bg, style.bg_alt);
      style.bg_rgb = style.bg_alt_rgb;
    }
    xf::draw_polished_control(display, target, gc, style, x1, y1, x2, y2);
    const int w = x2 - x1, h = y2 - y1;
    if (inner_frame) {
      xf::set_pen(display, gc, style.border);
      XDrawRectangle(display, target, gc, x1 + 1, y1 + 1, w > 2 ? unsigned(w - 2) : 0,
                     h > 2 ? unsigned(h - 2) : 0);
    }
    if (style.font && !text.empty()) draw_caption(target, style, w, h);
    if (focused) {  // a ring inside the face, 3:1 against it
      const Srgb ring = xf::with_contrast(focus_color, style.bg_rgb, xf::kPartContrast);
      xf::set_pen(display, gc, qv_widget_pixel(*styles, ring));
      const int inset = xf::scaled(3);
      for (int i = 0; i < xf::scaled_line(1); ++i)
        XDrawRectangle(display, target, gc, x1 + inset + i, y1 + inset + i,
                       unsigned(std::max(0, w - 2 * (inset + i))),
                       unsigned(std::max(0, h - 2 * (inset + i))));
    }
  }

 private:
  // Centred, but kept pad away from both edges whenever the width leaves room for that.
  void draw_caption(Drawable target, const SStyle& style, int w, int h) {
    const int pad = qv_text_pad(style);
    const std::string shown = xf::fit_text(style, text, w - 2 * pad);
    if (shown.empty()) return;
    const int tw = xf::text_width_cached(style.font, shown);
    int x = x1 + pad;
    if (tw <= w) x = (w - tw) / 2 < pad ? x1 + pad : x1 + (w - tw) / 2;
    if (x2 - pad - tw >= x1 + pad) x = std::min(x, x2 - pad - tw);
    const int baseline = y1 + qv_floor_div(h + style.font->ascent - style.font->descent, 2);
    xf::draw_text(display, target, gc, style.font, style.fg, x, baseline, shown);
  }
};
