// TListView: rows of text cells as a report with headers, an icon grid or a row list.
// Display only: the caller sets the selection and the first shown row.
#pragma once

#include <string>
#include <vector>

#include "../xlib.h"
#include "widget_common.h"

struct TListColumn {
  std::string caption;
  int width;
};

class TListView : public QvWidget {
 public:
  int view_style = 3;  // 0 icon grid, 2 tall rows, 3 report, anything else short rows
  std::vector<TListColumn> columns = {{"Name", 130}, {"Size", 70}, {"Type", 110}};
  std::vector<std::vector<std::string>> items = {
      {"alpha.txt", "12 KB", "Text file"}, {"beta.png", "340 KB", "PNG image"},
      {"gamma.cpp", "8 KB", "C++ source"}, {"delta.zip", "1.2 MB", "Archive"},
      {"epsilon", "-", "Folder"},          {"zeta.dat", "96 KB", "Data file"}};
  int selected = 0;
  int top_index = 0;
  int header_height = 20;
  int row_height = 18;
  Srgb bg_color = qv_theme_color(&QvTheme::bg, Srgb{255, 255, 255});
  Srgb selection_color{180, 205, 240};
  Srgb grid_color = qv_theme_color(&QvTheme::border, Srgb{215, 215, 215});
  Srgb disabled_text_color = qv_theme_color(&QvTheme::muted, Srgb{140, 140, 140});

  TListView(Display* display, int screen, Window window, GC gc, SStyle_Manager* styles, int x, int y,
            int w, int h)
      : QvWidget(display, screen, window, gc, styles, x, y, w, h, "TListView", "TListView") {}

  void add_column(std::string caption, int width) {
    columns.push_back(TListColumn{std::move(caption), width});
  }

  // Rows the report view has room for below its header.
  // A row height of 0 or less shows no rows instead of dividing by zero.
  int report_rows_shown() const {
    return row_height > 0 ? (y2 - y1 - header_height - 4) / row_height : 0;
  }

  // The string itself when it fits, else the longest prefix that fits with "..", else "..".
  static std::string shorten(const SStyle& style, const std::string& s, int limit) {
    if (xf::text_width_cached(style.font, s) <= limit) return s;
    for (size_t n = s.size(); n-- > 0;) {
      if (xf::is_utf8_continuation(static_cast<unsigned char>(s[n]))) continue;
      std::string candidate = s.substr(0, n) + "..";
      if (xf::text_width_cached(style.font, candidate) <= limit) return candidate;
    }
    return "..";
  }

  void draw() { draw(window); }

  void draw(Drawable target) {
    if (!visible) return;
    SStyle style = styles->resolve(style_name);
    const unsigned long bg_pixel = pixel(bg_color);
    const unsigned long selection_pixel = pixel(selection_color);
    const unsigned long grid_pixel = pixel(grid_color);
    xf::set_brush(display, gc, bg_pixel);
    XFillRectangle(display, target, gc, x1, y1, unsigned(std::max(0, x2 - x1)),
                   unsigned(std::max(0, y2 - y1)));
    xf::set_pen(display, gc, style.border, style.border_width);
    XDrawRectangle(display, target, gc, x1, y1, unsigned(std::max(0, x2 - x1 - 1)),
                   unsigned(std::max(0, y2 - y1 - 1)));
    SStyle text_style = style;
    if (!enabled) qv_set_text_color(text_style, *styles, disabled_text_color);
    if (view_style == 3)
      draw_report(target, style, text_style, selection_pixel, grid_pixel);
    else if (view_style == 0)
      draw_icons(target, style, text_style, selection_pixel);
    else
      draw_rows(target, style, text_style, selection_pixel);
  }

