// The table's columns, in their order on screen (the command last, taking the width that is
// left); every view of the table shares them.
#pragma once

// SYS MEM, the system memory a process holds through a GPU with memory of its own, is shown only
// while a row has such a figure; GPU% while a row's source can tell it. PEAK is the most memory
// the process has held while watched; HOST MEM and CPU% are the process's use of the host, for a
// wide window. NODE names the machine of a fleet's row, shown while a row has one.
enum TableColumn {
  kColPid,
  kColUser,
  kColGpu,
  kColType,
  kColMem,
  kColGpuUtil,
  kColSysMem,
  kColPeak,
  kColHostMem,
  kColCpu,
  kColNode,
  kColContainer,
  kColCommand,
  kColumnCount
};
inline const char* const kColumnCaptions[kColumnCount] = {
    "PID",  "USER",     "GPU",  "TYPE", "GPU MEM",   "GPU%",   "SYS MEM",
    "PEAK", "HOST MEM", "CPU%", "NODE", "CONTAINER", "COMMAND"};

// The columns of numbers, which line up on the right.
inline constexpr bool kColumnRightAligned[kColumnCount] = {true, false, true, false, true,  true,
                                                           true, true,  true, true,  false, false};

// Every column, in its order on screen.
inline constexpr TableColumn kColumnsOnScreen[kColumnCount] = {
    kColPid,  kColUser,    kColGpu, kColType, kColMem,       kColGpuUtil, kColSysMem,
    kColPeak, kColHostMem, kColCpu, kColNode, kColContainer, kColCommand};
// Left out first when a table is narrow: the host's figures, the peak, system memory, GPU%, the
// device, the kind, the container, the owner, the machine.
inline constexpr TableColumn kColumnDropOrder[] = {
    kColCpu, kColHostMem, kColPeak,      kColSysMem, kColGpuUtil,
    kColGpu, kColType,    kColContainer, kColUser,   kColNode};
