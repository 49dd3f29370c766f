// GtkEntry: a single-line text field with caret, mouse selection, scrolling and input rules.
// Text is a byte string and every position counts bytes.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>

#include "../xlib.h"
#include "widget_common.h"

class GtkEntry : public QvWidget {
 public:
  std::string placeholder = "Type here...";
  int cursor = int(text.size());
  int anchor = int(text.size());
  int scroll_x = 0;
  int max_length = 0;
  bool editable = true;
  bool password = false;
  bool show_password = false;
  int align = 0;
  int char_case = 0;
  bool digits_only = false;
  bool hide_selection = false;
  bool select_on_click = false;
  bool dragging = false;
  bool caret_visible = true;
  Srgb bg_color = qv_theme_color(&QvTheme::bg, Srgb{255, 255, 255});
  Srgb disabled_bg_color = qv_theme_color(&QvTheme::surface, Srgb{235, 235, 235});
  Srgb focus_color = qv_theme_color(&QvTheme::accent, Srgb{60, 120, 200});
  Srgb selection_color = qv_theme_color(&QvTheme::selection, Srgb{180, 205, 245});
  Srgb placeholder_color = qv_theme_color(&QvTheme::muted, Srgb{150, 150, 150});
  Srgb disabled_text_color = qv_theme_color(&QvTheme::muted, Srgb{140, 140, 140});
  Srgb caret_color = qv_theme_color(&QvTheme::fg, Srgb{20, 20, 20});
  std::function<void()> on_change;
  std::function<void()> on_enter;

  GtkEntry(Display* display, int screen, Window window, GC gc, SStyle_Manager* styles, int x, int y,
           int w, int h)
      : QvWidget(display, screen, window, gc, styles, x, y, w, h, "GtkEntry", "Sample text") {}

  int size() const { return int(text.size()); }
  int selection_start() const { return std::min(anchor, cursor); }
  int selection_end() const { return std::max(anchor, cursor); }
  bool has_selection() const { return anchor != cursor; }

