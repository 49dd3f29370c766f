// The table's columns, in their order on screen; every view of the table shares them.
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
  kColContainer,
  kColCommand,
  kColumnCount
};
inline const char* const kColumnCaptions[kColumnCount] = {
    "PID", "USER", "GPU", "TYPE", "GPU MEM", "SYS MEM", "CONTAINER", "COMMAND"};
// Left out first when a table is narrow: system memory, the device, the kind, the container, the
// owner.
inline constexpr TableColumn kColumnDropOrder[] = {kColSysMem, kColGpu, kColType, kColContainer,
                                                   kColUser};
