// The terminal's rows and the table's columns for a screen of cols x rows cells: pure
// arithmetic, so tests compute the places the terminal uses. Short screens drop the title, then
// shrink the device lines; narrow ones drop the table's columns in the window's order. The last
// line is the function keys' bar (or a prompt), above it the summary and the command line.
#pragma once

#include <array>
#include <vector>

#include "view/columns.h"

inline constexpr int kTerminalMinCols = 40, kTerminalMinRows = 10;
inline constexpr int kColumnGap = 2;         // blanks between two columns
inline constexpr int kCommandMinWidth = 16;  // COMMAND keeps this much before a column goes
inline constexpr int kWidestCell = 20;       // a column other than CONTAINER and COMMAND
inline constexpr int kContainerShare = 5;    // CONTAINER grows to a fifth of a wide screen

struct ScreenLayout {
  int cols = 0, rows = 0;
  bool too_small = false;  // below kTerminalMinCols x kTerminalMinRows: only a note is shown
  int title_row = -1;      // -1: left out
  int status_row = 0;
  int devices_row = 0, device_lines = 0;  // the device list and how many of its lines show
  int header_row = 0, table_row = 0, table_rows = 0;
  int command_row = 0, summary_row = 0, keys_row = 0;
  std::array<int, kColumnCount> column_x{};       // where each column starts
  std::array<int, kColumnCount> column_widths{};  // 0: left out at this width
};

// `natural` is each column's wanted width (its caption with the sort mark, and its widest cell;
// 0 for a column with nothing to show). A column takes at most kWidestCell, CONTAINER at most
// the larger of that and a kContainerShare-th of the screen; COMMAND takes what the others leave.
ScreenLayout compute_screen_layout(int cols, int rows, int devices,
                                   const std::array<int, kColumnCount>& natural);

// One function key of the bar on the last line: "F5" then its label, from column `x`.
struct KeyBarItem {
  int number;         // 5 for F5
  const char* label;  // "Refresh"
  int x, width;       // where it is drawn, its key and label together
};
// The keys that fit in `cols` columns, left to right; the less used leave first.
std::vector<KeyBarItem> key_bar(int cols);