  // Digits-only filtering and case forcing for one byte; false when the byte is rejected.
  bool apply_input_rules(char& c) const {
    if (digits_only && (c < '0' || c > '9')) return false;
    if (char_case == 1 && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (char_case == 2 && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return true;
  }

  void set_text(std::string s) {
    std::string filtered;
    for (char c : s)
      if (apply_input_rules(c)) filtered += c;
    if (max_length > 0 && int(filtered.size()) > max_length) filtered.resize(max_length);
    text = std::move(filtered);
    cursor = anchor = size();
    scroll_x = 0;
    ensure_cursor_visible();
  }

  int inset() const {
    if (!xf::rounded_active()) return xf::scaled(8);
    return int(std::lround(xf::design_base() * xf::design_ref().inset_scale));
  }

  int char_x(int i) const {
    if (i <= 0) return 0;
    const SStyle style = styles->resolve(style_name);
    return xf::text_width_cached(style.font, text.substr(0, std::min(i, size())));
  }

  // Window x of text position 0 before scrolling; alignment applies only while the text fits.
  int text_origin() const {
    int tx = x1 + inset();
    if (align > 0 && !text.empty()) {
      const int extra = (x2 - x1) - 2 * inset() - char_x(size());
      if (extra > 0) tx += align == 1 ? extra / 2 : extra;
    }
    return tx;
  }

  // Ties keep the lower position, so a press exactly between two glyphs lands on the left one.
  int nearest_position(int x) const {
    const int p = x - text_origin() + scroll_x;
    int best = 0, best_distance = std::abs(p);
    for (int i = 1; i <= size(); ++i) {
      const int distance = std::abs(char_x(i) - p);
      if (distance < best_distance) {
        best = i;
        best_distance = distance;
      }
    }
    return best;
  }

  void ensure_cursor_visible() {
    const int xc = char_x(cursor);
    const int avail = (x2 - x1) - 2 * inset();
    if (xc - scroll_x > avail) scroll_x = xc - avail;
    if (xc < scroll_x) scroll_x = xc;
    if (scroll_x < 0) scroll_x = 0;
  }

  bool on_button_press(int x, int y, unsigned button) {
    if (!visible || !qv_control_hit(x1, y1, x2, y2, x, y)) return false;
    if (!enabled || button != 1) return false;
    focused = true;
    caret_visible = true;
    if (select_on_click) {
      anchor = 0;
      cursor = size();
    } else {
      cursor = anchor = nearest_position(x);
    }
    dragging = true;
    ensure_cursor_visible();
    return true;
  }

  bool on_motion(int x, int /*y*/) {
    if (!dragging) return false;
    cursor = nearest_position(x);
    ensure_cursor_visible();
    return true;
  }

  bool on_button_release(int /*x*/, int /*y*/, unsigned button) {
    if (button != 1 || !dragging) return false;
    dragging = false;
    return true;
  }

  bool on_key(KeySym keysym, const char* typed) {
    if (!focused || !enabled) return false;
    caret_visible = true;
    if (keysym == XK_Return || keysym == XK_KP_Enter) {
      if (on_enter) on_enter();
      return true;
    }
    if (move_cursor(keysym)) {
      anchor = cursor;
      ensure_cursor_visible();
      return true;
    }
    if (!editable) return false;
    if (keysym == XK_BackSpace || keysym == XK_Delete) {
      if (has_selection()) {
        delete_selection();
      } else if (keysym == XK_BackSpace && cursor > 0) {
        text.erase(--cursor, 1);
        anchor = cursor;
      } else if (keysym == XK_Delete && cursor < size()) {
        text.erase(cursor, 1);
        anchor = cursor;
      } else {
        return true;  // nothing to delete at this end
      }
    } else if (!type_text(typed)) {
      return false;
    }
    ensure_cursor_visible();
    if (on_change) on_change();
    return true;
  }

  // One part: the box, widened to the text and the selection where they run past its edges.
  void report_parts(QvDamage& damage) const {
    QvSignature s = qv_widget_signature(*this);
    s.add(placeholder, cursor, anchor, scroll_x, password, show_password, align, hide_selection);
    s.add(caret_visible, xf::rounded_active(), bg_color, disabled_bg_color, focus_color);
    s.add(selection_color, placeholder_color, disabled_text_color, caret_color);
    int left = x1, right = x2;
    if (styles) {
      const SStyle style = styles->resolve(style_name);
      const int start = text_origin() - scroll_x;
      const int widest = style.font ? style.font->max_bounds.width : 0;
      left = std::min(left, start);
      right = std::max(right, start + char_x(size()) + widest);
    }
    damage.report(qv_part_key(this), s.value,
                  qv_part_rect(left, y1, right, y2, xf::drawing_margin()));
  }

  void draw() { draw(window); }

  void draw(Drawable target) {
    if (!visible) return;
    const SStyle style = styles->resolve(style_name);
    SStyle face = style;
    set_bg(face, enabled ? bg_color : disabled_bg_color);
    xf::fill_rounded_rect(display, target, gc, face, x1, y1, x2, y2);
    if (focused) {
      SStyle outline = style;
      outline.border = pixel(focus_color);
      outline.border_rgb = focus_color;
      outline.has_rgb = true;
      outline.border_width = 2;
      xf::draw_rounded_outline(display, target, gc, outline, x1, y1, x2, y2);
    } else {
      xf::draw_rounded_outline(display, target, gc, style, x1, y1, x2, y2);
    }
    const int tx = text_origin();
    if (has_selection() && (focused || !hide_selection)) {
      const int sx = tx + char_x(selection_start()) - scroll_x;
      const int ex = tx + char_x(selection_end()) - scroll_x;
      xf::set_brush(display, gc, pixel(selection_color));
      XFillRectangle(display, target, gc, sx, y1 + 4, unsigned(std::max(0, ex - sx)),
                     unsigned(std::max(0, y2 - y1 - 8)));
    }
    if (style.font) {
      const int baseline = y1 + ((y2 - y1) + style.font->ascent - style.font->descent) / 2;
      if (!text.empty())
        draw_glyphs(target, style, enabled ? style.fg : pixel(disabled_text_color), tx, baseline);
      else if (!placeholder.empty())
        xf::draw_text(display, target, gc, style.font, pixel(placeholder_color), tx, baseline,
                      placeholder);
    }
    if (focused && enabled && caret_visible) {
      const int cx = tx + char_x(cursor) - scroll_x;
      xf::set_pen(display, gc, pixel(caret_color));
      XDrawLine(display, target, gc, cx, y1 + 5, cx, y2 - 5);
    }
  }

 private:
  bool move_cursor(KeySym keysym) {
    switch (keysym) {
      case XK_Left:
        cursor = has_selection() ? selection_start() : std::max(0, cursor - 1);
        return true;
      case XK_Right:
        cursor = has_selection() ? selection_end() : std::min(size(), cursor + 1);
        return true;
      case XK_Home:
        cursor = 0;
        return true;
      case XK_End:
        cursor = size();
        return true;
      default:
        return false;
    }
  }

  void delete_selection() {
    const int start = selection_start();
    text.erase(start, selection_end() - start);
    cursor = anchor = start;
  }

  // False when the key typed nothing printable, so the key is left to other widgets.
  bool type_text(const char* typed) {
    if (!typed || !is_printable(typed[0])) return false;
    if (has_selection()) delete_selection();
    for (const char* p = typed; *p; ++p) {
      char c = *p;
      if (!is_printable(c) || !apply_input_rules(c)) continue;
      if (max_length > 0 && size() >= max_length) break;
      text.insert(text.begin() + cursor, c);
      ++cursor;
    }
    anchor = cursor;
    return true;
  }

  static bool is_printable(char c) { return c >= 0x20 && c <= 0x7e; }

  unsigned long pixel(Srgb c) const { return qv_widget_pixel(*styles, c); }

  void set_bg(SStyle& style, Srgb c) const {
    style.bg = pixel(c);
    style.bg_rgb = c;
    style.has_rgb = true;
  }

  // One character at a time (all the bytes of a UTF-8 one together), each where char_x puts it.
  void draw_glyphs(Drawable target, const SStyle& style, unsigned long ink, int tx, int baseline) {
    const bool masked = password && !show_password;
    for (int i = 0; i < size();) {
      int next = i + 1;
      while (next < size() && xf::is_utf8_continuation(static_cast<unsigned char>(text[next])))
        ++next;
      const int cx = tx + char_x(i) - scroll_x;
      const int cell = char_x(next) - char_x(i);
      if (cx + cell > x1 + 3 && cx < x2 - 3)
        xf::draw_text(display, target, gc, style.font, ink, cx, baseline,
                      masked ? std::string("*") : text.substr(i, next - i));
      i = next;
    }
  }
};
