// [SECTION] index
// - Answers: the HTTP API's JSON read into series, warnings and errors.
// - The snapshot: rows, groups, devices by node, stale machines and the status line.
// - Asking: the credentials read, every query of a refresh sent at once on a worker.
#include "sources/prometheus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <quorvel/os.h>
#include <nlohmann/json.hpp>

#include "sources/http_fetch.h"
#include "sources/tool_query.h"

const bool kFleetSupported = true;

namespace {

using Json = nlohmann::json;

// A machine's snapshots are old when their newest is older than this many of the times between
// two of them; where that time is not known (one snapshot, or none changed), of the other
// machines' usual time, else of a minute, Prometheus' default scrape interval.
constexpr double kStaleIntervals = 2;
constexpr double kUnknownPeriod = 60;
// No vramtally serves snapshots more often than a second (--listen's shortest --refresh): a
// shorter time is the jitter of a few first scrapes.
constexpr double kShortestPeriod = 1;
constexpr long kDeviceLines = 16;  // the GPUs using the most memory, besides those of the rows
const char* const kFreshnessWindow = "5m";

// [SECTION] Answers.

bool read_value(const Json& pair, double& time, double& value) {
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_string())
    return false;
  time = pair[0].get<double>();
  // Prometheus writes its floats as strings: "NaN", "+Inf" and plain decimals.
  const std::string text = pair[1].get<std::string>();
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end && *end == '\0' && !text.empty();
}

std::string http_status_words(long status) {
  switch (status) {
    case 401:
      return "the server refused the credentials (HTTP 401)";
    case 403:
      return "the server refused access (HTTP 403)";
    case 404:
      return "the server has no Prometheus API at this URL (HTTP 404)";
    default:
      return "the server answered HTTP " + std::to_string(status);
  }
}

// [SECTION] The snapshot.

std::string label(const PromSeries& series, const char* name) {
  const auto at = series.labels.find(name);
  return at == series.labels.end() ? std::string() : at->second;
}

std::optional<double> instant_value(const PromSeries& series) {
  if (series.values.empty() || !std::isfinite(series.values.back().second)) return std::nullopt;
  return series.values.back().second;
}

std::optional<uint64_t> bytes_of(const PromSeries& series) {
  const std::optional<double> value = instant_value(series);
  if (!value || *value < 0) return std::nullopt;
  return *value >= 1.8e19 ? UINT64_MAX : uint64_t(*value);
}

// The machine of a series: its node label, else the target it was scraped from.
std::string node_of(const PromSeries& series) {
  const std::string node = label(series, "node");
  return node.empty() ? label(series, "instance") : node;
}

ProcessKind kind_of(const std::string& kind) {
  if (kind == "graphics") return ProcessKind::graphics;
  if (kind == "compute+graphics") return ProcessKind::both;
  if (kind.empty() || kind == "compute") return ProcessKind::compute;
  return ProcessKind::drm;  // a DRM client, named by its device's driver
}

VramUser row_of(const PromSeries& series) {
  VramUser row;
  ProcessTexts texts;
  texts.node = node_of(series);
  texts.instance = label(series, "instance");
  texts.user = label(series, "user");
  const std::string name = label(series, "name");
  texts.comm = name.empty() ? "?" : name;
  texts.workload.pod_namespace = label(series, "namespace");
  texts.workload.pod = label(series, "pod");
  texts.workload.container = label(series, "container");
  texts.workload.unit = label(series, "unit");
  row.texts.assign(std::move(texts));
  const std::string pid = label(series, "pid");
  char* end = nullptr;
  const long number = pid.empty() ? 0 : std::strtol(pid.c_str(), &end, 10);
  if (end && *end == '\0' && number > 0 && number <= kMaxPid) row.pid = int32_t(number);
  row.kind = kind_of(label(series, "kind"));
  row.gpu_uuid = label(series, "gpu_uuid");
  set_memory(row, bytes_of(series));
  row.series = 1;
  return row;
}

