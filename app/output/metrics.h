// One snapshot in the Prometheus text format (version 0.0.4), for node_exporter's textfile
// collector, and the file it is written to.
#pragma once

#include <string>

#include "model.h"

// The gauge families, each with # HELP and # TYPE, without timestamps, ending in a line feed.
// Processes: the first `top` rows that have a figure (a process listed twice with the same
// labels, as the tool lists one that uses two GPUs it does not name, counts once with the sum),
// for GPU memory and for the system memory beside it; per GPU the processes; per installed
// source whether it answered; whether the snapshot is sound (snapshot_ok).
std::string snapshot_metrics(const Snapshot& snapshot, long top);

// Appends a label value between quotes: invalid UTF-8 as U+FFFD; \, " and line feed escaped.
void metrics_append_label_value(std::string& out, const std::string& value);

// Whether `path` can take the metrics file: it does not end in a separator, its directory exists
// (missing ones are made) and takes new files, and `path` is absent or a regular file. Files
// that a killed writer left beside it are removed. False with a sentence in `error`.
bool metrics_path_usable(const std::string& path, std::string& error);

// Writes `bytes` to a new file beside `path` (".vt" and six letters, created exclusively) and
// renames it over `path`, so a reader sees the old file or the new one, never part of one.
bool replace_file(const std::string& path, const std::string& bytes, std::string& error);
