// GtkLabel: one piece of text, optionally word-wrapped, drawn without a background.
#pragma once

#include <string>
#include <vector>

#include "../xlib.h"
#include "widget_common.h"

class GtkLabel : public QvWidget {
 public:
  double halign = 0.0;
  double valign = 0.5;
  bool word_wrap = false;
  bool show_highlight = false;
  bool mnemonic_prefix = true;
  int highlight_start = -1;
  int highlight_end = -1;
  Srgb disabled_color = qv_theme_color(&QvTheme::muted, Srgb{140, 140, 140});
  Srgb highlight_color{160, 190, 230};
  int padding = -1;  // pixels between the edges and the text; negative: the style's own

  GtkLabel(Display* display, int screen, Window window, GC gc, SStyle_Manager* styles, int x, int y,
           int w, int h)
      : QvWidget(display, screen, window, gc, styles, x, y, w, h, "GtkLabel", "Label") {}

  void set_text(const std::string& s) {
    text = s;
    highlight_start = -1;
    highlight_end = -1;
  }

  // "&&" is a literal ampersand; a single "&" only marks the next byte and is dropped.
  std::string strip_mnemonics() const {
    if (!mnemonic_prefix) return text;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '&') {
        out += text[i];
      } else if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      }
    }
    return out;
  }

  // The words of a wrapped text, a number kept with the words on either side of it ("GPU 0",
  // "5 s", "31.0 GiB"): no line ends or starts with it alone.
  static std::vector<std::string> unbreakable_words(const std::string& s) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto number = [&](const std::string& w) {
      return !w.empty() && digit(w.front()) && digit(w.back());
    };
    std::vector<std::string> words;
    size_t pos = 0;
    for (;;) {
      const size_t space = s.find(' ', pos);
      std::string word = s.substr(pos, space == std::string::npos ? space : space - pos);
      const bool glued =
          !words.empty() && !word.empty() &&
          (digit(word.front()) || number(words.back().substr(words.back().rfind(' ') + 1)));
      if (glued)
        words.back() += " " + word;
      else
        words.push_back(std::move(word));
      if (space == std::string::npos) break;
      pos = space + 1;
    }
    return words;
  }

  std::vector<std::string> wrap_lines(const SStyle& style) const {
    const std::string s = strip_mnemonics();
    if (!word_wrap) return {s};
    const int avail = (x2 - x1) - 2 * pad(style);
    std::vector<std::string> lines;
    std::string line;
    for (const std::string& word : unbreakable_words(s)) {
      if (line.empty()) {
        line = word;
      } else {
        std::string candidate = line + " " + word;
        if (avail < xf::text_width_cached(style.font, candidate)) {
          lines.push_back(line);
          line = word;
        } else {
          line = std::move(candidate);
        }
      }
    }
    lines.push_back(line);
    return lines;
  }

  // One part: the box, widened to the text where the text runs past its right edge (a label
  // draws only text, so nothing reaches further).
  void report_parts(QvDamage& damage) const {
    QvSignature s = qv_widget_signature(*this);
    s.add(halign, valign, word_wrap, show_highlight, mnemonic_prefix, highlight_start,
          highlight_end);
    s.add(disabled_color, highlight_color, padding);
    int right = x2;
    if (styles) {
      const SStyle style = styles->resolve(style_name);
      right =
          std::max(right, x1 + pad(style) + xf::text_width_cached(style.font, strip_mnemonics()));
    }
    damage.report(qv_part_key(this), s.value, qv_part_rect(x1, y1, right, y2, 1));
  }

  void draw() { draw(window); }

  void draw(Drawable target) {
    if (!visible) return;
    SStyle style = styles->resolve(style_name);
    if (!enabled) qv_set_text_color(style, *styles, disabled_color);
    const std::vector<std::string> lines = wrap_lines(style);
    const XFontStruct* font = style.font;
    const int lh = font ? font->ascent + font->descent + 2 : 14;
    const int pad = this->pad(style);
    const int n = int(lines.size());
    const int top = y1 + int((y2 - y1 - n * lh) * valign);
    for (int i = 0; i < n; ++i) {
      const int ly = top + i * lh;
      if (ly + lh > y2) break;
      const std::string& line = lines[i];
      const int width = xf::text_width_cached(style.font, line);
      const int x = std::max(x1 + pad, x1 + pad + int((x2 - x1 - 2 * pad - width) * halign));
      if (n == 1) draw_highlight(target, style, x, ly, lh);
      if (font)
        xf::draw_text(display, target, gc, style.font, style.fg, x, ly + font->ascent, line);
    }
  }

 private:
  int pad(const SStyle& style) const { return padding >= 0 ? padding : qv_text_pad(style); }

  // The band is measured on the stored text, so it lines up only while no mnemonic is removed.
  void draw_highlight(Drawable target, const SStyle& style, int x, int ly, int lh) {
    const int size = int(text.size());
    if (!show_highlight || highlight_start < 0 || highlight_start >= highlight_end ||
        highlight_start >= size)
      return;
    const int end = std::min(highlight_end, size);
    const int bx = x + xf::text_width_cached(style.font, text.substr(0, highlight_start));
    const int bw =
        xf::text_width_cached(style.font, text.substr(highlight_start, end - highlight_start));
    xf::set_brush(display, gc, qv_widget_pixel(*styles, highlight_color));
    XFillRectangle(display, target, gc, bx, ly + 1, unsigned(bw), unsigned(std::max(0, lh - 2)));
  }
};
