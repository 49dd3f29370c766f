// The table's columns; every view of the table shares them. On screen they come in this order,
// except the command, which takes the width that is left, last.
#pragma once

// SYS MEM, the system memory a process holds through a GPU with memory of its own, is shown only
// while a row has such a figure.
enum TableColumn {
  kColPid,
  kColUser,
  kColGpu,
  kColType,
  kColMem,
  kColSysMem,
  kColCommand,
  kColPeak,
  kColumnCount
};
inline const char* const kColumnCaptions[kColumnCount] = {"PID",     "USER",    "GPU",     "TYPE",
                                                          "GPU MEM", "SYS MEM", "COMMAND", "PEAK"};

// The columns in their order on screen.
inline int column_on_screen(int position) {
  if (position == kColumnCount - 1) return kColCommand;
  return position < kColCommand ? position : position + 1;
}
