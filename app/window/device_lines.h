// The GPUs above the table: one line each with index, name, driver, memory used of total and a
// bar filled to the used share; a GPU's MIG instances follow it. Lines sit side by side where the
// layout says so, and the list scrolls with the wheel when it has more lines than room.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <quorvel/quorvel.h>

#include "model.h"
#include "view/device_text.h"
#include "window/graphs.h"

struct DeviceLines {
  Display* display;
  int screen;
  Window window;
  GC gc;
  SStyle_Manager* styles;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool visible = true;

  const std::vector<GpuDevice>* devices = nullptr;
  int columns = 1, lines = 0, line_height = 16;
  int first_line = 0;  // scroll position, in lines
  Srgb bar_color{150, 150, 150};
  Srgb track_color{235, 235, 235};
  Srgb frame_color{170, 170, 170};
  // Each GPU's used memory over time, beside its bar, where the line is wide enough.
  const History* history = nullptr;
  Srgb graph_color{128, 128, 128};  // the theme's accent; grey in the flat look
  bool themed = false;

  DeviceLines(Display* display, int screen, Window window, GC gc, SStyle_Manager* styles)
      : display(display), screen(screen), window(window), gc(gc), styles(styles) {}

  int count() const { return devices ? int(devices->size()) : 0; }
  int lines_needed() const { return columns > 0 ? (count() + columns - 1) / columns : 0; }
  int max_first_line() const { return std::max(0, lines_needed() - lines); }
  void scroll_to(int line) { first_line = std::clamp(line, 0, max_first_line()); }

  bool on_wheel(int x, int y, unsigned button) {
    if (!visible || lines <= 0 || (button != Button4 && button != Button5)) return false;
    if (x < x1 || x >= x2 || y < y1 || y >= y2) return false;
    const int before = first_line;
    scroll_to(first_line + (button == Button4 ? -1 : 1));
    return first_line != before;
  }

  // One part: the box with every figure it shows (text, bars and marks all stay inside it).
  void report_parts(QvDamage& damage) const {
    QvSignature s;
    s.add(x1, y1, x2, y2, visible, columns, lines, line_height);
    s.add(std::clamp(first_line, 0, max_first_line()), bar_color, track_color, frame_color);
    if (styles) s.add(styles->resolve(""));
    s.add((const void*)history, history ? (long long)history->recorded() : -1LL, graph_color,
          themed, xf::rounded_active());
    s.add(count());
    const std::vector<size_t> order = devices ? device_order(*devices) : std::vector<size_t>();
    for (int i = 0; i < count(); ++i) {
      const GpuDevice& d = (*devices)[order[size_t(i)]];
      s.add(d.index, d.name, d.driver, device_memory_text(d), device_used_share(d),
            device_activity_text(d));
    }
    damage.report(qv_part_key(this), s.value, qv_part_rect(x1, y1, x2, y2, 1));
  }

  void draw() { draw(window); }

  void draw(Drawable target) {
    if (!visible || lines <= 0 || !devices) return;
    SStyle style = styles->resolve("");
    scroll_to(first_line);
    const bool scrolls = lines < lines_needed();
    const int gap = xf::scaled(16), usable = x2 - x1 - (scrolls ? xf::scaled(10) : 0);
    const int cell_w = (usable - (columns - 1) * gap) / std::max(1, columns);
    const std::vector<size_t> order = device_order(*devices);  // instances under their GPU
    for (int k = 0; k < lines; ++k) {
      for (int c = 0; c < columns; ++c) {
        const int i = (first_line + k) * columns + c;
        if (i >= count()) break;
        draw_line(target, style, (*devices)[order[size_t(i)]], x1 + c * (cell_w + gap),
                  y1 + k * line_height, cell_w);
      }
    }
    if (scrolls) draw_more_marks(target, style);
  }

