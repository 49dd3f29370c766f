// TListView: rows of text cells as a report with headers, an icon grid or a row list.
// The report view also answers the keyboard (moving the selection, scrolled into view), the
// wheel, and tells which header or row a point is on; what a header click sorts is the caller's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../xlib.h"
#include "widget_common.h"

enum class TAlign { kLeft, kRight };

struct TListColumn {
  std::string caption;
  int width;
  TAlign align = TAlign::kLeft;  // numbers go right, so their digits line up by magnitude
  std::string cut_mark = "..";   // what ends a cell shortened to fit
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
  Srgb focus_color = qv_theme_color(&QvTheme::accent, Srgb{60, 120, 200});
  std::optional<Srgb> selection_text_color;  // the selected row's text; unset: the style's
  int sort_column = -1;                      // the header that shows the sort mark; -1: none
  bool sort_descending = false;

  TListView(Display* display, int screen, Window window, GC gc, SStyle_Manager* styles, int x,
            int y, int w, int h)
      : QvWidget(display, screen, window, gc, styles, x, y, w, h, "TListView", "TListView") {}

  void add_column(std::string caption, int width, TAlign align = TAlign::kLeft) {
    columns.push_back(TListColumn{std::move(caption), width, align});
  }

  // Rows the report view has room for below its header.
  // A row height of 0 or less shows no rows instead of dividing by zero.
  int report_rows_shown() const {
    return row_height > 0 ? (y2 - y1 - header_height - 4) / row_height : 0;
  }

  int item_count() const { return int(items.size()); }
  int max_top_index() const { return std::max(0, item_count() - report_rows_shown()); }

  void scroll_to(int top) { top_index = std::clamp(top, 0, max_top_index()); }

  // Scrolls as little as needed to show `row`.
  void ensure_visible(int row) {
    const int n = std::max(1, report_rows_shown());
    if (row < top_index) scroll_to(row);
    if (row >= top_index + n) scroll_to(row - n + 1);
  }

  // Selects `row` (clamped to the items) and scrolls it into view; true when anything changed.
  bool select(int row) {
    const int before_selected = selected, before_top = top_index;
    if (items.empty()) return false;
    selected = std::clamp(row, 0, item_count() - 1);
    ensure_visible(selected);
    return selected != before_selected || top_index != before_top;
  }

