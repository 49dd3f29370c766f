// The one table of places: every widget's rectangle and the table's column widths, computed from
// the window's size and the number of GPUs. The window, the tests, the benchmarks and the scripts
// (through `vramtally --print-layout WxH`) all take their rectangles and click points from here.
//
// At the default 960x680 the title, status line, controls and summary keep the places they have
// always had; the device lines and the command line come out of the table's height. Smaller
// windows get narrower margins, compact controls that wrap onto a second row, and drop the title,
// the command line and the device lines (in that order of need) before the controls would leave
// the window.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "view/columns.h"

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool shown() const { return w > 0 && h > 0; }
  int right() const { return x + w; }
  int bottom() const { return y + h; }
  int center_x() const { return x + w / 2; }
  int center_y() const { return y + h / 2; }
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

struct Layout {
  int width = 0, height = 0;
  int device_count = 0;        // the number of GPUs this layout has room for
  bool system_memory = false;  // room for the SYS MEM column
  bool gpu_activity = false;   // room for the GPU% column
  bool nodes = false;          // room for the NODE column (a fleet's rows)
  Rect title, status, devices, table, command_line, top_label, top_entry, refresh, example, summary;
  Rect history;  // the selected process's memory over time: beside the table, else under it
  // The group control after the example button where the row has room (else only its key
  // works), and the filter field after it, else over the command line while it is open.
  Rect group, filter;
  Rect end_process;        // at the right end of the controls' last row, where it fits
  int device_columns = 1;  // device lines side by side
  int device_lines = 0;    // lines of the device list shown (it scrolls when fewer than needed)
  int device_line_height = 16;
  std::array<int, kColumnCount> column_widths{};  // 0: the column is left out at this width
};

