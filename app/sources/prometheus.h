// The fleet as a source: a Prometheus server that scrapes vramtally on every machine, asked over
// its HTTP API in place of this machine's drivers. A snapshot of it holds the fleet's top rows
// (workloads, or processes where the machines export pids) with their nodes, the GPUs that use
// the most memory and those of the rows, grouped by node, and in words the machines whose
// figures are old and what the server warned of.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model.h"
#include "sources/promql.h"

struct PrometheusOptions {
  std::string url;  // the server's base URL; empty: this machine is the source
  std::string bearer_file;
  std::string user;
  std::string password_file;
  std::string ca_file;
  std::vector<std::string> headers;  // "Name: value"
  double timeout_seconds = 5;        // per request
};

// Whether the fleet's source is built into this program (Linux in this release).
extern const bool kFleetSupported;

// One answer of the HTTP API, read: its samples (of an instant query, or each series' values of
// a range query), its warnings, or why it is an error.
struct PromSeries {
  std::map<std::string, std::string> labels;
  std::vector<std::pair<double, double>> values;  // (seconds since the epoch, value), oldest first
};
struct PromAnswer {
  bool ok = false;
  std::string error;  // "bad_data: ..." or the HTTP status in words
  std::vector<std::string> warnings;
  std::vector<PromSeries> series;
};
PromAnswer read_prom_answer(long http_status, const std::string& body);

// The fleet's answers to one refresh's queries, before they become a snapshot: first what is
// shown (the rows, the GPUs using the most memory, the machines' freshness), then the figures of
// exactly the shown GPUs and the shown groups' counts.
struct FleetAnswers {
  PromAnswer rows, top_gpus, latest, period;
  PromAnswer devices, counts;
};
// The GPUs the second round asks about: the top ones, and those of the rows (each its instance
// and gpu labels, once).
std::vector<LabelValues> shown_gpus(const FleetAnswers& first_round);
// The groups of the rows, for their counts.
std::vector<LabelValues> shown_groups(const FleetAnswers& first_round);
// The snapshot those answers make, for a table of `query`. Rows hold their labels as texts, the
// node (else the instance) in `node`; devices are ordered by node, the node with the most used
// memory first, and within it by used memory.
Snapshot fleet_snapshot(const FleetQuery& query, const FleetAnswers& answers);

// How a fleet snapshot went, for --once's exit status: 0, 1 when the server could not be reached
// or answered with an error, 2 when the URL cannot be asked.
struct FleetResult {
  Snapshot snapshot;
  int exit_status = 0;
};
// Asks the server every query of one refresh at once, waiting at most the time limit while the
// wait hook keeps an interface answering. Errors become the status line, never an empty table.
FleetResult collect_fleet(const PrometheusOptions& options, const FleetQuery& query);

// The memory of one shown row (grouped: its group) over the last `span` seconds, `points` values
// at most, from the server's range query; false with a sentence.
bool fleet_row_memory(const PrometheusOptions& options, const FleetQuery& query,
                      const VramUser& row, const std::vector<GpuDevice>& devices, double span,
                      int points, std::vector<std::pair<double, double>>& samples,
                      std::string& error);
