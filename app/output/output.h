// What leaves the process after every snapshot, besides the window: the text table or JSON on
// standard output, and the Prometheus metrics file.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "history.h"
#include "model.h"
#include "output/metrics.h"
#include "output/text_sink.h"

// What the command line asks of the outputs.
struct OutputOptions {
  bool json = false;
  long top = 10;
  std::string metrics;  // the metrics file; empty: none
  bool wide = false;    // the table with USER, GPU and TYPE
  bool text = true;     // the table or JSON on standard output (not where the screen is, nor
                        // the window's timed snapshots)
  bool timed = false;   // the text starts with a line of the snapshot's local time (--headless)
  // The text table and JSON: one row per group, and only the processes that match (the metrics
  // keep every process: Prometheus groups and filters by itself).
  GroupKey group = GroupKey::none;
  std::string filter;
  // The metrics' series beyond the default ones, and their node.
  MetricsSeries series;
  // JSON's processes are named as they are written (JsonContext::name_rows); null: named already.
  std::function<void(size_t begin, size_t end)> name_rows;
};

// How many of a snapshot's rows these outputs name: a text table or JSON that groups or filters
// looks at every process (the first `top` of them may not be the first `top` rows); else the
// first `top`. Every driver asks its snapshots for this many, so that they print alike.
inline long rows_to_name(const OutputOptions& options) {
  if (options.text && (options.group != GroupKey::none || !options.filter.empty())) return LONG_MAX;
  return std::max(options.top, 0L);
}

// Checks the outputs the options ask for before anything else runs: a --metrics file that can
// never be written is refused at start. False with a sentence in `error`.
bool start_outputs(const OutputOptions& options, std::string& error);

// The header and the first `top` rows of the snapshot ("N/A" for memory not known), each line
// ending in a line feed: PID, GPU MEM and COMMAND, or with `wide` PID, USER, GPU, TYPE, GPU MEM
// and COMMAND ("-" for a GPU not known). Only the processes that match `filter` (the first `top`
// of them); with a group key, one row per group of them ("PROCS", the sum, the key), the `top`
// largest groups.
// The text table's caption of a group key's column ("USER", "CONTAINER", ...).
const char* group_key_caption(GroupKey key);

std::string table_text(const Snapshot& snapshot, long top, bool wide = false,
                       GroupKey group = GroupKey::none, const std::string& filter = "");
// The same written into `sink` row by row.
void write_table(const Snapshot& snapshot, long top, bool wide, GroupKey group,
                 const std::string& filter, TextSink& sink);
// Writes table_text to `to` and flushes; false when it could not be written.
bool print_table(const Snapshot& snapshot, long top, FILE* to = stdout);

// "2024-05-01T14:02:31+02:00": a moment in local time, ISO 8601 with the offset from UTC.
std::string iso_local_time(std::time_t t);

// After a snapshot: the table, its status or its JSON document on standard output, and the
// metrics file. With `history` (which has recorded the snapshot) each JSON process has its
// peak_bytes and first_seen. False with a sentence when standard output or the metrics file could
// not be written (the rest is still done).
bool emit_outputs(const Snapshot& snapshot, const OutputOptions& options, std::string& error,
                  const History* history = nullptr);