namespace layout_detail {

// Places the four controls left to right from `x`, wrapping onto a new row when the next one
// would pass `right`; returns the number of rows.
inline int flow_controls(Layout& l, int x, int right, int control_h, int row_gap,
                         const int (&widths)[4], const int (&gaps)[4]) {
  Rect* controls[4] = {&l.top_label, &l.top_entry, &l.refresh, &l.example};
  int cx = x, row = 0;
  for (int i = 0; i < 4; ++i) {
    int w = std::min(widths[i], right - x);
    if (cx != x) cx += gaps[i];
    if (cx != x && cx + w > right) {
      ++row;
      cx = x;
    }
    *controls[i] = Rect{cx, row * (control_h + row_gap), w, control_h};
    cx += w;
  }
  return row + 1;
}

// The columns for a table whose cells start 2 pixels in from each edge.
inline void place_columns(Layout& l, bool system_memory, bool gpu_activity, bool nodes = false) {
  const int inner = std::max(0, l.table.w - 4);
  // The host's memory and CPU only where the window is wide.
  const bool wide = inner >= 1000;
  int natural[kColumnCount] = {};
  natural[kColPid] = 70;
  natural[kColUser] = 110;
  natural[kColGpu] = 44;
  natural[kColType] = 64;
  natural[kColMem] = 100;
  natural[kColGpuUtil] = gpu_activity ? 56 : 0;
  natural[kColSysMem] = system_memory ? 100 : 0;
  natural[kColNode] = nodes ? 120 : 0;
  natural[kColPeak] = 90;
  natural[kColHostMem] = wide ? 90 : 0;
  natural[kColCpu] = wide ? 56 : 0;
  natural[kColContainer] = 200;
  // A fleet's rows tell nothing of their host, their kind or their peak while watched here.
  if (nodes) natural[kColHostMem] = natural[kColCpu] = natural[kColType] = natural[kColPeak] = 0;
  const int command_min = 140;
  auto fixed_sum = [&] {
    int s = 0;
    for (int c = 0; c < kColumnCount; ++c)
      if (c != kColCommand) s += l.column_widths[size_t(c)];
    return s;
  };
  for (int c = 0; c < kColumnCount; ++c)
    l.column_widths[size_t(c)] = c == kColCommand ? 0 : natural[c];
  for (TableColumn c : kColumnDropOrder)
    if (fixed_sum() + command_min > inner) l.column_widths[size_t(c)] = 0;
  if (fixed_sum() + command_min > inner) {
    // PID and memory share what the command does not need: at least a third goes to it.
    const int command = std::max(inner / 3, inner - fixed_sum());
    const int left = std::max(0, inner - command);
    l.column_widths[kColPid] = left * natural[kColPid] / (natural[kColPid] + natural[kColMem]);
    l.column_widths[kColMem] = left - l.column_widths[kColPid];
  }
  l.column_widths[kColCommand] = std::max(0, inner - fixed_sum());
}

// The group control and the filter field on the example button's row, to its right.
inline void place_group_and_filter(Layout& l, int right, int gap, int group_w) {
  const Rect& after = l.example;
  int x = after.right() + gap;
  if (x + group_w <= right) {
    l.group = Rect{x, after.y, group_w, after.h};
    x = l.group.right() + gap;
  }
  if (x + 100 <= right)
    l.filter = Rect{x, after.y, std::min(right - x, 320), after.h};
  else
    l.filter = l.command_line;
}

// The places at scale 1, with a SYS MEM column when `system_memory` and a GPU% column when
// `gpu_activity`, and a NODE column when `nodes`.
inline Layout design_layout(int width, int height, int devices, bool system_memory,
                            bool gpu_activity, bool nodes = false) {
  Layout l;
  l.width = width = std::max(1, width);
  l.height = height = std::max(1, height);
  l.device_count = std::max(0, devices);
  l.system_memory = system_memory;
  l.gpu_activity = gpu_activity;
  l.nodes = nodes;
  const bool roomy_x = width >= 480, roomy_y = height >= 520;
  const int m = roomy_x ? 20 : std::max(4, width / 40);
  const int inner_w = std::max(0, width - 2 * m);

  // Controls: the classic widths when they fit on one row, compact ones otherwise.
  const int control_h = roomy_y ? 34 : (height >= 300 ? 28 : 24);
  const int row_gap = roomy_y ? 6 : 3;
  static const int roomy_widths[4] = {50, 60, 120, 180}, roomy_gaps[4] = {0, 5, 15, 20};
  static const int compact_widths[4] = {44, 44, 80, 150}, compact_gaps[4] = {0, 4, 8, 8};
  const bool classic = m + 450 <= width - m;
  const int rows =
      flow_controls(l, m, width - m, control_h, row_gap, classic ? roomy_widths : compact_widths,
                    classic ? roomy_gaps : compact_gaps);
  const int controls_h = rows * control_h + (rows - 1) * row_gap;

  int content_top, controls_top, content_bottom;
  if (roomy_y) {
    l.title = Rect{m, 12, inner_w, 26};
    l.status = Rect{m, 40, inner_w, 26};
    content_top = 70;
    l.summary = Rect{m, height - 80, inner_w, 28};
    controls_top = height - 135 - (controls_h - control_h);
    l.command_line = Rect{m, controls_top - 37, inner_w, 20};
    content_bottom = l.command_line.y - 2;
  } else {
    const int v = height >= 300 ? 8 : 4;
    const int line_h = height >= 300 ? 20 : 18;
    int y = v;
    if (height >= 300) {
      l.title = Rect{m, y, inner_w, line_h};
      y += line_h + 2;
    }
    l.status = Rect{m, y, inner_w, line_h};
    content_top = y + line_h + 2;
    l.summary = Rect{m, height - v - line_h, inner_w, line_h};
    controls_top = l.summary.y - row_gap - controls_h;
    l.command_line = Rect{m, controls_top - row_gap - line_h, inner_w, line_h};
    content_bottom = l.command_line.y - 2;
    // The table keeps one row before the command line gets a place.
    const int table_min = 20 + 4 + 18;
    if (content_bottom - content_top < table_min) {
      l.command_line = Rect{};
      content_bottom = controls_top - row_gap;
    }
  }
  for (Rect* r : {&l.top_label, &l.top_entry, &l.refresh, &l.example}) r->y += controls_top;
  const int end_w = classic ? 120 : 96;
  if (width - m - end_w >= l.example.right() + (classic ? 20 : 8))
    l.end_process = Rect{width - m - end_w, l.example.y, end_w, control_h};
  place_group_and_filter(l,
                         l.end_process.shown() ? l.end_process.x - (classic ? 20 : 8) : width - m,
                         classic ? 20 : 8, classic ? 130 : 100);

  // Device lines: at most a third of the room above the table; side by side where the width
  // allows rather than scrolling, and a scrolling list when even that is not enough.
  const int room = std::max(0, content_bottom - content_top);
  if (devices > 0) {
    const int cap = std::max(0, (room / 3 - 4) / l.device_line_height);
    const int max_columns = std::max(1, std::min(4, inner_w / 440));
    l.device_columns = 1;
    while (l.device_columns < max_columns &&
           (devices + l.device_columns - 1) / l.device_columns > cap)
      ++l.device_columns;
    const int needed = (devices + l.device_columns - 1) / l.device_columns;
    l.device_lines = std::min(needed, cap);
    if (l.device_lines > 0)
      l.devices = Rect{m, content_top, inner_w, l.device_lines * l.device_line_height};
  }
  const int table_top = l.devices.shown() ? l.devices.bottom() + 4 : content_top;
  l.table = Rect{m, table_top, inner_w, std::max(0, content_bottom - table_top)};
  // The history panel: beside a wide table, under a tall one, else left out.
  if (inner_w >= 1200 && l.table.h >= 160) {
    // A readable shape: at least 1.5 times as wide as it is tall, at most 3 times; it grows with
    // the window up to a third of its width.
    const int panel_w =
        std::max(std::min(520, inner_w / 3), std::min(inner_w / 3, l.table.h * 3 / 2));
    const int panel_h = std::clamp(panel_w * 2 / 3, panel_w / 3, l.table.h);
    l.history = Rect{l.table.right() - panel_w, l.table.y, panel_w, panel_h};
    l.table.w -= panel_w + 10;
  } else if (inner_w >= 300 && l.table.h >= 300) {
    const int panel_h = std::min(200, l.table.h / 3);
    l.history = Rect{m, l.table.bottom() - panel_h, inner_w, panel_h};
    l.table.h -= panel_h + 6;
  }
  place_columns(l, system_memory, gpu_activity, nodes);
  return l;
}

// Each edge is scaled on its own, so rectangles and columns that touch at scale 1 still touch.
inline int scale_edge(int v, double scale) { return int(std::lround(v * scale)); }

inline Rect scale_rect(const Rect& r, double scale) {
  if (!r.shown()) return Rect{};
  const int x = scale_edge(r.x, scale), y = scale_edge(r.y, scale);
  return Rect{x, y, scale_edge(r.right(), scale) - x, scale_edge(r.bottom(), scale) - y};
}

}  // namespace layout_detail

