// What leaves the process after every snapshot, besides the window: the text table or JSON on
// standard output, and the Prometheus metrics file.
#pragma once

#include <cstdio>
#include <string>

#include "model.h"

// What the command line asks of the outputs.
struct OutputOptions {
  bool json = false;
  long top = 10;
  std::string metrics;  // the metrics file; empty: none
  bool wide = false;    // the table with USER, GPU and TYPE
  bool text = true;     // the table or JSON on standard output (not where the screen is)
};

// Checks the outputs the options ask for before anything else runs: a --metrics file that can
// never be written is refused at start. False with a sentence in `error`.
bool start_outputs(const OutputOptions& options, std::string& error);

// The header and the first `top` rows of the snapshot ("N/A" for memory not known), each line
// ending in a line feed: PID, GPU MEM and COMMAND, or with `wide` PID, USER, GPU, TYPE, GPU MEM
// and COMMAND ("-" for a GPU not known).
std::string table_text(const Snapshot& snapshot, long top, bool wide = false);
// Writes table_text to `to` and flushes; false when it could not be written.
bool print_table(const Snapshot& snapshot, long top, FILE* to = stdout);

// After a snapshot: the table, its status or its JSON document on standard output, and the
// metrics file. False with a sentence when standard output or the metrics file could not be
// written (the rest is still done).
bool emit_outputs(const Snapshot& snapshot, const OutputOptions& options, std::string& error);
