// Memory over time, drawn: the points of a history's series, a graph of them (anti-aliased in the
// rounded look, flat Xlib lines in the flat one), and the panel of the selected process with its
// peak marked and labelled, its current figure and a time axis in minutes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <quorvel/os.h>
#include <quorvel/quorvel.h>

#include "history.h"
#include "layout.h"

// A point of a graph: x from 0 (the oldest kept sample) to 1 (the newest), y from 0 to 1 of the
// scale; a negative y is a gap (no figure).
struct GraphPoint {
  double x, y;
};

// The series (one value per kept sample of `history`) as points, scaled so `scale` bytes is 1.
inline std::vector<GraphPoint> graph_points(const History& history, const MemorySeries& series,
                                            double scale) {
  std::vector<GraphPoint> points;
  if (history.size() == 0 || series.size() != history.size() || scale <= 0) return points;
  const double first = history.steady_time_of(0);
  const double span = history.steady_time_of(history.size() - 1) - first;
  for (size_t i = 0; i < series.size(); ++i) {
    const double x = span > 0 ? (history.steady_time_of(i) - first) / span : 1.0;
    points.push_back({x, series[i] ? std::min(1.0, double(*series[i]) / scale) : -1.0});
  }
  return points;
}

// "7.8 GiB" or "512 MiB": short enough for a label inside a graph.
inline std::string short_memory(uint64_t bytes) {
  char text[32];
  const double mib = double(bytes) / (1024.0 * 1024.0);
  if (mib < 1024)
    std::snprintf(text, sizeof text, "%.0f MiB", mib);
  else
    std::snprintf(text, sizeof text, "%.1f GiB", mib / 1024.0);
  return text;
}

