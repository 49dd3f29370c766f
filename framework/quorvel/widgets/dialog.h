// QvDialog: a small modal box drawn over the window: a wrapped message and one or two buttons.
// Return activates the focused button (the first when none is), Escape the last one ("Cancel"),
// Tab moves between them. While it is open the owner routes every key and press to it.
#pragma once

#include <functional>
#include <string>

#include "../xlib.h"
#include "button.h"
#include "label.h"
#include "widget_common.h"

class QvDialog : public QvWidget {
 public:
  GtkLabel message;
  GtkButton first, second;  // the action ("End") and the way out ("Cancel"); second may be hidden
  static constexpr double kDim = 0.45;  // how much of black goes over the window behind it

  QvDialog(Display* display, int screen, Window window, GC gc, SStyle_Manager* styles, int x, int y,
           int w, int h)
      : QvWidget(display, screen, window, gc, styles, x, y, w, h, "QvDialog", ""),
        message(display, screen, window, gc, styles, x, y, w, h),
        first(display, screen, window, gc, styles, x, y, w, h),
        second(display, screen, window, gc, styles, x, y, w, h) {
    visible = false;
    message.word_wrap = true;
    message.mnemonic_prefix = false;
    message.valign = 0;
  }

 private:
  int window_w = 0, window_h = 0;  // the window it was placed in

 public:
  bool is_open() const { return visible; }

  // Opens (or changes) the dialog, centred in a window of width x height. An empty
  // `second_text` leaves only the first button.
  void open(const std::string& text, const std::string& first_text, const std::string& second_text,
            int width, int height) {
    message.set_text(text);
    first.text = first_text;
    second.text = second_text;
    second.visible = !second_text.empty();
    first.enabled = second.enabled = true;
    first.focused = true;
    second.focused = false;
    first.pressed = second.pressed = false;
    visible = true;
    place_in(width, height);
  }

  void close() {
    visible = false;
    first.pressed = second.pressed = false;
  }

  // Places the box and its parts for a window of width x height: 460 pixels wide (less in a
  // narrow window) whatever it says, so that it keeps its width from one state to the next, as
  // tall as its wrapped lines, its buttons as wide as their labels need.
  void place_in(int width, int height) {
    window_w = width;
    window_h = height;
    const SStyle style = styles->resolve(style_name);
    const SStyle button_style = styles->resolve(first.style_name);
    const int pad = xf::scaled(14), button_h = xf::scaled(30);
    int button_w = xf::scaled(100);
    for (const GtkButton* b : {&first, &second})
      if (button_style.font)
        button_w = std::max(button_w, xf::text_width_cached(button_style.font, b->text) +
                                          2 * qv_text_pad(button_style) + xf::scaled(8));
    const int w = std::max(2 * button_w + 3 * pad, std::min(xf::scaled(460), width - 20));
    message.x1 = 0;
    message.x2 = w - 2 * pad;
    const int line_h = style.font ? style.font->ascent + style.font->descent + 2 : 16;
    const int lines = int(message.wrap_lines(style).size());
    const int h = pad + lines * line_h + pad + button_h + pad;
    x1 = std::max(0, (width - w) / 2);
    y1 = std::max(0, (height - h) / 2);
    x2 = x1 + w;
    y2 = y1 + h;
    message.x1 = x1 + pad;
    message.x2 = x2 - pad;
    message.y1 = y1 + pad;
    message.y2 = message.y1 + lines * line_h;
    const int by = y2 - pad - button_h;
    second.x2 = x2 - pad;
    second.x1 = second.x2 - button_w;
    second.y1 = first.y1 = by;
    second.y2 = first.y2 = by + button_h;
    first.x2 = second.visible ? second.x1 - xf::scaled(10) : x2 - pad;
    first.x1 = first.x2 - button_w;
  }

  bool on_key(KeySym keysym) {
    if (!visible) return false;
    if (keysym == XK_Escape) {
      (second.visible ? second : first).activate();
    } else if (keysym == XK_Return || keysym == XK_KP_Enter || keysym == XK_space) {
      GtkButton& chosen = second.visible && second.focused ? second : first;
      if (chosen.enabled) chosen.activate();
    } else if ((keysym == XK_Tab || keysym == XK_ISO_Left_Tab) && second.visible) {
      std::swap(first.focused, second.focused);
    }
    return true;  // modal: no key reaches what lies under it
  }

  bool on_button_press(int x, int y, unsigned button) {
    if (!visible) return false;
    if (first.on_button_press(x, y, button)) second.focused = false;
    if (second.visible && second.on_button_press(x, y, button)) first.focused = false;
    return true;
  }

  bool on_button_release(int x, int y, unsigned button) {
    if (!visible) return false;
    // A button's action may close or change the dialog: each is offered the release apart.
    if (!first.on_button_release(x, y, button) && second.visible)
      second.on_button_release(x, y, button);
    return true;
  }

  // One part: while open, the whole window, which it dims; so opening and closing it redraws
  // everything, and whatever is redrawn under it is dimmed again.
  void report_parts(QvDamage& damage) const {
    QvSignature s = qv_widget_signature(*this);
    if (visible) {
      s.add(message.text, message.x1, message.y1, message.x2, message.y2, window_w, window_h);
      for (const GtkButton* b : {&first, &second})
        s.add(b->text, b->x1, b->y1, b->x2, b->y2, b->visible, b->enabled, b->focused, b->pressed);
    }
    damage.report(
        qv_part_key(this), s.value,
        visible ? qv_part_rect(0, 0, window_w, window_h, 0) : qv_part_rect(0, 0, 0, 0, 0));
  }

  void draw() { draw(window); }

  void draw(Drawable target) {
    if (!visible) return;
    const SStyle style = styles->resolve(style_name);
    xf::shade(display, target, 0, 0, window_w, window_h, kDim);
    xf::draw_polished(display, target, gc, style, x1, y1, x2, y2);
    message.draw(target);
    first.draw(target);
    if (second.visible) second.draw(target);
  }
};