 private:
  // The name first, with all the room the line has before anything is cut (every line's names
  // as wide as the widest, so the bars line up), the figures at the right end, and the bar
  // filling what lies between, so a wider window gives longer bars rather than a gap. The bar
  // goes when there is no room for it; only then is a name cut.
  void draw_line(Drawable target, const SStyle& style, const GpuDevice& d, int x, int y, int w) {
    if (!style.font) return;
    const int inset = text_inset(), gap = xf::scaled(10), min_bar = xf::scaled(40);
    const std::string memory = device_memory_text(d);
    // Room for the widest usual figures, so the bars of all lines end together.
    const int memory_w = std::max(xf::text_width_cached(style.font, memory),
                                  xf::text_width_cached(style.font, "000.00 GiB / 000.00 GiB"));
    const int right = x + w;
    const int memory_x = std::max(x, right - memory_w);
    const int memory_text_x = std::max(x, right - xf::text_width_cached(style.font, memory));
    // How busy, warm and power-hungry, left of the memory, while the line keeps room for a name.
    std::string activity = device_activity_text(d);
    const int activity_room =
        activity.empty()
            ? 0
            : std::max(xf::text_width_cached(style.font, activity),
                       xf::text_width_cached(style.font, "100%  100 \u00b0C  000 / 000 W"));
    if (memory_x - 2 * gap - activity_room - (x + inset) < xf::scaled(80)) activity.clear();
    const int figures_x = activity.empty() ? memory_x : memory_x - gap - activity_room;
    const int activity_x = figures_x;
    const int room = figures_x - gap - (x + inset);
    const int names = widest_caption(style);
    const int caption_w = std::min(names, room);
    int bar_x = x + inset + caption_w + gap;
    int bar_w = figures_x - gap - bar_x >= min_bar ? figures_x - gap - bar_x : 0;
    // The memory over time takes the first half of the bar's room where there is enough.
    int graph_x = bar_x, graph_w = 0;
    if (history && bar_w >= 2 * min_bar + gap) {
      graph_w = (bar_w - gap) / 2;
      bar_x += graph_w + gap;
      bar_w -= graph_w + gap;
    }
    const int baseline = y + (line_height + style.font->ascent - style.font->descent) / 2;
    if (caption_w > 12)
      draw_text(target, style, x + inset, baseline,
                TListView::shorten(style, device_caption(d), caption_w, "\u2026"));
    if (!activity.empty()) draw_text(target, style, activity_x, baseline, activity);
    draw_text(target, style, memory_text_x, baseline, memory);
    const int bar_inset = std::max(2, line_height / 5);
    if (bar_w > 0)
      draw_bar(target, bar_x, y + bar_inset, bar_w, line_height - 2 * bar_inset,
               device_used_share(d));
    if (graph_w > 0)
      draw_used_graph(target, d,
                      Rect{graph_x, y + bar_inset, graph_w, line_height - 2 * bar_inset});
  }

  // Scaled to the GPU's total (or to the most it used when the total is not known).
  void draw_used_graph(Drawable target, const GpuDevice& d, const Rect& box) {
    const MemorySeries used = history->device_used(d.index);
    double scale = d.memory_total_bytes ? double(*d.memory_total_bytes) : 0;
    for (const auto& v : used)
      if (v && !d.memory_total_bytes) scale = std::max(scale, double(*v));
    GraphLook look;
    look.smooth = xf::rounded_active();
    look.line = look.smooth && themed ? graph_color : Srgb{128, 128, 128};
    look.plot = track_color;
    draw_graph(display, target, gc, *styles, box, graph_points(*history, used, scale), look);
    xf::set_pen(display, gc, pixel(frame_color), 1);
    XDrawRectangle(display, target, gc, box.x, box.y, unsigned(box.w - 1), unsigned(box.h - 1));
  }

  // Where text starts in from the left edge: the same as in the table's cells.
  static int text_inset() { return 2 + xf::scaled(5); }

  int widest_caption(const SStyle& style) const {
    int widest = 0;
    for (int i = 0; i < count(); ++i)
      widest = std::max(widest,
                        xf::text_width_cached(style.font, device_caption((*devices)[size_t(i)])));
    return widest;
  }

  void draw_bar(Drawable target, int x, int y, int w, int h, double share) {
    xf::set_brush(display, gc, pixel(track_color));
    XFillRectangle(display, target, gc, x, y, unsigned(w), unsigned(h));
    if (share > 0) {
      xf::set_brush(display, gc, pixel(bar_color));
      XFillRectangle(display, target, gc, x, y, unsigned(std::max(1, int(w * share + 0.5))),
                     unsigned(h));
    }
    xf::set_pen(display, gc, pixel(frame_color), 1);
    XDrawRectangle(display, target, gc, x, y, unsigned(w - 1), unsigned(h - 1));
  }

  // Small marks at the right end saying that lines are hidden above or below.
  void draw_more_marks(Drawable target, const SStyle& style) {
    xf::set_brush(display, gc, style.fg);
    const int cx = x2 - 4;
    if (first_line > 0) {
      XPoint up[3] = {{short(cx - 3), short(y1 + 5)},
                      {short(cx + 3), short(y1 + 5)},
                      {short(cx), short(y1 + 1)}};
      XFillPolygon(display, target, gc, up, 3, Convex, CoordModeOrigin);
    }
    if (first_line < max_first_line()) {
      XPoint down[3] = {{short(cx - 3), short(y2 - 5)},
                        {short(cx + 3), short(y2 - 5)},
                        {short(cx), short(y2 - 1)}};
      XFillPolygon(display, target, gc, down, 3, Convex, CoordModeOrigin);
    }
  }

  void draw_text(Drawable target, const SStyle& style, int x, int baseline, const std::string& s) {
    xf::draw_text(display, target, gc, style.font, style.fg, x, baseline, s);
  }

  unsigned long pixel(Srgb c) const { return qv_widget_pixel(*styles, c); }
};