// A GPU's place from its label: "3", or "0/1" for a MIG instance (GPU 0's instance 1).
bool device_of_label(const std::string& gpu, GpuDevice& place) {
  const size_t slash = gpu.find('/');
  auto number = [](const std::string& text, int& value) {
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n < 0 || n > 65535 || text[0] == '-' || text[0] == '+')
      return false;
    value = int(n);
    return true;
  };
  if (slash == std::string::npos) return number(gpu, place.index);
  if (!number(gpu.substr(0, slash), place.parent) || !number(gpu.substr(slash + 1), place.instance))
    return false;
  place.index = place.parent;  // beside its GPU when the machine's GPUs are put in order
  return true;
}

// The GPUs of the answer, one per machine and index, with each family's figure.
std::vector<GpuDevice> devices_of(const PromAnswer& answer) {
  std::map<std::pair<std::string, std::string>, GpuDevice> found;  // (node, gpu)
  for (const PromSeries& series : answer.series) {
    const std::string gpu = label(series, "gpu");
    GpuDevice place;
    if (!device_of_label(gpu, place)) continue;
    GpuDevice& d = found[{node_of(series), gpu}];
    d.index = place.index;
    d.parent = place.parent;
    d.instance = place.instance;
    d.node = node_of(series);
    const std::string family = label(series, "__name__");
    const std::optional<double> value = instant_value(series);
    auto take = [&series](std::string& to, const char* name) {
      const std::string v = label(series, name);
      if (!v.empty()) to = v;
    };
    take(d.uuid, "gpu_uuid");
    take(d.pci, "pci_bus_id");
    take(d.driver, "driver");
    if (family == "vramtally_gpu_info")
      take(d.name, "model");
    else if (d.name.empty())
      take(d.name, "name");  // the GPU series named the model before the info series did
    if (family == "vramtally_gpu_memory_used_bytes") d.memory_used_bytes = bytes_of(series);
    if (family == "vramtally_gpu_memory_total_bytes") d.memory_total_bytes = bytes_of(series);
    if (family == "vramtally_gpu_utilization_ratio" && value) d.utilization_percent = *value * 100;
    if (family == "vramtally_gpu_temperature_celsius") d.temperature_celsius = value;
    if (family == "vramtally_gpu_power_watts") d.power_watts = value;
    if (family == "vramtally_gpu_power_limit_watts") d.power_limit_watts = value;
  }
  std::vector<GpuDevice> devices;
  for (auto& [key, device] : found) devices.push_back(std::move(device));
  // Machines by their busiest GPU, then each machine's GPUs by their used memory.
  std::map<std::string, uint64_t> busiest;
  for (const GpuDevice& d : devices)
    busiest[d.node] = std::max(busiest[d.node], d.memory_used_bytes.value_or(0));
  // A MIG instance goes right after its GPU, in the order of the instances.
  std::map<std::pair<std::string, int>, uint64_t> gpu_used;
  for (const GpuDevice& d : devices)
    if (d.parent < 0) gpu_used[{d.node, d.index}] = d.memory_used_bytes.value_or(0);
  auto used_of_gpu = [&](const GpuDevice& d) {
    const auto gpu = gpu_used.find({d.node, d.index});
    return gpu != gpu_used.end() ? gpu->second : d.memory_used_bytes.value_or(0);
  };
  std::stable_sort(devices.begin(), devices.end(), [&](const GpuDevice& a, const GpuDevice& b) {
    if (a.node != b.node) {
      const uint64_t ma = busiest[a.node], mb = busiest[b.node];
      return ma != mb ? ma > mb : a.node < b.node;
    }
    const uint64_t ua = used_of_gpu(a), ub = used_of_gpu(b);
    if (ua != ub) return ua > ub;
    if (a.index != b.index) return a.index < b.index;
    return a.instance < b.instance;  // the GPU itself (-1) first
  });
  return devices;
}

