// vramtally's own options, after the common ones: modes without a window, outputs, machine view.
#pragma once

#include <string>
#include <vector>

#include "snapshot.h"

struct AppOptions {
  bool once = false;      // one snapshot on standard output, no display
  bool headless = false;  // a snapshot every `refresh` seconds, no display, until a stop signal
  bool json = false;      // snapshots on standard output as JSON documents, one a line
  long top = 10;          // rows shown (the window's Top field starts with it)
  double refresh = 0;     // seconds between snapshots; 0: only on request
  std::string metrics;    // Prometheus textfile written after each snapshot; empty: none
  SnapshotPaths paths;
};

inline const char* const kAppOptionsHelp =
    "app options:\n"
    "  --once                 one snapshot on standard output, no window (no display needed)\n"
    "  --headless             no window: a snapshot every --refresh seconds until stopped\n"
    "  --json                 print each snapshot as one JSON document a line\n"
    "  --top N                rows shown (1..100000, default 10)\n"
    "  --refresh SECONDS      take a snapshot every SECONDS (0.5..3600; window: off by\n"
    "                         default, --headless: 15)\n"
    "  --metrics FILE.prom    write Prometheus metrics after each snapshot\n"
    "  --procfs DIR           the proc file system to read (default /proc)\n"
    "  --sysfs DIR            the sys file system to read (default /sys)";

// The names qv_options_parse passes through to `rest`.
const std::vector<std::string>& app_option_names();

// Reads the app options from the common parse's `rest`; false with a sentence in `error`.
bool parse_app_options(const std::vector<std::string>& rest, AppOptions& out, std::string& error);

// A plain decimal number ("15", "0.5"): digits, at most one point, nothing else.
bool parse_decimal(const std::string& text, double& value);

extern AppOptions g_app;
