// One snapshot in the Prometheus text format (version 0.0.4), for node_exporter's textfile
// collector, and the file it is written to.
#pragma once

#include <string>

#include "model.h"

// The five gauge families, each with # HELP and # TYPE, without timestamps, ending in a line feed.
// Processes: the first `top` rows that have a figure (a process listed twice with the same
// labels, as the tool lists one that uses two GPUs it does not name, counts once with the sum).
std::string snapshot_metrics(const Snapshot& snapshot, long top);

// Appends a label value between quotes: invalid UTF-8 as U+FFFD; \, " and line feed escaped.
void metrics_append_label_value(std::string& out, const std::string& value);

// Whether `path` can take the metrics file: its directory exists (missing ones are made) and
// takes new files, and `path` is absent or a regular file. False with a sentence in `error`.
bool metrics_path_usable(const std::string& path, std::string& error);

// Writes `bytes` to a new file beside `path` (".vt" and six letters, created exclusively) and
// renames it over `path`, so a reader sees the old file or the new one, never part of one.
bool replace_file(const std::string& path, const std::string& bytes, std::string& error);