// "14:02:31", local time.
inline std::string clock_text(double seconds_since_epoch) {
  const std::tm local = qv_os::local_time(std::time_t(seconds_since_epoch));
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// A time axis's ticks: round steps before the newest sample (1, 2, 5, 10, 15 or 30 minutes,
// hours, days), no more than `most` of them within `span` seconds however long it is.
struct TimeTicks {
  double step = 0;  // seconds between ticks; 0: none
  int count = 0;    // ticks at step, 2 * step, ... before the newest sample
  const char* unit = "min";
  double unit_seconds = 60;
};

inline TimeTicks time_ticks(double span, int most) {
  TimeTicks t;
  if (!(span > 0) || most < 1) return t;
  static const double steps[] = {60,        120,       300,      600,        900,    1800,
                                 3600,      7200,      3 * 3600, 6 * 3600,   43200,  86400,
                                 2 * 86400, 5 * 86400, 864000,   15 * 86400, 2592000};
  t.step = 0;
  for (double s : steps)
    if (span / s <= most + 1e-9) {
      t.step = s;
      break;
    }
  if (t.step == 0) t.step = 2592000 * std::ceil(span / 2592000 / most);
  t.count = int(std::min<double>(most, std::floor(span / t.step - 1e-9)));
  if (t.step >= 86400) {
    t.unit = "d";
    t.unit_seconds = 86400;
  } else if (t.step >= 7200) {
    t.unit = "h";
    t.unit_seconds = 3600;
  }
  return t;
}

// "-15 min", "-2 h", "-3 d": the k-th tick's label.
inline std::string tick_label(const TimeTicks& t, int k) {
  char text[32];
  std::snprintf(text, sizeof text, "-%.0f %s", k * t.step / t.unit_seconds, t.unit);
  return text;
}

// A memory axis's ticks: round steps (1, 2, 5 ... MiB, then 1, 2, 4, 5, 8 ... GiB) from 0 up to
// `scale` bytes, no more than `most` above 0.
inline std::vector<uint64_t> memory_ticks(uint64_t scale, int most) {
  constexpr uint64_t kMiB = 1024ull * 1024ull, kGiB = 1024 * kMiB;
  static const uint64_t steps[] = {
      1 * kMiB,   2 * kMiB,   5 * kMiB,   10 * kMiB,  20 * kMiB,  50 * kMiB,  100 * kMiB,
      128 * kMiB, 256 * kMiB, 512 * kMiB, 1 * kGiB,   2 * kGiB,   4 * kGiB,   5 * kGiB,
      8 * kGiB,   10 * kGiB,  16 * kGiB,  20 * kGiB,  25 * kGiB,  40 * kGiB,  50 * kGiB,
      80 * kGiB,  100 * kGiB, 200 * kGiB, 250 * kGiB, 500 * kGiB, 1024 * kGiB};
  std::vector<uint64_t> ticks;
  if (scale == 0 || most < 1) return ticks;
  uint64_t step = 0;
  for (uint64_t s : steps)
    if (scale / s <= uint64_t(most)) {
      step = s;
      break;
    }
  if (step == 0)
    step = 1024 * kGiB * ((scale / (1024 * kGiB) + uint64_t(most) - 1) / uint64_t(most));
  for (uint64_t v = step; v <= scale; v += step) ticks.push_back(v);
  return ticks;
}

// A tick's label: "512 MiB", "8 GiB", "2.5 GiB" (whole where it is whole).
inline std::string tick_memory(uint64_t bytes) {
  char text[32];
  const double mib = double(bytes) / (1024.0 * 1024.0);
  if (mib < 1024)
    std::snprintf(text, sizeof text, "%.0f MiB", mib);
  else if (bytes % (1024ull * 1024 * 1024) == 0)
    std::snprintf(text, sizeof text, "%.0f GiB", mib / 1024);
  else
    std::snprintf(text, sizeof text, "%.1f GiB", mib / 1024);
  return text;
}

// How a graph is drawn: its colours, whether its edges are smoothed, and an optional marked
// point.
struct GraphLook {
  Srgb line{128, 128, 128};
  Srgb plot{255, 255, 255};  // the background it is drawn on, which the smoothing blends into
  bool smooth = false;
  const GraphPoint* mark = nullptr;
};

namespace graph_detail {

// At most one point per pixel column, each the largest of the samples that fall in it, so a
// peak shorter than a pixel still shows; a column of only gaps is a gap.
inline std::vector<GraphPoint> per_column(const std::vector<GraphPoint>& points, int columns) {
  if (int(points.size()) <= columns || columns < 2) return points;
  std::vector<GraphPoint> out;
  int column = -1;
  for (const GraphPoint& p : points) {
    const int c = std::min(columns - 1, int(p.x * columns));
    if (c != column) {
      out.push_back({(c + 0.5) / columns, p.y});
      column = c;
    } else {
      out.back().y = std::max(out.back().y, p.y);
    }
  }
  if (!out.empty()) out.front().x = 0, out.back().x = 1;
  return out;
}

inline uint32_t word(Srgb c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | uint32_t(c.b); }

inline uint32_t mix(uint32_t under, Srgb over, double alpha) {
  alpha = std::clamp(alpha, 0.0, 1.0);
  auto channel = [&](int shift, int value) {
    const double u = double((under >> shift) & 255);
    return uint32_t(std::lround(u + (value - u) * alpha)) << shift;
  };
  return channel(16, over.r) | channel(8, over.g) | channel(0, over.b);
}

inline double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay, len = dx * dx + dy * dy;
  const double t = len > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / len, 0.0, 1.0) : 0;
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The graph in software: the area under the line in a quarter of the line's colour, the line
// 1.5 pixels wide, and the mark a disc, every edge covered in proportion.
inline std::vector<uint32_t> rasterise(const std::vector<GraphPoint>& points, int w, int h,
                                       const GraphLook& look) {
  std::vector<uint32_t> pixels(size_t(w) * size_t(h), word(look.plot));
  auto px = [w](double x) { return 0.75 + x * (w - 1.5); };
  auto py = [h](double y) { return h - 0.75 - y * (h - 1.5); };
  struct Segment {
    double ax, ay, bx, by;
  };
  std::vector<Segment> segments;
  for (size_t i = 0; i + 1 < points.size(); ++i)
    if (points[i].y >= 0 && points[i + 1].y >= 0)
      segments.push_back(
          {px(points[i].x), py(points[i].y), px(points[i + 1].x), py(points[i + 1].y)});
  for (const GraphPoint& p : points)  // a lone figure between gaps is a dot
    if (p.y >= 0) segments.push_back({px(p.x), py(p.y), px(p.x), py(p.y)});
  const double half = 0.75;
  const uint32_t filled = mix(word(look.plot), look.line, 0.25);
  size_t first = 0;
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    return std::min(a.ax, a.bx) < std::min(b.ax, b.bx);
  });
  for (int x = 0; x < w; ++x) {
    const double cx = x + 0.5;
    while (first < segments.size() && std::max(segments[first].ax, segments[first].bx) < cx - 2 &&
           std::min(segments[first].ax, segments[first].bx) < cx - 2)
      ++first;
    // The area: under the line where a segment spans this column.
    for (size_t s = first; s < segments.size() && std::min(segments[s].ax, segments[s].bx) <= cx;
         ++s) {
      const Segment& g = segments[s];
      if (g.bx < cx || g.ax > cx || g.ax == g.bx) continue;
      const double top = g.ay + (g.by - g.ay) * (cx - g.ax) / (g.bx - g.ax);
      const int edge = std::max(0, int(top) - 1), full = std::min(h, edge + 3);
      for (int y = edge; y < full; ++y)  // the edge's pixels, in part
        pixels[size_t(y) * size_t(w) + size_t(x)] =
            mix(pixels[size_t(y) * size_t(w) + size_t(x)], look.line,
                0.25 * std::clamp(y + 1 - top, 0.0, 1.0));
      for (int y = full; y < h; ++y) pixels[size_t(y) * size_t(w) + size_t(x)] = filled;
      break;
    }
    // The line: the nearest segment near this column, only where it can reach.
    double lo = h, hi = 0;
    for (size_t s = first;
         s < segments.size() && std::min(segments[s].ax, segments[s].bx) <= cx + 2; ++s) {
      lo = std::min({lo, segments[s].ay, segments[s].by});
      hi = std::max({hi, segments[s].ay, segments[s].by});
    }
    for (int y = std::max(0, int(lo) - 2); y < std::min(h, int(hi) + 3); ++y) {
      double d = 1e9;
      for (size_t s = first;
           s < segments.size() && std::min(segments[s].ax, segments[s].bx) <= cx + 2; ++s) {
        const Segment& g = segments[s];
        d = std::min(d, segment_distance(cx, y + 0.5, g.ax, g.ay, g.bx, g.by));
      }
      uint32_t& p = pixels[size_t(y) * size_t(w) + size_t(x)];
      p = mix(p, look.line, half + 0.5 - d);
    }
  }
  if (look.mark && look.mark->y >= 0) {
    const double mx = px(look.mark->x), my = py(look.mark->y), r = 3.5;
    for (int y = std::max(0, int(my - r - 1)); y < std::min(h, int(my + r + 2)); ++y)
      for (int x = std::max(0, int(mx - r - 1)); x < std::min(w, int(mx + r + 2)); ++x) {
        uint32_t& p = pixels[size_t(y) * size_t(w) + size_t(x)];
        p = mix(p, look.line, r + 0.5 - std::hypot(x + 0.5 - mx, y + 0.5 - my));
      }
  }
  return pixels;
}

