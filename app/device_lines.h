// The GPUs above the table: one line each with index, name, driver, memory used of total and a
// bar filled to the used share. Lines sit side by side where the layout says so, and the list
// scrolls with the wheel when it has more lines than room.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <quorvel/quorvel.h>

#include "model.h"

inline std::string bytes_text(const std::optional<uint64_t>& bytes) {
  return bytes ? qv_format_mib(*bytes / (1024ull * 1024ull)) : std::string("?");
}

// "0  NVIDIA A100  nvidia" and "12.00 GiB / 80.00 GiB"; `?` for what is not known.
inline std::string device_caption(const GpuDevice& d) {
  return std::to_string(d.index) + "  " + (d.name.empty() ? "?" : d.name) + "  " +
         (d.driver.empty() ? "?" : d.driver);
}
// "45%  62 °C  180 / 300 W": how busy, warm and power-hungry; `?` for each figure not known, and
// nothing at all for a GPU that tells none of them.
inline std::string device_activity_text(const GpuDevice& d) {
  if (!d.utilization_percent && !d.temperature_celsius && !d.power_watts && !d.power_limit_watts)
    return "";
  char text[96];
  auto figure = [](const std::optional<double>& v) {
    char out[24] = "?";
    if (v) std::snprintf(out, sizeof out, "%.0f", *v);
    return std::string(out);
  };
  std::snprintf(text, sizeof text, "%s%%  %s \u00b0C  %s / %s W",
                figure(d.utilization_percent).c_str(), figure(d.temperature_celsius).c_str(),
                figure(d.power_watts).c_str(), figure(d.power_limit_watts).c_str());
  return text;
}
inline std::string device_memory_text(const GpuDevice& d) {
  return bytes_text(d.memory_used_bytes) + " / " + bytes_text(d.memory_total_bytes);
}
// The used share in 0..1, or a negative number when either figure is unknown.
inline double device_used_share(const GpuDevice& d) {
  if (!d.memory_used_bytes || !d.memory_total_bytes || *d.memory_total_bytes == 0) return -1;
  return std::min(1.0, double(*d.memory_used_bytes) / double(*d.memory_total_bytes));
}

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
    s.add(count());
    for (int i = 0; i < count(); ++i) {
      const GpuDevice& d = (*devices)[size_t(i)];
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
    const int gap = 16, usable = x2 - x1 - (scrolls ? 10 : 0);
    const int cell_w = (usable - (columns - 1) * gap) / std::max(1, columns);
    for (int k = 0; k < lines; ++k) {
      for (int c = 0; c < columns; ++c) {
        const int i = (first_line + k) * columns + c;
        if (i >= count()) break;
        draw_line(target, style, (*devices)[size_t(i)], x1 + c * (cell_w + gap),
                  y1 + k * line_height, cell_w);
      }
    }
    if (scrolls) draw_more_marks(target, style);
  }

 private:
  // Text on the left, then the bar and the figures at the right end; the bar goes first when
  // the line is narrow.
  void draw_line(Drawable target, const SStyle& style, const GpuDevice& d, int x, int y, int w) {
    if (!style.font) return;
    const std::string memory = device_memory_text(d);
    // Room for the widest usual figures, so the bars of all lines line up.
    const int memory_w = std::max(xf::text_width_cached(style.font, memory),
                                  xf::text_width_cached(style.font, "000.00 GiB / 000.00 GiB"));
    const int bar_w = w >= 300 ? std::clamp(w / 5, 60, 200) : 0;
    const int right = x + w;
    const int memory_x = std::max(x, right - memory_w);
    const int memory_text_x = std::max(x, right - xf::text_width_cached(style.font, memory));
    const int bar_x = memory_x - 10 - bar_w;
    const int caption_limit = (bar_w ? bar_x : memory_x) - 10 - x;
    const int baseline = y + (line_height + style.font->ascent - style.font->descent) / 2;
    // The activity goes after the caption; a narrow line keeps the caption.
    const std::string activity = device_activity_text(d);
    const int activity_w = activity.empty() ? 0 : xf::text_width_cached(style.font, activity);
    const int caption_w = xf::text_width_cached(style.font, device_caption(d));
    const bool activity_fits = activity_w > 0 && caption_w + 20 + activity_w <= caption_limit - 5;
    if (caption_limit > 12)
      draw_text(target, style, x + 7, baseline,
                TListView::shorten(style, device_caption(d),
                                   caption_limit - 5 - (activity_fits ? activity_w + 20 : 0)));
    if (activity_fits)
      draw_text(target, style, x + 7 + caption_limit - 5 - activity_w, baseline, activity);
    draw_text(target, style, memory_text_x, baseline, memory);
    if (bar_w > 0) draw_bar(target, bar_x, y + 3, bar_w, line_height - 6, device_used_share(d));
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
