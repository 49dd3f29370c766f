// vramtally's own options, after the common ones: modes without a window, outputs, machine view.
// Each option is one row of a table that gives its name, its help line and how it parses.
#pragma once

#include <string>
#include <vector>

#include "model.h"
#include "output/output.h"
#include "sources/prometheus.h"

struct AppOptions {
  bool once = false;      // one snapshot on standard output, no display
  bool headless = false;  // a snapshot every `refresh` seconds, no display, until a stop signal
  bool json = false;      // snapshots on standard output as JSON documents, one a line
  bool tui = false;       // the interactive interface in this terminal
  bool wide = false;      // the printed table with the owner, GPU and kind of each row
  long top = 10;          // rows shown (the window's Top field starts with it)
  double refresh = 2;     // seconds between snapshots; 0: only on request (the window only)
  std::string metrics;    // Prometheus textfile written after each snapshot; empty: none
  MetricsSeries series;   // the metrics' series beyond the default ones, and their node
  GroupKey group = GroupKey::none;  // one row per group (the interfaces start so)
  std::string filter;               // only the processes that match (the interfaces start so)
  std::string listen;  // --listen's address (Linux): served over HTTP; empty: not served
  SnapshotPaths paths;
  PrometheusOptions prometheus;  // the fleet's server in place of this machine, where a URL is set
  // Recording and replaying (Linux): every snapshot appended to a SQLite file, snapshots older
  // than `record_keep` seconds dropped; or a recording shown in place of the machine, from the
  // moment `at` (seconds since the epoch; the last snapshot without one), or the peaks between
  // `between_from` and `between_to` printed.
  std::string record;
  double record_keep = 7 * 86400.0;
  std::string replay;
  bool at_given = false;
  double at = 0;
  bool between = false;
  double between_from = 0, between_to = 0;
};

// The help text of the app options, one line (or two) per option, in the table's order.
const std::string& app_options_help();

// The names qv_options_parse passes through to `rest` ("--top" and "--top=" for one with a value).
const std::vector<std::string>& app_option_names();

// Reads the app options from the common parse's `rest`; false with a sentence in `error`.
bool parse_app_options(const std::vector<std::string>& rest, AppOptions& out, std::string& error);

// A plain decimal number ("15", "0.5"): digits, at most one point, nothing else.
bool parse_decimal(const std::string& text, double& value);

// What the outputs take of the options.
inline OutputOptions output_options(const AppOptions& app) {
  OutputOptions options;
  options.json = app.json;
  options.top = app.top;
  options.metrics = app.metrics;
  options.series = app.series;
  options.wide = app.wide;
  options.group = app.group;
  options.filter = app.filter;
  return options;
}