std::string age_text(double seconds) {
  char text[32];
  if (seconds < 120)
    std::snprintf(text, sizeof text, "%.0f s", std::max(0.0, seconds));
  else if (seconds < 7200)
    std::snprintf(text, sizeof text, "%.0f min", seconds / 60);
  else
    std::snprintf(text, sizeof text, "%.0f h", seconds / 3600);
  return text;
}

// The machines whose newest snapshot is too old, oldest first; `nodes` counts every machine seen.
std::vector<StaleNode> stale_nodes(const FleetAnswers& answers, size_t& nodes) {
  std::map<std::string, double> period;
  for (const PromSeries& series : answers.period.series)
    if (const std::optional<double> value = instant_value(series); value && *value > 0)
      period[node_of(series)] = std::max(kShortestPeriod, *value);
  // A machine seen too briefly to tell is taken to be scraped as the others are.
  std::vector<double> known;
  for (const auto& [node, every] : period) known.push_back(every);
  std::sort(known.begin(), known.end());
  const double usual = known.empty() ? kUnknownPeriod : known[known.size() / 2];
  std::vector<StaleNode> stale;
  nodes = answers.latest.series.size();
  for (const PromSeries& series : answers.latest.series) {
    const std::optional<double> newest = instant_value(series);
    if (!newest || series.values.empty()) continue;
    // The server's time of the answer, so that only the machine's clock can be off.
    const double age = series.values.back().first - *newest;
    const auto at = period.find(node_of(series));
    const double every = at == period.end() ? usual : at->second;
    if (age > kStaleIntervals * every) stale.push_back({node_of(series), age});
  }
  std::sort(stale.begin(), stale.end(), [](const StaleNode& a, const StaleNode& b) {
    return a.age_seconds != b.age_seconds ? a.age_seconds > b.age_seconds : a.node < b.node;
  });
  return stale;
}

std::string stale_words(const std::vector<StaleNode>& stale) {
  if (stale.empty()) return "";
  std::string text = stale.size() == 1 ? "; 1 node stale: "
                                       : "; " + std::to_string(stale.size()) + " nodes stale: ";
  for (size_t i = 0; i < stale.size() && i < 3; ++i)
    text += (i ? ", " : "") + printable_name(stale[i].node) + " (last snapshot " +
            age_text(stale[i].age_seconds) + " ago)";
  if (stale.size() > 3) text += ", ...";
  return text;
}

}  // namespace

PromAnswer read_prom_answer(long http_status, const std::string& body) {
  PromAnswer answer;
  const Json doc = Json::parse(body, nullptr, false);
  const bool object = !doc.is_discarded() && doc.is_object();
  if (object && doc.contains("warnings") && doc["warnings"].is_array())
    for (const Json& warning : doc["warnings"])
      if (warning.is_string()) answer.warnings.push_back(warning.get<std::string>());
  if (object && doc.value("status", "") == "error") {
    // Prometheus' own error, with any HTTP status (400 bad_data, 422 execution, 503 timeout).
    const std::string type = doc.value("errorType", "");
    const std::string why = doc.value("error", "");
    answer.error = (type.empty() ? "" : type + ": ") + (why.empty() ? "no reason given" : why);
    return answer;
  }
  if (http_status != 200) {
    answer.error = http_status_words(http_status);
    return answer;
  }
  if (!object || doc.value("status", "") != "success" || !doc.contains("data") ||
      !doc["data"].is_object() || !doc["data"].contains("result") ||
      !doc["data"]["result"].is_array()) {
    answer.error = "the answer is not the Prometheus API's JSON";
    return answer;
  }
  const std::string type = doc["data"].value("resultType", "");
  for (const Json& item : doc["data"]["result"]) {
    if (!item.is_object()) continue;
    PromSeries series;
    if (item.contains("metric") && item["metric"].is_object())
      for (const auto& [name, value] : item["metric"].items())
        if (value.is_string()) series.labels[name] = value.get<std::string>();
    double time = 0, value = 0;
    if (type == "vector" && item.contains("value") && read_value(item["value"], time, value))
      series.values.emplace_back(time, value);
    if (type == "matrix" && item.contains("values") && item["values"].is_array())
      for (const Json& pair : item["values"])
        if (read_value(pair, time, value)) series.values.emplace_back(time, value);
    answer.series.push_back(std::move(series));
  }
  if (type == "scalar" && doc["data"]["result"].size() == 2) {
    PromSeries series;
    double time = 0, value = 0;
    if (read_value(doc["data"]["result"], time, value)) series.values.emplace_back(time, value);
    answer.series = {series};
  }
  answer.ok = true;
  return answer;
}

