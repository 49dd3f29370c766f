#include "terminal/screen_layout.h"

#include <algorithm>
#include <string>

namespace {

void place_columns(ScreenLayout& l, const std::array<int, kColumnCount>& natural) {
  for (int c = 0; c < kColumnCount; ++c)
    if (c != kColCommand)
      l.column_widths[size_t(c)] = std::clamp(natural[size_t(c)], 0, kWidestCell);
  l.column_widths[kColContainer] =
      std::clamp(natural[kColContainer], 0, std::max(kWidestCell, l.cols / kContainerShare));
  auto fixed = [&] {
    int sum = 0;
    for (int c = 0; c < kColumnCount; ++c)
      if (c != kColCommand && l.column_widths[size_t(c)] > 0)
        sum += l.column_widths[size_t(c)] + kColumnGap;
    return sum;
  };
  for (TableColumn c : kColumnDropOrder)
    if (fixed() + kCommandMinWidth > l.cols) l.column_widths[size_t(c)] = 0;
  l.column_widths[kColCommand] = std::max(0, l.cols - fixed());
  int x = 0;
  for (TableColumn c : kColumnsOnScreen) {
    l.column_x[size_t(c)] = x;
    if (l.column_widths[size_t(c)] > 0) x += l.column_widths[size_t(c)] + kColumnGap;
  }
}

}  // namespace

ScreenLayout compute_screen_layout(int cols, int rows, int devices,
                                   const std::array<int, kColumnCount>& natural) {
  ScreenLayout l;
  l.cols = cols;
  l.rows = rows;
  l.too_small = cols < kTerminalMinCols || rows < kTerminalMinRows;
  if (l.too_small) return l;
  int y = 0;
  if (rows >= 12) l.title_row = y++;
  l.status_row = y++;
  l.keys_row = rows - 1;
  l.summary_row = rows - 2;
  l.command_row = rows - 3;
  // The header and the device lines share what is left; the lines take at most a third of it.
  const int room = l.command_row - y - 1;
  l.device_lines = std::min(std::max(0, devices), room / 3);
  l.devices_row = y;
  y += l.device_lines;
  l.header_row = y++;
  l.table_row = y;
  l.table_rows = l.command_row - y;
  place_columns(l, natural);
  return l;
}

std::vector<KeyBarItem> key_bar(int cols) {
  // In the order on screen, each with its rank: the higher leave first when room runs short.
  static const struct {
    int number;
    const char* label;
    int rank;
  } kKeys[] = {{1, "Help", 0}, {3, "Search", 5}, {4, "Filter", 3}, {5, "Refresh", 4},
               {6, "Sort", 6}, {9, "End", 2},    {10, "Quit", 1}};
  const int count = int(sizeof kKeys / sizeof kKeys[0]);
  for (int shown = count; shown > 0; --shown) {
    std::vector<KeyBarItem> items;
    int x = 0;
    for (const auto& k : kKeys) {
      if (k.rank >= shown) continue;
      const int width = int(std::to_string(k.number).size()) + 1 + int(std::string(k.label).size());
      items.push_back({k.number, k.label, x, width});
      x += width + 1;
    }
    if (x - 1 <= cols) return items;
  }
  return {};
}