// Every place for a window of width x height holding `devices` GPUs at a scale factor (1 at
// 96 DPI), with a SYS MEM column when `system_memory`, a GPU% column when `gpu_activity` and a
// NODE column when `nodes`: the
// places of a window 1/scale as large, every edge grown by the factor. Pure arithmetic: no font,
// no display, so tests and scripts compute the same places the window uses.
inline Layout compute_layout(int width, int height, int devices, double scale = 1.0,
                             bool system_memory = false, bool gpu_activity = false,
                             bool nodes = false) {
  using namespace layout_detail;
  width = std::max(1, width);
  height = std::max(1, height);
  // The factor gives way in a window too small to hold the smallest layout grown by it.
  if (scale > 1.0) scale = std::min(scale, std::max(1.0, std::min(width / 200.0, height / 150.0)));
  if (!(scale > 0) || scale == 1.0)
    return design_layout(width, height, devices, system_memory, gpu_activity, nodes);
  Layout l = design_layout(std::max(1, int(width / scale)), std::max(1, int(height / scale)),
                           devices, system_memory, gpu_activity, nodes);
  l.width = width;
  l.height = height;
  for (Rect* r :
       {&l.title, &l.status, &l.devices, &l.table, &l.command_line, &l.top_label, &l.top_entry,
        &l.refresh, &l.example, &l.summary, &l.history, &l.group, &l.filter, &l.end_process})
    *r = scale_rect(*r, scale);
  l.device_line_height = scale_edge(l.device_line_height, scale);
  // Columns by their edges inside the table's cells, the last one reaching the table's end.
  int edge = 0, scaled_edge = 0;
  int last = -1;
  for (TableColumn c : kColumnsOnScreen)
    if (l.column_widths[size_t(c)] > 0) last = c;
  for (TableColumn c : kColumnsOnScreen) {
    int& w = l.column_widths[size_t(c)];
    if (w <= 0) continue;
    edge += w;
    const int next = c == last ? std::max(0, l.table.w - 4) : scale_edge(edge, scale);
    w = std::max(0, next - scaled_edge);
    scaled_edge = next;
  }
  return l;
}

// Where a column's cells start: the table's left edge and the columns before it on screen.
inline int column_x(const Layout& l, TableColumn column) {
  int x = l.table.x + 2;
  for (int c = 0; c < column; ++c) x += l.column_widths[size_t(c)];
  return x;
}

// "name x y w h" lines for scripts: one per place, then the column widths.
inline std::string layout_text(const Layout& l) {
  std::string out;
  char line[96];
  const std::pair<const char*, const Rect*> places[] = {{"title", &l.title},
                                                        {"status", &l.status},
                                                        {"devices", &l.devices},
                                                        {"table", &l.table},
                                                        {"command_line", &l.command_line},
                                                        {"top_label", &l.top_label},
                                                        {"top_entry", &l.top_entry},
                                                        {"refresh", &l.refresh},
                                                        {"example", &l.example},
                                                        {"summary", &l.summary},
                                                        {"history", &l.history},
                                                        {"group", &l.group},
                                                        {"filter", &l.filter},
                                                        {"end_process", &l.end_process}};
  for (const auto& [name, r] : places) {
    std::snprintf(line, sizeof line, "%s %d %d %d %d\n", name, r->x, r->y, r->w, r->h);
    out += line;
  }
  out += "columns";
  for (int w : l.column_widths) out += " " + std::to_string(w);
  out += "\n";
  return out;
}