Snapshot fleet_snapshot(const FleetQuery& query, const FleetAnswers& answers) {
  Snapshot snap;
  snap.origin = SnapshotOrigin::fleet;
  SourceHealth health{"prometheus", true, true, ""};
  // The table's answer decides; the others only add to it.
  if (!answers.rows.ok) {
    health.ok = false;
    health.message = answers.rows.error;
    snap.sources = {health};
    snap.status = "vramtally: the server could not answer: " + answers.rows.error;
    return snap;
  }
  for (const PromAnswer* answer : {&answers.rows, &answers.top_gpus, &answers.latest,
                                   &answers.period, &answers.devices, &answers.counts}) {
    for (const std::string& warning : answer->warnings)
      if (std::find(snap.warnings.begin(), snap.warnings.end(), warning) == snap.warnings.end())
        snap.warnings.push_back(warning);
  }
  snap.devices = devices_of(answers.devices);
  std::map<std::string, uint32_t> counts;  // by the group's label values
  const std::string labels = fleet_group_labels(query.group);
  auto group_key = [&](const PromSeries& series) {
    std::string key;
    std::istringstream names(labels);
    for (std::string name; std::getline(names, name, ',');) {
      name.erase(0, name.find_first_not_of(' '));
      key += label(series, name.c_str()) + '\0';
    }
    return key;
  };
  for (const PromSeries& series : answers.counts.series)
    if (const std::optional<double> n = instant_value(series))
      counts[group_key(series)] = uint32_t(*n);
  for (const PromSeries& series : answers.rows.series) {
    VramUser row = row_of(series);
    if (query.group != GroupKey::none) {
      const auto n = counts.find(group_key(series));
      row.series = n == counts.end() ? 1 : std::max<uint32_t>(1, n->second);
    }
    const std::string gpu = label(series, "gpu");
    for (size_t i = 0; i < snap.devices.size() && !gpu.empty(); ++i)
      if (snap.devices[i].node == row.texts->node && device_label(snap.devices[i]) == gpu)
        row.gpu = int(i);
    snap.rows.push_back(std::move(row));
  }
  std::stable_sort(snap.rows.begin(), snap.rows.end(), [](const VramUser& a, const VramUser& b) {
    if (a.mem_bytes != b.mem_bytes) return a.mem_bytes.value_or(0) > b.mem_bytes.value_or(0);
    return a.texts->node < b.texts->node;
  });
  size_t nodes = 0;
  snap.stale_nodes = stale_nodes(answers, nodes);
  snap.sources = {health};

  const std::string on_nodes =
      nodes > 0 ? " on " + std::to_string(nodes) + (nodes == 1 ? " node" : " nodes") : "";
  char text[256];
  const char* noun = query.group == GroupKey::none ? "GPU workloads" : "groups";
  if (!snap.rows.empty() && long(snap.rows.size()) >= query.top) {
    // The server sent the first Top: there may be more.
    std::snprintf(text, sizeof text, "vramtally: the top %zu %s%s by GPU memory", snap.rows.size(),
                  noun, on_nodes.c_str());
    snap.status = text;
    snap.answered = true;
  } else if (!snap.rows.empty()) {
    std::snprintf(text, sizeof text, "vramtally: %zu %s%s (top %ld by GPU memory)",
                  snap.rows.size(), noun, on_nodes.c_str(), query.top);
    snap.status = text;
    snap.answered = true;
  } else if (!query.filter.empty()) {
    snap.status =
        "vramtally: no GPU workloads match \"" + printable_name(query.filter) + "\"" + on_nodes;
    snap.answered = true;
  } else if (nodes > 0 || !snap.devices.empty()) {
    snap.status = std::string(kNoProcessesMessage) + on_nodes;
    snap.answered = true;
  } else {
    // An answer without a single series of ours: the server scrapes no vramtally.
    snap.status =
        "vramtally: the server has no vramtally series (is it scraping vramtally "
        "--listen on the machines?)";
    snap.sources[0].ok = false;
    snap.sources[0].message = snap.status.substr(11);
  }
  snap.status += stale_words(snap.stale_nodes);
  if (!snap.warnings.empty()) {
    snap.status += "; warning: " + printable_name(snap.warnings.front());
    if (snap.warnings.size() > 1)
      snap.status += " (and " + std::to_string(snap.warnings.size() - 1) + " more)";
  }
  return snap;
}

