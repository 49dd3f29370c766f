// The PromQL the fleet view sends: what its table, its device lines and a row's graph ask of a
// Prometheus server that scrapes vramtally on every machine. Only what is shown is asked for
// (topk in the query), and the filter goes into the query, so the server does the work. Pure
// text: nothing here talks to the server.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model.h"

inline const char* const kProcessFamily = "vramtally_process_gpu_memory_bytes";

// What the fleet's table shows: its first `top` rows, grouped, of the series that match.
struct FleetQuery {
  long top = 10;
  GroupKey group = GroupKey::none;
  std::string filter;
};

// `text` as a PromQL string literal, quoted, its backslashes, quotes and line breaks escaped.
std::string promql_string(const std::string& text);
// `text` in a regular expression (RE2, as Prometheus reads them): each character meaning only
// itself.
std::string regex_quote(const std::string& text);
// A regular expression that holds `text` anywhere, in any case.
std::string contains_regex(const std::string& text);
// The process family, only its series whose name, user, pod, namespace, container, unit or node
// (the instance, where no node) holds `filter`: one selector, or several joined with `or`.
std::string fleet_selector(const std::string& filter);
// The labels the server sums a group by ("node, instance"); empty without a key.
std::string fleet_group_labels(GroupKey key);
// The table's rows: topk of the series, or of their sums by the group's labels.
std::string fleet_rows_query(const FleetQuery& query);
// The labels of one shown group, or one GPU: name and value.
using LabelValues = std::map<std::string, std::string>;
// How many series each of the shown `groups` sums: only theirs are looked at. Empty without any.
std::string fleet_counts_query(const FleetQuery& query, const std::vector<LabelValues>& groups);
// The `devices` GPUs that use the most memory.
std::string fleet_top_gpus_query(long devices);
// The figures of exactly these GPUs (each its instance and gpu labels): memory, activity and
// their identity series. Empty without any.
std::string fleet_devices_query(const std::vector<LabelValues>& gpus);
// Per machine: the time of its newest snapshot, and how often its snapshots change (for how
// old is too old), over the last `window` of the server.
std::string fleet_latest_query(const char* window);
std::string fleet_period_query(const char* window);
// The series of one shown row (grouped: the sum of its group), for its graph over time; `gpu` is
// its GPU's label (the device's index), empty where it has none.
std::string fleet_row_query(const VramUser& row, GroupKey group, const std::string& filter,
                            const std::string& gpu);
// Whether `url` can name the server: http or https, a host, no credentials (they would show in
// the process list: the options give them from files) and no query. False with a sentence.
bool check_prometheus_url(const std::string& url, std::string& error);
// Whether `header` is one "Name: value" line. False with a sentence.
bool check_prometheus_header(const std::string& header, std::string& error);
// `text` for a URL's query part: every byte but the unreserved ones as %XX.
std::string url_encode(const std::string& text);
