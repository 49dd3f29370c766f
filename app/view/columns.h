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
  kColCommand,
  kColGpuUtil,  // how busy the process keeps its GPU, while a row's source can tell
  kColHostMem,  // the resident set, and CPU% beside it: in a wide window
  kColCpu,
  kColumnCount
};
inline const char* const kColumnCaptions[kColumnCount] = {
    "PID", "USER", "GPU", "TYPE", "GPU MEM", "SYS MEM", "COMMAND", "GPU%", "HOST MEM", "CPU%"};

// The columns in their order on screen; the command takes the width that is left, last.
inline constexpr TableColumn kColumnsOnScreen[kColumnCount] = {
    kColPid,     kColUser,   kColGpu,     kColType, kColMem,
    kColGpuUtil, kColSysMem, kColHostMem, kColCpu,  kColCommand};
// Left out first when a table is narrow: the host's figures, system memory, GPU%, the device, the
// kind, the owner.
inline constexpr TableColumn kColumnDropOrder[] = {kColCpu, kColHostMem, kColSysMem, kColGpuUtil,
                                                   kColGpu, kColType,    kColUser};