namespace {

// [SECTION] Asking.

bool read_secret(const std::string& path, const char* what, std::string& to, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    error = std::string("cannot read the ") + what + " file " + path;
    return false;
  }
  to = text.str();
  // The file's last line break is no part of it, as with every tool that writes one.
  while (!to.empty() && (to.back() == '\n' || to.back() == '\r')) to.pop_back();
  if (to.find_first_of("\r\n") != std::string::npos || to.empty()) {
    error = std::string("the ") + what + " file " + path + " must hold one line";
    return false;
  }
  return true;
}

// The settings of every request, the secrets read again each time (a token may be rotated).
bool http_settings(const PrometheusOptions& options, HttpSettings& settings, std::string& error) {
  settings.ca_file = options.ca_file;
  settings.headers = options.headers;
  settings.timeout_seconds = options.timeout_seconds;
  settings.user = options.user;
  if (!options.bearer_file.empty() &&
      !read_secret(options.bearer_file, "bearer token", settings.bearer_token, error))
    return false;
  if (!options.password_file.empty() &&
      !read_secret(options.password_file, "password", settings.password, error))
    return false;
  return true;
}

std::string api_url(const std::string& base, const std::string& path) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/api/v1/" + path;
}

// Sends the requests on a worker, within the time limit, while the wait hook keeps the interface
// answering; each exchange says how it went.
bool fetch(const HttpSettings& settings, std::vector<HttpExchange>& exchanges, std::string& error) {
  struct Job {
    HttpSettings settings;
    std::vector<HttpExchange> exchanges;
    bool loaded = false;
    std::string error;
  };
  auto job = std::make_shared<Job>();
  job->settings = settings;
  job->exchanges = exchanges;
  const bool ended = run_with_time_limit(settings.timeout_seconds + 2, [job] {
    job->loaded = http_fetch_all(job->settings, job->exchanges, job->error);
  });
  if (!ended) {
    error = "no answer within " + std::to_string(int(settings.timeout_seconds + 2)) + " s";
    return false;
  }
  if (!job->loaded) {
    error = job->error;
    return false;
  }
  exchanges = std::move(job->exchanges);
  return true;
}

}  // namespace

std::vector<LabelValues> shown_gpus(const FleetAnswers& first) {
  std::vector<LabelValues> gpus;
  for (const PromAnswer* answer : {&first.top_gpus, &first.rows})
    for (const PromSeries& series : answer->series) {
      const std::string instance = label(series, "instance"), gpu = label(series, "gpu");
      if (gpu.empty()) continue;  // a group's row, or a process without a GPU
      const LabelValues key = {{"instance", instance}, {"gpu", gpu}};
      if (std::find(gpus.begin(), gpus.end(), key) == gpus.end()) gpus.push_back(key);
    }
  return gpus;
}

std::vector<LabelValues> shown_groups(const FleetAnswers& first) {
  std::vector<LabelValues> groups;
  for (const PromSeries& series : first.rows.series) {
    LabelValues labels = series.labels;
    labels.erase("__name__");
    groups.push_back(std::move(labels));
  }
  return groups;
}