inline Srgb mixed(Srgb a, Srgb b, double k) {
  return Srgb{int(std::lround(a.r + (b.r - a.r) * k)), int(std::lround(a.g + (b.g - a.g) * k)),
              int(std::lround(a.b + (b.b - a.b) * k))};
}

// The flat look: Xlib's own polygons and lines, no blending.
inline void draw_flat(Display* display, Drawable target, GC gc, const SStyle_Manager& styles,
                      const std::vector<GraphPoint>& points, const Rect& box,
                      const GraphLook& look) {
  auto px = [&](double x) { return short(box.x + std::lround(x * (box.w - 1))); };
  auto py = [&](double y) { return short(box.y + box.h - 1 - std::lround(y * (box.h - 1))); };
  const unsigned long fill = qv_widget_pixel(styles, mixed(look.plot, look.line, 0.25));
  const unsigned long line = qv_widget_pixel(styles, look.line);
  for (size_t i = 0; i < points.size();) {
    if (points[i].y < 0) {
      ++i;
      continue;
    }
    std::vector<XPoint> run;
    for (; i < points.size() && points[i].y >= 0; ++i)
      run.push_back({px(points[i].x), py(points[i].y)});
    std::vector<XPoint> area = run;
    area.push_back({run.back().x, short(box.bottom() - 1)});
    area.push_back({run.front().x, short(box.bottom() - 1)});
    xf::set_brush(display, gc, fill);
    if (run.size() > 1)
      XFillPolygon(display, target, gc, area.data(), int(area.size()), Nonconvex, CoordModeOrigin);
    xf::set_pen(display, gc, line, 1);
    if (run.size() > 1)
      XDrawLines(display, target, gc, run.data(), int(run.size()), CoordModeOrigin);
    else
      XDrawPoint(display, target, gc, run[0].x, run[0].y);
  }
  if (look.mark && look.mark->y >= 0) {
    xf::set_brush(display, gc, line);
    XFillArc(display, target, gc, px(look.mark->x) - 3, py(look.mark->y) - 3, 7, 7, 0, 360 * 64);
  }
}

