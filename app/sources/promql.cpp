#include "sources/promql.h"

#include <algorithm>
#include <cstdio>

namespace {

// The labels a filter looks in, as row_matches looks in a row's texts.
const char* const kFilterLabels[] = {"name",      "user", "pod",  "namespace",
                                     "container", "unit", "node", "instance"};

// Matchers that keep one row's (or group's) series: its target, and its labels.
std::string row_matchers(const VramUser& row, GroupKey group, const std::string& gpu) {
  std::string out;
  auto add = [&out](const char* label, const std::string& value) {
    if (!out.empty()) out += ',';
    out += label;
    out += '=';
    out += promql_string(value);
  };
  const ProcessTexts& t = *row.texts;
  const bool by_target = group == GroupKey::none || group == GroupKey::node;
  if (by_target) {
    add("instance", t.instance);
    // Without a node label the row's node is its instance, which says it all.
    if (t.node != t.instance) add("node", t.node);
  }
  if (group == GroupKey::pod_namespace || group == GroupKey::container || group == GroupKey::none)
    add("namespace", t.workload.pod_namespace);
  if (group == GroupKey::container || group == GroupKey::none) add("pod", t.workload.pod);
  if (group == GroupKey::none) {
    add("container", t.workload.container);
    add("unit", t.workload.unit);
    add("gpu", gpu);
    if (row.pid > 0) add("pid", std::to_string(row.pid));
  }
  if (group == GroupKey::user || group == GroupKey::none) add("user", t.user);
  if (group == GroupKey::command || group == GroupKey::none)
    add("name", t.comm == "?" ? std::string() : t.comm);
  return out;
}

// The process family with `matchers`, filtered: one selector per label the filter looks in.
std::string selector_with(const std::string& filter, const std::string& matchers) {
  const std::string base = std::string(kProcessFamily) + "{" + matchers;
  if (filter.empty()) return base + "}";
  const std::string regex = promql_string(contains_regex(filter));
  std::string out = "(";
  for (const char* label : kFilterLabels) {
    if (out.size() > 1) out += " or ";
    out += base + (matchers.empty() ? "" : ",") + label + "=~" + regex + "}";
  }
  return out + ")";
}

std::string topk(long top, const std::string& of) {
  return "topk(" + std::to_string(top < 1 ? 1 : top) + ", " + of + ")";
}

}  // namespace

std::string promql_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"')
      out += {'\\', c};
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out + "\"";
}

std::string regex_quote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\.+*?()|[]{}^$").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string contains_regex(const std::string& text) { return "(?i).*" + regex_quote(text) + ".*"; }

std::string fleet_selector(const std::string& filter) { return selector_with(filter, ""); }

std::string fleet_group_labels(GroupKey key) {
  switch (key) {
    case GroupKey::node:
      return "node, instance";
    case GroupKey::pod_namespace:
      return "namespace";
    case GroupKey::container:  // a pod is one thing to restart or bill, whatever containers it has
      return "namespace, pod";
    case GroupKey::user:
      return "user";
    case GroupKey::command:
      return "name";
    case GroupKey::none:
    default:
      return "";
  }
}

namespace {

std::string grouped(const FleetQuery& query, const char* op) {
  return std::string(op) + " by (" + fleet_group_labels(query.group) + ") (" +
         fleet_selector(query.filter) + ")";
}

}  // namespace

std::string fleet_rows_query(const FleetQuery& query) {
  if (query.group == GroupKey::none) return topk(query.top, fleet_selector(query.filter));
  return topk(query.top, grouped(query, "sum"));
}

namespace {

// `label=~"a|b|"`: the label holds one of the values (an empty one: the label is absent).
std::string one_of(const std::string& label, const std::vector<std::string>& values) {
  std::string alternatives;
  for (const std::string& value : values)
    alternatives +=
        (alternatives.empty() && &value == &values.front() ? "" : "|") + regex_quote(value);
  return label + "=~" + promql_string(alternatives);
}

std::vector<std::string> values_of(const std::vector<LabelValues>& sets, const std::string& label) {
  std::vector<std::string> values;
  for (const LabelValues& set : sets) {
    const auto at = set.find(label);
    const std::string value = at == set.end() ? "" : at->second;
    if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
  }
  return values;
}

}  // namespace