FleetResult collect_fleet(const PrometheusOptions& options, const FleetQuery& query) {
  FleetResult result;
  Snapshot& snap = result.snapshot;
  snap.origin = SnapshotOrigin::fleet;
  auto fail = [&](const std::string& why, int status) {
    snap.status = "vramtally: " + options.url + ": " + why;
    snap.sources = {{"prometheus", true, false, why}};
    result.exit_status = status;
    return result;
  };
  HttpSettings settings;
  std::string error;
  if (!http_settings(options, settings, error)) return fail(error, 1);
  FleetAnswers answers;
  // Each round's queries at once; the first error says what went wrong.
  auto ask = [&](const std::vector<std::pair<std::string, PromAnswer*>>& round) {
    std::vector<HttpExchange> exchanges;
    for (const auto& [promql, to] : round) {
      exchanges.emplace_back();
      exchanges.back().url = api_url(options.url, "query?query=" + url_encode(promql));
    }
    if (!fetch(settings, exchanges, error)) return 1;
    for (size_t i = 0; i < round.size(); ++i) {
      const HttpExchange& exchange = exchanges[i];
      error = exchange.error;
      if (exchange.failure == HttpFailure::bad_url) return 2;
      if (exchange.failure != HttpFailure::none) return 1;
      *round[i].second = read_prom_answer(exchange.status, exchange.body);
      error = round[i].second->error;
      if (!round[i].second->ok) return 1;
    }
    return 0;
  };
  // What is shown: one pass over the process family, the busiest GPUs, the machines' freshness.
  int status = ask({{fleet_rows_query(query), &answers.rows},
                    {fleet_top_gpus_query(std::max(kDeviceLines, query.top)), &answers.top_gpus},
                    {fleet_latest_query(kFreshnessWindow), &answers.latest},
                    {fleet_period_query(kFreshnessWindow), &answers.period}});
  if (status != 0) return fail(error, status);
  // Then exactly its GPUs' figures and its groups' counts.
  std::vector<std::pair<std::string, PromAnswer*>> second;
  if (const std::string devices = fleet_devices_query(shown_gpus(answers)); !devices.empty())
    second.emplace_back(devices, &answers.devices);
  if (const std::string counts = fleet_counts_query(query, shown_groups(answers)); !counts.empty())
    second.emplace_back(counts, &answers.counts);
  if (!second.empty() && (status = ask(second)) != 0) return fail(error, status);
  snap = fleet_snapshot(query, answers);
  if (!snap.answered) result.exit_status = 1;
  return result;
}

bool fleet_row_memory(const PrometheusOptions& options, const FleetQuery& query,
                      const VramUser& row, const std::vector<GpuDevice>& devices, double span,
                      int points, std::vector<std::pair<double, double>>& samples,
                      std::string& error) {
  HttpSettings settings;
  if (!http_settings(options, settings, error)) return false;
  const GpuDevice* device = device_of(row, devices);
  const std::string promql = fleet_row_query(row, query.group, query.filter,
                                             device ? device_label(*device) : std::string());
  const double end = qv_os::wall_seconds();
  char range[96];
  std::snprintf(range, sizeof range, "&start=%.3f&end=%.3f&step=%.3f", end - span, end,
                std::max(1.0, span / std::max(1, points)));
  std::vector<HttpExchange> exchanges(1);
  exchanges[0].url = api_url(options.url, "query_range?query=" + url_encode(promql) + range);
  if (!fetch(settings, exchanges, error)) return false;
  if (exchanges[0].failure != HttpFailure::none) {
    error = exchanges[0].error;
    return false;
  }
  const PromAnswer answer = read_prom_answer(exchanges[0].status, exchanges[0].body);
  if (!answer.ok) {
    error = answer.error;
    return false;
  }
  samples.clear();
  if (!answer.series.empty()) samples = answer.series.front().values;
  return true;
}