// What a smoothed graph's pixels depend on, all of it.
struct SmoothKey {
  int w = 0, h = 0;
  uint32_t line = 0, plot = 0;
  bool marked = false;
  GraphPoint mark{0, 0};
  std::vector<GraphPoint> points;

  bool operator==(const SmoothKey& o) const {
    auto same = [](const GraphPoint& a, const GraphPoint& b) { return a.x == b.x && a.y == b.y; };
    return w == o.w && h == o.h && line == o.line && plot == o.plot && marked == o.marked &&
           same(mark, o.mark) && points.size() == o.points.size() &&
           std::equal(points.begin(), points.end(), o.points.begin(), same);
  }
};

// Smoothed graphs kept on the server: a redraw that shows the same graph again copies it instead
// of rasterising it and sending its pixels anew (a panel's graph is most of a frame's bytes).
// The newest first; one display's pixmaps go when it closes.
struct SmoothPixmap {
  Display* display = nullptr;
  SmoothKey key;
  Pixmap pixmap = 0;
};
constexpr size_t kSmoothPixmapLimit = 24;

// Never destroyed: a display closed while the program exits still calls forget_smooth_pixmaps.
inline std::vector<SmoothPixmap>& smooth_pixmaps() {
  static auto* held = new std::vector<SmoothPixmap>;
  return *held;
}

inline int forget_smooth_pixmaps(Display* display, XExtCodes*) {
  auto& held = smooth_pixmaps();
  held.erase(std::remove_if(held.begin(), held.end(),
                            [display](const SmoothPixmap& p) { return p.display == display; }),
             held.end());
  return 0;
}

// The pixmap holding the graph `key` describes, made on a miss; 0 when none can be made.
inline Pixmap smooth_pixmap(Display* display, Drawable target, SmoothKey&& key,
                            const GraphLook& look) {
  auto& held = smooth_pixmaps();
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i].display != display || !(held[i].key == key)) continue;
    std::rotate(held.begin(), held.begin() + long(i), held.begin() + long(i) + 1);
    return held.front().pixmap;
  }
  const int screen = QVXDefaultScreen(display);
  const Pixmap pixmap = XCreatePixmap(display, target, unsigned(key.w), unsigned(key.h),
                                      unsigned(QVXDefaultDepth(display, screen)));
  if (!pixmap) return 0;
  // A GC of its own: the widgets' one may be clipped to a partial frame's damage.
  GC own = XCreateGC(display, pixmap, 0, nullptr);
  std::vector<uint32_t> pixels = rasterise(key.points, key.w, key.h, look);
  const bool put =
      own && xf::card_detail::put_words(display, pixmap, own, pixels, key.w, key.h, 0, 0);
  if (own) XFreeGC(display, own);
  if (!put) {
    XFreePixmap(display, pixmap);
    return 0;
  }
  if (std::none_of(held.begin(), held.end(),
                   [display](const SmoothPixmap& p) { return p.display == display; }))
    QVXOnCloseDisplay(display, forget_smooth_pixmaps);
  if (held.size() >= kSmoothPixmapLimit) {
    XFreePixmap(held.back().display, held.back().pixmap);
    held.pop_back();
  }
  held.insert(held.begin(), SmoothPixmap{display, std::move(key), pixmap});
  return pixmap;
}

