// One snapshot in the Prometheus text format (version 0.0.4), for node_exporter's textfile
// collector, and the file it is written to.
#pragma once

#include <string>

#include "model.h"

// Which process series the metrics carry beyond the default ones, and the node they are of.
struct MetricsSeries {
  bool pids = false;     // one series per process (a `pid` label) in place of one per workload
  bool engines = false;  // the processes' utilisation per engine (an `engine` label)
  std::string node;      // the `node` label of every series; empty: none
};

// The gauge families, each with # HELP and # TYPE, without timestamps, ending in a line feed.
// Processes: the first `top` rows that have a figure, one series per workload (GPU, namespace,
// pod, container, unit, user and name, every label present, empty where none) summed over its
// processes, for GPU memory, the system memory beside it and the busiest engine's share; per
// GPU its identity (gpu_info), figures and processes; per installed source whether it
// answered; whether the snapshot is sound (snapshot_ok); the program's version (build_info).
std::string snapshot_metrics(const Snapshot& snapshot, long top, const MetricsSeries& series = {});

// The node's name for the `node` label: `given` (--node-name), else the NODE_NAME variable that
// a DaemonSet sets from the downward API, else empty.
std::string metrics_node_name(const std::string& given);

// Appends a label value between quotes: invalid UTF-8 as U+FFFD; \, " and line feed escaped.
void metrics_append_label_value(std::string& out, const std::string& value);

// Whether `path` can take the metrics file: it does not end in a separator, its directory exists
// (missing ones are made) and takes new files, and `path` is absent or a regular file. Files
// that a killed writer left beside it are removed. False with a sentence in `error`.
bool metrics_path_usable(const std::string& path, std::string& error);

// Writes `bytes` to a new file beside `path` (".vt" and six letters, created exclusively) and
// renames it over `path`, so a reader sees the old file or the new one, never part of one.
bool replace_file(const std::string& path, const std::string& bytes, std::string& error);
