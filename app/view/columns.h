// The table's columns, in their order on screen; every view of the table shares them.
#pragma once

enum TableColumn {
  kColPid,
  kColUser,
  kColGpu,
  kColType,
  kColMem,
  kColContainer,
  kColCommand,
  kColumnCount
};
inline const char* const kColumnCaptions[kColumnCount] = {"PID",     "USER",      "GPU",    "TYPE",
                                                          "GPU MEM", "CONTAINER", "COMMAND"};