  // The column whose header holds (x, y), or -1.
  int header_column_at(int x, int y) const {
    if (!visible || view_style != 3 || y < y1 + 1 || y > y1 + header_height) return -1;
    int cx = x1 + 2;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (x >= cx && x < cx + columns[i].width) return int(i);
      cx += columns[i].width;
    }
    return -1;
  }

  // The item shown at (x, y), or -1.
  int row_at(int x, int y) const {
    if (!visible || view_style != 3 || row_height <= 0 || x < x1 + 2 || x >= x2 - 2) return -1;
    const int top = y1 + header_height + 2;
    if (y < top) return -1;
    const int k = (y - top) / row_height;
    if (k >= report_rows_shown() || top_index + k >= item_count()) return -1;
    return top_index + k;
  }

  // Up, Down, Page Up, Page Down, Home and End move the selection while the view has the focus.
  bool on_key(KeySym keysym, const char* /*text*/) { return focused && move_selection(keysym); }

  // The same keys whatever has the focus (for windows that send them here anyway).
  bool move_selection(KeySym keysym) {
    if (!enabled || items.empty()) return false;
    const int page = std::max(1, report_rows_shown() - 1);
    int to = selected;
    switch (keysym) {
      case XK_Up:
        to = selected - 1;
        break;
      case XK_Down:
        to = selected + 1;
        break;
      case XK_Page_Up:
        to = selected - page;
        break;
      case XK_Page_Down:
        to = selected + page;
        break;
      case XK_Home:
        to = 0;
        break;
      case XK_End:
        to = item_count() - 1;
        break;
      default:
        return false;
    }
    select(to);
    return true;
  }

  // The wheel over the view scrolls it by three rows.
  bool on_wheel(int x, int y, unsigned button) {
    if (!visible || (button != Button4 && button != Button5)) return false;
    if (x < x1 || x >= x2 || y < y1 || y >= y2) return false;
    const int before = top_index;
    scroll_to(top_index + (button == Button4 ? -3 : 3));
    return top_index != before;
  }

  // The string itself when it fits, else the longest prefix that fits with the mark ("..", or
  // "\u2026"), else the mark. Only the part that reaches past the limit is looked at, and the
  // longest prefix is found by halving, so a command line of megabytes costs a few
  // measurements of a line's width, not one a character.
  static std::string shorten(const SStyle& style, const std::string& whole, int limit,
                             const std::string& mark = "..") {
    const size_t reach = xf::text_reach(style.font, whole, limit + 1);
    const std::string s = reach < whole.size() ? whole.substr(0, reach) : whole;
    if (reach == whole.size() && xf::text_width_cached(style.font, s) <= limit) return s;
    std::vector<size_t> starts;  // the byte where each character begins
    for (size_t i = 0; i < s.size(); ++i)
      if (!xf::is_utf8_continuation(static_cast<unsigned char>(s[i]))) starts.push_back(i);
    size_t lo = 0, hi = starts.size();  // prefixes of starts[k] bytes; lo fits (or is empty)
    auto fits = [&](size_t k) {
      return xf::text_width_cached(style.font, s.substr(0, starts[k]) + mark) <= limit;
    };
    while (lo + 1 < hi) {
      const size_t mid = (lo + hi) / 2;
      (fits(mid) ? lo : hi) = mid;
    }
    if (lo == 0 || !fits(lo)) return mark;
    return s.substr(0, starts[lo]) + mark;
  }

  // The parts a frame can redraw alone: the whole view, and in the report view each row's band
  // (its selection and grid line) and each cell, so that a changed figure redraws its cell only.
  void report_parts(QvDamage& damage) const {
    QvSignature whole = qv_widget_signature(*this);
    whole.add(view_style, top_index, header_height, row_height, item_count(), sort_column);
    whole.add(sort_descending, bg_color, selection_color, grid_color, disabled_text_color);
    whole.add(focus_color);
    for (const TListColumn& column : columns)
      whole.add(column.caption, column.width, int(column.align), column.cut_mark);
    whole.add(selection_text_color.has_value(), selection_text_color.value_or(Srgb{}));
    const bool report = view_style == 3;
    if (!report) {  // the other views are drawn as one part
      whole.add(selected);
      for (const std::vector<std::string>& row : items)
        for (const std::string& cell : row) whole.add(cell);
    }
    damage.report(qv_part_key(this), whole.value,
                  qv_part_rect(x1, y1, x2, y2, xf::drawing_margin()));
    if (!visible || !report || top_index < 0) return;
    for (int k = 0; k < report_rows_shown(); ++k) {
      const int r = top_index + k, ry = row_top(k);
      const int reach_top = row_reach_top(k), reach_bottom = row_reach_bottom(k);
      const bool shown = r < item_count();
      damage.report(qv_part_key(this, -1, k), QvSignature{}.add(shown, r == selected).value,
                    qv_part_rect(x1 + 2, ry, x2 - 2, ry + row_height));
      if (!shown) continue;
      int cell_x = x1 + 2;
      for (size_t j = 0; j < items[size_t(r)].size() && j < columns.size(); ++j) {
        damage.report(qv_part_key(this, long(j), k), QvSignature{}.add(items[size_t(r)][j]).value,
                      qv_part_rect(cell_x, reach_top, cell_x + columns[j].width - 1, reach_bottom));
        cell_x += columns[j].width;
      }
    }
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
    if (focused) {
      xf::set_pen(display, gc, pixel(focus_color), 1);
      for (int i = 0; i < xf::scaled_line(2); ++i)
        XDrawRectangle(display, target, gc, x1 + i, y1 + i,
                       unsigned(std::max(0, x2 - x1 - 1 - 2 * i)),
                       unsigned(std::max(0, y2 - y1 - 1 - 2 * i)));
    }
  }

  void draw_report(Drawable target, SStyle& style, SStyle& text_style,
                   unsigned long selection_pixel, unsigned long grid_pixel) {
    const XFontStruct* font = text_style.font;
    const int pad = xf::scaled(5);
    // The flat look keeps its headers square, whatever the style's corners.
    SStyle header = style;
    if (!xf::rounded_active()) header.radius = 0;
    int cx = x1 + 2;
    for (const TListColumn& column : columns) {
      xf::draw_polished(display, target, gc, header, cx, y1 + 1, cx + column.width,
                        y1 + header_height);
      if (font) {
        const int baseline = y1 + 1 + (header_height + font->ascent - 1 - font->descent) / 2;
        draw_text(target, text_style,
                  cell_text_x(column, cx, column.caption, text_style, xf::scaled(16)), baseline,
                  column.caption);
      }
      if (int(&column - columns.data()) == sort_column)
        draw_sort_mark(target, text_style, cx + column.width);
      cx += column.width;
    }
    const int n = report_rows_shown();
    if (n <= 0 || top_index < 0) return;
    for (int k = 0; k < n && top_index + k < int(items.size()); ++k) {
      const int r = top_index + k;
      const int ry = row_top(k);
      // Outside the damage of a partial frame the clip would drop all of a row's drawing.
      const int reach_top = row_reach_top(k), reach_bottom = row_reach_bottom(k);
      if (!xf::frame_touches(target, x1, reach_top, x2, reach_bottom)) continue;
      if (r == selected) fill_row(target, selection_pixel, ry, row_height);
      // As wide as the frame around the list. One pixel wide it is a one-pixel rectangle: the
      // same pixels, without the wide-line path the server takes (ten times slower across a
      // wide table).
      xf::set_pen(display, gc, grid_pixel, style.border_width);
      if (style.border_width <= 1)
        XFillRectangle(display, target, gc, x1 + 2, ry + row_height,
                       unsigned(std::max(0, x2 - x1 - 3)), 1);
      else
        XDrawLine(display, target, gc, x1 + 2, ry + row_height, x2 - 2, ry + row_height);
      if (!font) continue;
      SStyle cell_style = text_style;
      if (r == selected && selection_text_color && enabled)
        qv_set_text_color(cell_style, *styles, *selection_text_color);
      const std::vector<std::string>& row = items[r];
      // A row's cells, each kept inside its column, go to the server together.
      static std::vector<xf::PlacedText> cells;
      cells.clear();
      int cell_x = x1 + 2;
      for (size_t j = 0; j < row.size() && j < columns.size(); ++j) {
        const TListColumn& column = columns[j];
        const int limit = column.width - 8 * pad / 5;
        if (limit > 7 &&
            xf::frame_touches(target, cell_x, reach_top, cell_x + column.width - 1, reach_bottom)) {
          std::string shown = shorten(cell_style, row[j], limit, column.cut_mark);
          const int x = cell_text_x(column, cell_x, shown, cell_style);
          cells.push_back(xf::PlacedText{x, std::move(shown)});
        }
        cell_x += column.width;
      }
      xf::draw_texts(display, target, gc, cell_style.font, cell_style.fg,
                     ry + (row_height + font->ascent - font->descent) / 2, cells);
    }
    draw_scroll_bar(target, grid_pixel, n);  // over the rows' bands and lines
  }

 private:
  // Where a cell's (or a header's) text starts: the padding in from its left edge, or from its
  // right edge for a right-aligned column.
  // A header's caption keeps `right_pad` clear for the sort mark.
  int cell_text_x(const TListColumn& column, int cell_x, const std::string& shown,
                  const SStyle& text_style, int right_pad = xf::scaled(5)) const {
    const int pad = xf::scaled(5);
    if (column.align != TAlign::kRight) return cell_x + pad;
    return std::max(cell_x + pad, cell_x + column.width - right_pad -
                                      xf::text_width_cached(text_style.font, shown));
  }

  // The top of the k-th row shown in the report view.
  int row_top(int k) const { return y1 + header_height + 2 + k * row_height; }
  // How far up and down the k-th row's drawing, and each of its cells', can reach: half a row
  // beyond its band either way (a fallback font's glyphs may be taller than the style's).
  int row_reach_top(int k) const { return row_top(k) - row_height / 2; }
  int row_reach_bottom(int k) const { return row_top(k) + row_height + row_height / 2; }

  // A small triangle at the right end of the sorted column's header: up for ascending.
  void draw_sort_mark(Drawable target, const SStyle& text_style, int right) {
    const int half = xf::scaled(4), cx = right - xf::scaled(10), cy = y1 + 1 + header_height / 2;
    const int rise = xf::scaled(2);
    if (right - xf::scaled(14) < x1) return;
    const int tip = sort_descending ? cy + rise : cy - rise;
    const int base = sort_descending ? cy - rise : cy + rise;
    XPoint points[3] = {
        {short(cx - half), short(base)}, {short(cx + half), short(base)}, {short(cx), short(tip)}};
    xf::set_brush(display, gc, text_style.fg);
    XFillPolygon(display, target, gc, points, 3, Convex, CoordModeOrigin);
  }

  // A track along the right edge when the items do not all fit, and on it a thumb at least 8
  // pixels long (scaled) that stands 3:1 from the track.
  void draw_scroll_bar(Drawable target, unsigned long /*grid_pixel*/, int shown) {
    const Rect track = scroll_track(shown);
    if (!track.shown()) return;
    const Rect thumb = scroll_thumb(shown);
    const Srgb track_colour = xf::mix(bg_color, grid_color, 0.35);
    xf::set_brush(display, gc, pixel(track_colour));
    XFillRectangle(display, target, gc, track.x, track.y, unsigned(track.w), unsigned(track.h));
    xf::set_brush(display, gc, pixel(xf::with_contrast(grid_color, track_colour, 3.2)));
    XFillRectangle(display, target, gc, thumb.x, thumb.y, unsigned(thumb.w), unsigned(thumb.h));
  }

 public:
  struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool shown() const { return w > 0 && h > 0; }
  };
  // Where the scroll bar's track and thumb lie while `shown` rows of the items are in view;
  // empty while they all are.
  Rect scroll_track(int shown) const {
    if (item_count() <= shown || shown <= 0 || top_index > max_top_index()) return {};
    const int w = xf::scaled(8);
    return Rect{x2 - 2 - w, y1 + header_height + 2, w, shown * row_height};
  }
  Rect scroll_thumb(int shown) const {
    const Rect track = scroll_track(shown);
    if (!track.shown()) return {};
    const int count = item_count();
    const int h = std::min(track.h, std::max(xf::scaled(8), track.h * shown / count));
    return Rect{track.x, track.y + (track.h - h) * top_index / std::max(1, count - shown), track.w,
                h};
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