// The smoothed graph copied into `box` from its pixmap; false when it could not be.
inline bool copy_smooth(Display* display, Drawable target, GC gc, std::vector<GraphPoint> points,
                        const Rect& box, const GraphLook& look) {
  SmoothKey key;
  key.w = box.w;
  key.h = box.h;
  key.line = word(look.line);
  key.plot = word(look.plot);
  key.marked = look.mark != nullptr;
  if (look.mark) key.mark = *look.mark;
  key.points = std::move(points);
  const Pixmap pixmap = smooth_pixmap(display, target, std::move(key), look);
  if (!pixmap) return false;
  XGCValues values;
  values.graphics_exposures = False;  // a pixmap is always whole: no NoExpose to wait for
  XChangeGC(display, gc, GCGraphicsExposures, &values);
  XCopyArea(display, pixmap, target, gc, 0, 0, unsigned(box.w), unsigned(box.h), box.x, box.y);
  return true;
}

}  // namespace graph_detail

// The graph of `points` filling `box` on its plot colour.
inline void draw_graph(Display* display, Drawable target, GC gc, const SStyle_Manager& styles,
                       const Rect& box, const std::vector<GraphPoint>& points,
                       const GraphLook& look) {
  if (!box.shown()) return;
  const std::vector<GraphPoint> shown = graph_detail::per_column(points, box.w);
  if (look.smooth && graph_detail::copy_smooth(display, target, gc, shown, box, look)) return;
  xf::set_brush(display, gc, qv_widget_pixel(styles, look.plot));
  XFillRectangle(display, target, gc, box.x, box.y, unsigned(box.w), unsigned(box.h));
  graph_detail::draw_flat(display, target, gc, styles, shown, box, look);
}

// The selected process's memory over the kept history: its name and current figure above, the
// graph with the peak marked and labelled ("peak 7.8 GiB at 14:02:31"), and the time axis under
// it in minutes before the newest sample.
struct HistoryPanel {
  Display* display;
  int screen;
  Window window;
  GC gc;
  SStyle_Manager* styles;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool visible = true;

  const History* history = nullptr;
  std::optional<ProcessKey> process;  // none: nothing selected
  std::string title;                  // "llama-server (2345) on GPU 0"
  std::optional<uint64_t> gpu_total;  // the process's GPU's memory: the scale, where known
  bool own_scale = false;             // scaled to the process's own peak instead (`y`, a click)
  Srgb accent{128, 128, 128};
  Srgb plot{255, 255, 255};
  bool themed = false;
  // A replay's moment, marked on the graph across the recording's whole span.
  std::optional<double> cursor_time;

  HistoryPanel(Display* display, int screen, Window window, GC gc, SStyle_Manager* styles)
      : display(display), screen(screen), window(window), gc(gc), styles(styles) {}

  // The graph's look now: the accent, smoothed, where the look is rounded; grey and flat
  // elsewhere.
  GraphLook look() const {
    GraphLook l;
    l.smooth = xf::rounded_active();
    l.line = l.smooth && themed ? accent : Srgb{128, 128, 128};
    l.plot = plot;
    return l;
  }

  // One part: the panel. It changes with a new sample, another process or another look, and not
  // otherwise.
  void report_parts(QvDamage& damage) const {
    QvSignature s;
    s.add(x1, y1, x2, y2, visible, title, accent, plot, themed, xf::rounded_active());
    s.add((long long)gpu_total.value_or(0), own_scale);
    if (styles) s.add(styles->resolve(""));
    s.add((const void*)history, history ? (long long)history->recorded() : -1LL);
    if (process) s.add(process->pid, (long long)process->start_time, process->gpu);
    s.add(cursor_time.value_or(-1));
    damage.report(qv_part_key(this), s.value, qv_part_rect(x1, y1, x2, y2, xf::drawing_margin()));
  }

  void draw() { draw(window); }