std::string fleet_counts_query(const FleetQuery& query, const std::vector<LabelValues>& groups) {
  if (query.group == GroupKey::none || groups.empty()) return "";
  // The series of the shown groups alone: each label one of the shown values.
  std::string matchers;
  const std::string labels = fleet_group_labels(query.group) + ",";
  for (size_t at = 0, end; (end = labels.find(',', at)) != std::string::npos; at = end + 1) {
    const std::string label =
        labels.substr(at + (labels[at] == ' '), end - at - (labels[at] == ' '));
    matchers += (matchers.empty() ? "" : ",") + one_of(label, values_of(groups, label));
  }
  return "count by (" + fleet_group_labels(query.group) + ") (" +
         selector_with(query.filter, matchers) + ")";
}

std::string fleet_top_gpus_query(long devices) {
  return topk(devices, "vramtally_gpu_memory_used_bytes");
}

std::string fleet_devices_query(const std::vector<LabelValues>& gpus) {
  if (gpus.empty()) return "";
  // Each GPU by its target and index; the families only of those targets.
  std::string exact;
  for (const LabelValues& gpu : gpus) {
    const auto instance = gpu.find("instance"), index = gpu.find("gpu");
    exact += std::string(exact.empty() ? "" : " or ") +
             "vramtally_gpu_memory_used_bytes{instance=" +
             promql_string(instance == gpu.end() ? "" : instance->second) +
             ",gpu=" + promql_string(index == gpu.end() ? "" : index->second) + "}";
  }
  return "{__name__=~\"vramtally_gpu_(memory_used_bytes|memory_total_bytes|utilization_ratio|"
         "temperature_celsius|power_watts|power_limit_watts|info)\"," +
         one_of("instance", values_of(gpus, "instance")) + "} and on (instance, gpu) (" + exact +
         ")";
}

std::string fleet_latest_query(const char* window) {
  // A machine's vramtally that tells no snapshot time counts by when it was last scraped: its
  // series then vanish when it stops, rather than turning stale.
  return std::string(
             "max by (node, instance) (last_over_time("
             "vramtally_snapshot_timestamp_seconds[") +
         window + "])) or max by (node, instance) (timestamp(vramtally_snapshot_ok))";
}

std::string fleet_period_query(const char* window) {
  // The time between two different snapshots of a machine, as its scrapes saw them.
  const std::string range = std::string("(vramtally_snapshot_timestamp_seconds[") + window + "])";
  return "max by (node, instance) ((max_over_time" + range + " - min_over_time" + range +
         ") / changes" + range + ")";
}

std::string fleet_row_query(const VramUser& row, GroupKey group, const std::string& filter,
                            const std::string& gpu) {
  return "sum(" + selector_with(filter, row_matchers(row, group, gpu)) + ")";
}

std::string url_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

bool check_prometheus_url(const std::string& url, std::string& error) {
  auto refuse = [&](const std::string& why) {
    error = "invalid --prometheus '" + printable_name(url) + "': " + why;
    return false;
  };
  const size_t scheme_end = url.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return refuse("want http:// or https://");
  const size_t host_at = scheme_end + 3;
  const size_t path_at = std::min(url.size(), url.find('/', host_at));
  const std::string authority = url.substr(host_at, path_at - host_at);
  if (authority.find('@') != std::string::npos)
    return refuse(
        "a user or password in the URL would show in the process list; use "
        "--prometheus-user and --prometheus-password-file");
  if (url.find_first_of("?#") != std::string::npos) return refuse("want no query or fragment");
  for (unsigned char c : url)
    if (c <= ' ' || c >= 0x7f) return refuse("want no spaces or control characters");
  // The host, and its port after the last colon outside an IPv6 address's brackets.
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  const bool has_port =
      colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  const std::string host = has_port ? authority.substr(0, colon) : authority;
  if (host.empty() || host == "[]") return refuse("want a host");
  if (has_port) {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stol(port) < 1 ||
        std::stol(port) > 65535)
      return refuse("want a port of 1..65535");
  }
  return true;
}

bool check_prometheus_header(const std::string& header, std::string& error) {
  const size_t colon = header.find(':');
  const std::string name = header.substr(0, colon);
  bool token = !name.empty();
  for (unsigned char c : name)
    token = token && c > ' ' && c < 0x7f &&
            std::string("()<>@,;:\\\"/[]?={}").find(char(c)) == std::string::npos;
  // A line break would end the header and start another of the value's making.
  if (colon == std::string::npos || !token || header.find_first_of("\r\n") != std::string::npos) {
    error = "invalid --prometheus-header '" + printable_name(header) + "' (want 'Name: value')";
    return false;
  }
  return true;
}
