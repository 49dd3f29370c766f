// The table's columns, in their order on screen (the command last, taking the width that is
// left); every view of the table shares them.
#pragma once

// SYS MEM, the system memory a process holds through a GPU with memory of its own, is shown only
// while a row has such a figure. PEAK is the most memory the process has held while watched.
enum TableColumn {
  kColPid,
  kColUser,
  kColGpu,
  kColType,
  kColMem,
  kColSysMem,
  kColPeak,
  kColContainer,
  kColCommand,
  kColumnCount
};
inline const char* const kColumnCaptions[kColumnCount] = {
    "PID", "USER", "GPU", "TYPE", "GPU MEM", "SYS MEM", "PEAK", "CONTAINER", "COMMAND"};
// Left out first when a table is narrow: the peak, system memory, the device, the kind, the
// container, the owner.
inline constexpr TableColumn kColumnDropOrder[] = {kColPeak, kColSysMem,    kColGpu,
                                                   kColType, kColContainer, kColUser};