  // The scale the graph is drawn to, in bytes: the GPU's total, else (or with own_scale) the
  // process's peak with room above it for the peak's label; 0 without a figure.
  uint64_t scale_bytes() const {
    const ProcessTrack* track = history && process ? history->process(*process) : nullptr;
    if (!own_scale && gpu_total && *gpu_total > 0) return *gpu_total;
    if (!track || !track->peak_bytes || *track->peak_bytes == 0) return gpu_total.value_or(0);
    return *track->peak_bytes + *track->peak_bytes / 4;
  }

  // Where the graph goes inside the panel: under the title, over the time axis, right of the
  // memory axis's labels.
  Rect graph_box() const {
    if (!styles) return {};
    const SStyle style = styles->resolve("");
    if (!style.font) return {};
    const int line_h = style.font->ascent + style.font->descent;
    const int pad = xf::scaled(8);
    const int h = y2 - y1 - 2 * pad - 2 * line_h - xf::scaled(12);
    int labels = 0;
    for (uint64_t tick : memory_ticks(scale_bytes(), memory_tick_room(h, line_h)))
      labels = std::max(labels, xf::text_width_cached(style.font, tick_memory(tick)));
    const int left = x1 + pad + (labels ? labels + xf::scaled(6) : 0);
    return Rect{left, y1 + pad + line_h + xf::scaled(6), x2 - pad - left, h};
  }

  // As many memory ticks as a graph this tall holds with a line of room between their labels.
  static int memory_tick_room(int graph_h, int line_h) {
    return std::clamp(graph_h / std::max(1, 2 * line_h), 1, 4);
  }

  void draw(Drawable target) {
    if (!visible || x2 - x1 < 60 || y2 - y1 < 40 || !styles) return;
    const SStyle style = styles->resolve("");
    if (!style.font) return;
    xf::draw_polished(display, target, gc, style, x1, y1, x2, y2);
    const int pad = xf::scaled(8);
    const int top_base = y1 + pad + style.font->ascent;
    const ProcessTrack* track = history && process ? history->process(*process) : nullptr;
    const std::string now = track && track->last_bytes ? "now " + short_memory(*track->last_bytes)
                                                       : std::string(track ? "now N/A" : "");
    const int now_w = xf::text_width_cached(style.font, now);
    const uint64_t scale = scale_bytes();
    std::string heading = title.empty() ? "memory over time" : title;
    if (process && scale)
      heading +=
          own_scale || !gpu_total ? ", to its peak" : ", of the GPU's " + tick_memory(*gpu_total);
    text(target, style, x1 + pad, top_base,
         TListView::shorten(style, heading, x2 - x1 - 3 * pad - now_w, "\u2026"));
    text(target, style, x2 - pad - now_w, top_base, now);

    const Rect box = graph_box();
    if (box.h < 10 || box.w < 10) return;
    GraphLook l = look();
    std::vector<GraphPoint> points;
    GraphPoint peak{0, -1};
    if (track && track->peak_bytes && scale) {
      points = graph_points(*history, history->process_memory(*process), double(scale));
      peak = {time_x(track->peak_steady), std::min(1.0, double(*track->peak_bytes) / scale)};
      l.mark = &peak;
    }
    const bool one_sample = history && history->size() == 1;
    draw_graph(display, target, gc, *styles, box, one_sample ? std::vector<GraphPoint>{} : points,
               l);
    if (one_sample && l.mark) {  // a dot, and its level across the graph
      const int y = box.y + box.h - 1 - int(std::lround(peak.y * (box.h - 1)));
      xf::set_pen(display, gc, qv_widget_pixel(*styles, l.line), xf::scaled_line(1));
      XDrawLine(display, target, gc, box.x, y, box.right() - 1, y);
      const int r = xf::scaled(3);
      xf::set_brush(display, gc, qv_widget_pixel(*styles, l.line));
      XFillArc(display, target, gc, box.right() - 1 - r, y - r, unsigned(2 * r + 1),
               unsigned(2 * r + 1), 0, 360 * 64);
    }
    if (cursor_time && history && history->size() >= 2) {
      const int cx = box.x + int(std::lround(time_x(*cursor_time) * (box.w - 1)));
      xf::set_pen(display, gc, style.fg, 1);
      XDrawLine(display, target, gc, cx, box.y, cx, box.bottom() - 1);
    }
    xf::set_pen(display, gc, style.border, 1);
    XDrawRectangle(display, target, gc, box.x - 1, box.y - 1, unsigned(box.w + 1),
                   unsigned(box.h + 1));
    draw_memory_axis(target, style, box, scale);
    const int line_h = style.font->ascent + style.font->descent;
    if (!track) {
      text(target, style, box.x + 6, box.y + line_h + 4,
           process ? "no samples yet" : "select a process to see its memory over time");
    } else if (track->peak_bytes) {
      const std::string label =
          "peak " + short_memory(*track->peak_bytes) + " at " + clock_text(track->peak_time);
      const int label_w = xf::text_width_cached(style.font, label);
      const int mark_x = box.x + int(std::lround(peak.x * (box.w - 1)));
      const int mark_y = box.y + box.h - 1 - int(std::lround(peak.y * (box.h - 1)));
      const int lx = std::clamp(mark_x - label_w / 2, box.x + 4, box.right() - 4 - label_w);
      int ly = mark_y - xf::scaled(7);  // over the mark, or under it where it is near the top
      if (ly - style.font->ascent < box.y + 2) ly = mark_y + xf::scaled(7) + style.font->ascent;
      text(target, style, lx, std::min(ly, box.bottom() - style.font->descent - 2), label);
    }
    draw_axis(target, style, box);
  }