  void draw_report(Drawable target, SStyle& style, SStyle& text_style,
                   unsigned long selection_pixel, unsigned long grid_pixel) {
    const XFontStruct* font = text_style.font;
    int cx = x1 + 2;
    for (const TListColumn& column : columns) {
      xf::draw_polished(display, target, gc, style, cx, y1 + 1, cx + column.width,
                        y1 + header_height);
      if (font)
        draw_text(target, text_style, cx + 5,
                  y1 + 1 + (header_height + font->ascent - 1 - font->descent) / 2, column.caption);
      cx += column.width;
    }
    const int n = report_rows_shown();
    if (n <= 0 || top_index < 0) return;
    for (int k = 0; k < n && top_index + k < int(items.size()); ++k) {
      const int r = top_index + k;
      const int ry = y1 + header_height + 2 + k * row_height;
      if (r == selected) fill_row(target, selection_pixel, ry, row_height);
      // As wide as the frame around the list.
      xf::set_pen(display, gc, grid_pixel, style.border_width);
      XDrawLine(display, target, gc, x1 + 2, ry + row_height, x2 - 2, ry + row_height);
      if (!font) continue;
      const std::vector<std::string>& row = items[r];
      int cell_x = x1 + 2;
      for (size_t j = 0; j < row.size() && j < columns.size(); ++j) {
        const int limit = columns[j].width - 8;
        if (limit > 7)
          draw_text(target, text_style, cell_x + 5,
                    ry + (row_height + font->ascent - font->descent) / 2,
                    shorten(text_style, row[j], limit));
        cell_x += columns[j].width;
      }
    }
  }

 private:
  static constexpr int kIconCellW = 78, kIconCellH = 66;

  void draw_icons(Drawable target, SStyle& style, SStyle& text_style,
                  unsigned long selection_pixel) {
    const int per_line = std::max(1, (x2 - x1) / kIconCellW);
    for (int i = 0; i < int(items.size()); ++i) {
      const int cx = x1 + (i % per_line) * kIconCellW + 4;
      const int cy = y1 + (i / per_line) * kIconCellH + 4;
      if (cy + kIconCellH > y2) break;
      if (i == selected) {
        xf::set_brush(display, gc, selection_pixel);
        XFillRectangle(display, target, gc, cx, cy, 74, 62);
      }
      xf::draw_polished(display, target, gc, style, cx + 20, cy + 3, cx + 54, cy + 37);
      const XFontStruct* font = text_style.font;
      if (!font) continue;
      const std::string caption =
          shorten(text_style, items[i].empty() ? std::string() : items[i][0], 68);
      const int width = xf::text_width_cached(text_style.font, caption);
      draw_text(target, text_style, cx + qv_floor_div(74 - width, 2),
                cy + 40 + qv_floor_div(22 + font->ascent - font->descent, 2), caption);
    }
  }

  void draw_rows(Drawable target, SStyle& style, SStyle& text_style,
                 unsigned long selection_pixel) {
    const bool tall = view_style == 2;
    const int height = tall ? 30 : 20, square = tall ? 22 : 14, offset = tall ? 4 : 3;
    const int n = (y2 - y1 - 4) / height;
    if (n <= 0 || top_index < 0) return;
    for (int k = 0; k < n && top_index + k < int(items.size()); ++k) {
      const int r = top_index + k;
      const int ry = y1 + 2 + k * height;
      if (r == selected) fill_row(target, selection_pixel, ry, height);
      xf::draw_polished(display, target, gc, style, x1 + 6, ry + offset, x1 + 6 + square,
                        ry + offset + square);
      const XFontStruct* font = text_style.font;
      if (font && !items[r].empty())
        draw_text(target, text_style, x1 + square + 12,
                  ry + (height + font->ascent - font->descent) / 2, items[r][0]);
    }
  }

  void fill_row(Drawable target, unsigned long selection_pixel, int ry, int height) {
    xf::set_brush(display, gc, selection_pixel);
    XFillRectangle(display, target, gc, x1 + 2, ry, unsigned(std::max(0, x2 - x1 - 4)),
                   unsigned(height));
  }

  void draw_text(Drawable target, const SStyle& text_style, int x, int baseline,
                 const std::string& s) {
    xf::draw_text(display, target, gc, text_style.font, text_style.fg, x, baseline, s);
  }

  unsigned long pixel(Srgb c) const { return qv_widget_pixel(*styles, c); }
};