 private:
  // Where a moment of the steady clock falls between the oldest and newest kept samples.
  double time_x(double t) const {
    if (!history || history->size() < 2) return 1;
    const double first = history->steady_time_of(0);
    const double last = history->steady_time_of(history->size() - 1);
    return last > first ? std::clamp((t - first) / (last - first), 0.0, 1.0) : 1;
  }

  // Round memory figures up the left side, each label's middle at its tick.
  void draw_memory_axis(Drawable target, const SStyle& style, const Rect& box, uint64_t scale) {
    if (!scale) return;
    xf::set_pen(display, gc, style.border, 1);
    const int middle = (style.font->ascent - style.font->descent) / 2;
    const int line_h = style.font->ascent + style.font->descent;
    for (uint64_t tick : memory_ticks(scale, memory_tick_room(box.h, line_h))) {
      const int y = box.y + box.h - 1 - int(std::lround(double(tick) / scale * (box.h - 1)));
      XDrawLine(display, target, gc, box.x - xf::scaled(4), y, box.x - 1, y);
      const std::string label = tick_memory(tick);
      const int w = xf::text_width_cached(style.font, label);
      const int base = std::clamp(y + middle, box.y + style.font->ascent, box.bottom());
      text(target, style, box.x - xf::scaled(6) - w, base, label);
    }
  }

  // "now" at the right end, and round steps before it, each label centred on its tick.
  void draw_axis(Drawable target, const SStyle& style, const Rect& box) {
    if (!history || history->size() == 0) return;
    const double span = history->steady_time_of(history->size() - 1) - history->steady_time_of(0);
    const int base = box.bottom() + 4 + style.font->ascent;
    const int now_w = xf::text_width_cached(style.font, "now");
    text(target, style, box.right() - now_w, base, "now");
    const TimeTicks ticks = time_ticks(span, 6);
    xf::set_pen(display, gc, style.border, 1);
    int free_right = box.right() - now_w - 8;  // labels go right to left, none over another
    for (int k = 1; k <= ticks.count; ++k) {
      const int x = box.right() - 1 - int(std::lround(k * ticks.step / span * (box.w - 1)));
      XDrawLine(display, target, gc, x, box.bottom(), x, box.bottom() + 3);
      const std::string label = tick_label(ticks, k);
      const int w = xf::text_width_cached(style.font, label);
      if (x + w / 2 < free_right && x - w / 2 >= box.x) {
        text(target, style, x - w / 2, base, label);
        free_right = x - w / 2 - 8;
      }
    }
  }

  void text(Drawable target, const SStyle& style, int x, int baseline, const std::string& s) {
    xf::draw_text(display, target, gc, style.font, style.fg, x, baseline, s);
  }
};
