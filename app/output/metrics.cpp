#include "output/metrics.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <quorvel/files.h>
#include <quorvel/os.h>
#include <quorvel/utf8.h>

namespace {

// [SECTION] The text format.

struct Label {
  const char* name;
  std::string_view value;
};

// A sample's labels, as written in place or gathered in an array.
struct Labels {
  Labels(const Label* first, size_t count) : begin(first), end(first + count) {}
  const Label *begin, *end;
};

// The text of one snapshot's families, written twice: first only measured (each label value at
// the most its escaping can make of it), then into a buffer reserved once at that size, so a
// large snapshot is never copied while it grows.
class MetricsText {
 public:
  MetricsText(bool measuring, const std::string& node) : measuring_(measuring), node_(node) {}

  void family(const char* name, const char* help) {
    raw("# HELP ");
    raw(name);
    raw(" ");
    raw(help);
    raw("\n# TYPE ");
    raw(name);
    raw(" gauge\n");
  }
  void sample(const char* name, std::initializer_list<Label> labels, unsigned long long value) {
    sample(name, Labels(labels.begin(), labels.size()), value);
  }
  void figure(const char* name, std::initializer_list<Label> labels, double value) {
    figure(name, Labels(labels.begin(), labels.size()), value);
  }
  void sample(const char* name, Labels labels, unsigned long long value) {
    begin(name, labels);
    number(std::to_string(value));
  }
  // A figure: the shortest decimal that reads back as the same double.
  void figure(const char* name, Labels labels, double value) {
    begin(name, labels);
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    if (value == double((long long)value) && std::fabs(value) < 1e15)
      std::snprintf(text, sizeof text, "%lld", (long long)value);
    else
      for (int digits = 1; digits < 17; ++digits) {
        char shorter[40];
        std::snprintf(shorter, sizeof shorter, "%.*g", digits, value);
        if (std::strtod(shorter, nullptr) == value) {
          std::snprintf(text, sizeof text, "%s", shorter);
          break;
        }
      }
    number(text);
  }

  size_t measured() const { return size_; }
  void reserve(size_t bytes) { out_.reserve(bytes); }
  std::string take() { return std::move(out_); }

 private:
  void raw(std::string_view text) {
    if (measuring_)
      size_ += text.size();
    else
      out_.append(text);
  }
  void label(const Label& l, bool first) {
    if (!first) raw(",");
    raw(l.name);
    raw("=");
    if (measuring_)
      size_ += 3 * l.value.size() + 2;  // each byte at most U+FFFD, and the quotes
    else
      metrics_append_label_value(out_, std::string(l.value));
  }
  void begin(const char* name, Labels labels) {
    raw(name);
    if (labels.begin == labels.end && node_.empty()) return raw(" ");
    raw("{");
    bool first = true;
    for (const Label* l = labels.begin; l != labels.end; ++l) {
      label(*l, first);
      first = false;
    }
    if (!node_.empty()) label({"node", node_}, first);
    raw("} ");
  }
  void number(std::string_view text) {
    if (measuring_) {
      size_ += 41;  // any figure's text and its line end
      return;
    }
    out_.append(text);
    out_ += '\n';
  }

  bool measuring_;
  const std::string& node_;
  size_t size_ = 0;
  std::string out_;
};

// [SECTION] The processes, one series per workload.

// The processes of one series among the first `top` rows, and their figures summed.
struct ProcessSeries {
  std::string gpu, gpu_uuid, pid;
  const ProcessTexts* texts = nullptr;
  std::optional<uint64_t> memory, system_memory;
  std::optional<double> busiest;
  std::vector<EngineBusy> engines;
};

// A share summed over processes that take turns on an engine; more than all of it is not.
void add_share(std::optional<double>& sum, double share) {
  sum = std::min(1.0, sum.value_or(0) + share);
}

std::vector<ProcessSeries> process_series(const Snapshot& snapshot, long top,
                                          const MetricsSeries& options) {
  std::vector<ProcessSeries> series;
  std::unordered_map<std::string, size_t> by_key;
  // A process the tool lists twice (on two GPUs it does not name) adds its memory twice, as it
  // holds it twice, but its share of an engine once.
  std::unordered_set<std::string> shares_seen;
  const size_t shown = std::min(snapshot.rows.size(), size_t(std::max(top, 0L)));
  for (size_t i = 0; i < shown; ++i) {
    const VramUser& row = snapshot.rows[i];
    const GpuDevice* device = device_of(row, snapshot.devices);
    const ProcessTexts& texts = *row.texts;
    const Workload& w = texts.workload;
    ProcessSeries s;
    s.gpu = device ? device_label(*device) : row.gpu >= 0 ? std::to_string(row.gpu) : "";
    s.gpu_uuid = device && !device->uuid.empty() ? device->uuid : row.gpu_uuid;
    if (options.pids) s.pid = std::to_string(row.pid);
    std::string key;
    for (const std::string* part : std::initializer_list<const std::string*>{
             &s.gpu, &s.gpu_uuid, &w.pod_namespace, &w.pod, &w.container, &w.unit, &texts.user,
             &texts.comm, &s.pid}) {
      key += *part;
      key += '\0';
    }
    const auto [at, fresh] = by_key.try_emplace(key, series.size());
    if (fresh) {
      s.texts = &texts;
      series.push_back(std::move(s));
    }
    ProcessSeries& into = series[at->second];
    if (row.mem_bytes) into.memory = saturating_add(into.memory.value_or(0), *row.mem_bytes);
    if (row.system_mem_bytes)
      into.system_memory = saturating_add(into.system_memory.value_or(0), *row.system_mem_bytes);
    if (!shares_seen.insert(key + std::to_string(row.pid)).second) continue;
    if (row.gpu_percent) add_share(into.busiest, *row.gpu_percent / 100.0);
    for (const EngineBusy& engine : row.engines) {
      auto known = std::find_if(into.engines.begin(), into.engines.end(),
                                [&](const EngineBusy& e) { return e.name == engine.name; });
      if (known == into.engines.end())
        known = into.engines.insert(into.engines.end(), EngineBusy{engine.name, 0});
      known->percent = std::min(100.0, known->percent + engine.percent);
    }
  }
  return series;
}

// [SECTION] The families.

// A process series' labels: its workload's, then its pid where asked; room for an engine's.
struct ProcessLabels {
  ProcessLabels(const ProcessSeries& s, bool pids) {
    const Workload& w = s.texts->workload;
    for (const Label& l :
         {Label{"gpu", s.gpu}, Label{"gpu_uuid", s.gpu_uuid}, Label{"namespace", w.pod_namespace},
          Label{"pod", w.pod}, Label{"container", w.container}, Label{"unit", w.unit},
          Label{"user", s.texts->user}, Label{"name", s.texts->comm}})
      items[count++] = l;
    if (pids) items[count++] = {"pid", s.pid};
  }
  Labels with(const Label& more) {
    items[count] = more;
    return Labels(items, count + 1);
  }
  Labels all() const { return Labels(items, count); }
  Label items[10];
  size_t count = 0;
};

void write_process_family(MetricsText& out, const std::vector<ProcessSeries>& series,
                          const char* name, const char* help,
                          std::optional<uint64_t> ProcessSeries::*figure, bool pids) {
  out.family(name, help);
  for (const ProcessSeries& s : series)
    if (const std::optional<uint64_t>& value = s.*figure)
      out.sample(name, ProcessLabels(s, pids).all(), *value);
}

void write_utilization_family(MetricsText& out, const std::vector<ProcessSeries>& series,
                              const MetricsSeries& options) {
  const char* name = "vramtally_process_gpu_utilization_ratio";
  out.family(name, options.engines
                       ? "Share of the time a workload's processes kept each engine of a GPU busy "
                         "(0 to 1, summed over the processes, at most 1), from NVML's process "
                         "utilisation samples, the DRM fdinfo's engine time between two snapshots "
                         "or the system's GPU Engine counters."
                       : "Share of the time a workload's processes kept the busiest engine of a "
                         "GPU busy (0 to 1, summed over the processes, at most 1), from NVML's "
                         "process utilisation samples, the DRM fdinfo's engine time between two "
                         "snapshots or the system's GPU Engine counters.");
  for (const ProcessSeries& s : series) {
    ProcessLabels labels(s, options.pids);
    if (!options.engines) {
      if (s.busiest) out.figure(name, labels.all(), *s.busiest);
      continue;
    }
    for (const EngineBusy& e : s.engines)
      out.figure(name, labels.with({"engine", e.name}), e.percent / 100.0);
  }
}

// "1", or "0/1" for an instance of GPU 0.
std::string index_text(const GpuDevice& device) { return device_label(device); }

void write_device_count(MetricsText& out, const Snapshot& snapshot, const char* name,
                        const char* help, std::optional<uint64_t> GpuDevice::*figure) {
  out.family(name, help);
  for (const GpuDevice& device : snapshot.devices)
    if (const std::optional<uint64_t>& value = device.*figure)
      out.sample(name, {{"gpu", index_text(device)}, {"gpu_uuid", device.uuid}}, *value);
}

// One gauge per GPU that has the figure, in base units (`scale` turns the figure into them).
void write_device_gauge(MetricsText& out, const Snapshot& snapshot, const char* name,
                        const char* help, std::optional<double> GpuDevice::*figure, double scale) {
  out.family(name, help);
  for (const GpuDevice& device : snapshot.devices)
    if (const std::optional<double>& value = device.*figure)
      out.figure(name, {{"gpu", index_text(device)}, {"gpu_uuid", device.uuid}}, *value * scale);
}

void write_all(MetricsText& out, const Snapshot& snapshot, const std::vector<ProcessSeries>& series,
               const MetricsSeries& options) {
  write_process_family(out, series, "vramtally_process_gpu_memory_bytes",
                       "GPU memory held by a workload's processes, in bytes (those with the "
                       "most memory, summed per workload).",
                       &ProcessSeries::memory, options.pids);
  write_process_family(out, series, "vramtally_process_gpu_system_memory_bytes",
                       "System memory a workload's processes hold through a GPU that has memory "
                       "of its own (GTT, system regions), in bytes, from the DRM fdinfo.",
                       &ProcessSeries::system_memory, options.pids);
  write_utilization_family(out, series, options);

  out.family("vramtally_gpu_info",
             "1 for each GPU, labelled with what identifies it: its PCI address, model and "
             "driver.");
  for (const GpuDevice& device : snapshot.devices) {
    const GpuDevice* parent = device.parent >= 0 && size_t(device.parent) < snapshot.devices.size()
                                  ? &snapshot.devices[size_t(device.parent)]
                                  : nullptr;
    if (parent)  // a MIG instance: its GPU's uuid, to join the GPU's series
      out.sample("vramtally_gpu_info",
                 {{"gpu", index_text(device)},
                  {"gpu_uuid", device.uuid},
                  {"parent_gpu_uuid", parent->uuid},
                  {"pci_bus_id", device.pci},
                  {"model", device.name},
                  {"driver", device.driver},
                  {"driver_version", device.driver_version}},
                 1);
    else
      out.sample("vramtally_gpu_info",
                 {{"gpu", index_text(device)},
                  {"gpu_uuid", device.uuid},
                  {"pci_bus_id", device.pci},
                  {"model", device.name},
                  {"driver", device.driver},
                  {"driver_version", device.driver_version}},
                 1);
  }
  out.family("vramtally_gpus", "GPUs found on the machine.");
  out.sample("vramtally_gpus", {}, snapshot.devices.size());
  write_device_count(out, snapshot, "vramtally_gpu_memory_total_bytes",
                     "Memory of the GPU, in bytes.", &GpuDevice::memory_total_bytes);
  write_device_count(out, snapshot, "vramtally_gpu_memory_used_bytes",
                     "Memory of the GPU in use, in bytes, as its driver counts it.",
                     &GpuDevice::memory_used_bytes);
  write_device_count(out, snapshot, "vramtally_gpu_memory_reserved_bytes",
                     "Memory of the GPU its driver and firmware keep for themselves, in bytes, "
                     "from NVML's memory information v2 (not counted in the memory used).",
                     &GpuDevice::memory_reserved_bytes);
  out.family("vramtally_gpu_up",
             "1 when the GPU (or MIG instance) could be read in the last snapshot, else 0.");
  for (const GpuDevice& device : snapshot.devices)
    out.sample("vramtally_gpu_up", {{"gpu", index_text(device)}, {"gpu_uuid", device.uuid}},
               device.ok ? 1 : 0);

  // Every process counts here, not only the top ones, and once per GPU however often it is
  // listed; rows without a known device go into one series without a gpu label.
  out.family("vramtally_gpu_processes", "Processes that hold memory of the GPU.");
  std::vector<std::unordered_set<int32_t>> per_device(snapshot.devices.size() + 1);
  for (const VramUser& row : snapshot.rows) {
    const bool known = row.gpu >= 0 && size_t(row.gpu) < snapshot.devices.size();
    per_device[known ? size_t(row.gpu) : snapshot.devices.size()].insert(row.pid);
  }
  for (size_t i = 0; i < snapshot.devices.size(); ++i)
    out.sample("vramtally_gpu_processes",
               {{"gpu", index_text(snapshot.devices[i])}, {"gpu_uuid", snapshot.devices[i].uuid}},
               per_device[i].size());
  const size_t without_device = per_device.back().size();
  if (without_device > 0 || snapshot.devices.empty())
    out.sample("vramtally_gpu_processes", {}, without_device);

  write_device_gauge(out, snapshot, "vramtally_gpu_utilization_ratio",
                     "Share of the last sample period the GPU was busy (0 to 1), from NVML's "
                     "utilisation rates, the tool's utilization.gpu, amdgpu's gpu_busy_percent or "
                     "the system's GPU Engine counters.",
                     &GpuDevice::utilization_percent, 0.01);
  write_device_gauge(out, snapshot, "vramtally_gpu_temperature_celsius",
                     "Temperature of the GPU in degrees Celsius, from NVML, the tool's "
                     "temperature.gpu or the card's hwmon temp1_input.",
                     &GpuDevice::temperature_celsius, 1);
  write_device_gauge(out, snapshot, "vramtally_gpu_power_watts",
                     "Power the GPU draws, in watts, from NVML's power usage, the tool's "
                     "power.draw, the card's hwmon power1_average or power1_input, or its "
                     "energy1_input between two snapshots.",
                     &GpuDevice::power_watts, 1);
  write_device_gauge(out, snapshot, "vramtally_gpu_power_limit_watts",
                     "Power limit the GPU is held to, in watts, from NVML's enforced power limit, "
                     "the tool's power.limit or the card's hwmon power1_cap or power1_max.",
                     &GpuDevice::power_limit_watts, 1);

  out.family("vramtally_source_up",
             "1 when a source of GPU processes that is installed here answered the last "
             "snapshot, else 0.");
  for (const SourceHealth& source : snapshot.sources)
    if (source.present)
      out.sample("vramtally_source_up", {{"source", source.name}}, source.ok ? 1 : 0);
  out.family("vramtally_snapshot_ok",
             "1 when every source of GPU processes that is installed here answered the last "
             "snapshot (a machine without GPUs has none to fail), else 0.");
  out.sample("vramtally_snapshot_ok", {}, snapshot_ok(snapshot) ? 1 : 0);
  // When the snapshot began and how long it took, so that a scraper can tell a stale text from
  // a fresh one and see the cost of each.
  if (snapshot.taken_at > 0) {
    out.family("vramtally_snapshot_timestamp_seconds",
               "When the snapshot these figures come from began, in seconds since 1970.");
    out.figure("vramtally_snapshot_timestamp_seconds", {}, snapshot.taken_at);
    out.family("vramtally_snapshot_duration_seconds",
               "How long the snapshot these figures come from took, in seconds.");
    out.figure("vramtally_snapshot_duration_seconds", {}, snapshot.duration_seconds);
  }
  out.family("vramtally_build_info", "1, labelled with the version of vramtally that serves.");
  out.sample("vramtally_build_info", {{"version", VRAMTALLY_VERSION}}, 1);
}

}  // namespace

void metrics_append_label_value(std::string& out, const std::string& value) {
  out += '"';
  qv_append_utf8(out, value, [](std::string& to, const unsigned char* c, size_t) {
    if (c[0] == '\\')
      to += "\\\\";
    else if (c[0] == '"')
      to += "\\\"";
    else if (c[0] == '\n')
      to += "\\n";
    else
      return false;
    return true;
  });
  out += '"';
}

std::string snapshot_metrics(const Snapshot& snapshot, long top, const MetricsSeries& options) {
  const std::vector<ProcessSeries> series = process_series(snapshot, top, options);
  MetricsText measure(true, options.node);
  write_all(measure, snapshot, series, options);
  MetricsText out(false, options.node);
  out.reserve(measure.measured());
  write_all(out, snapshot, series, options);
  return out.take();
}

std::string metrics_node_name(const std::string& given) {
  if (!given.empty()) return given;
  const char* from_environment = std::getenv("NODE_NAME");
  return from_environment ? from_environment : "";
}

bool metrics_path_usable(const std::string& path, std::string& error) {
  const std::string failed = "cannot write metrics file " + path + ": ";
  const char last = path.empty() ? '\0' : path.back();
  if (last == '/' || (qv_os::kWindows && last == '\\')) {
    error = failed + "it names a directory, not a file";
    return false;
  }
  const qv_os::FileKind kind = qv_os::file_kind(path);
  if (kind != qv_os::FileKind::missing && kind != qv_os::FileKind::regular) {
    error = failed + "it exists and is " + qv_os::kind_name(kind) + ", not a regular file";
    return false;
  }
  qv_make_parent_dirs(path);
  std::string temporary;
  const int fd = qv_create_beside(path, temporary);
  if (fd < 0) {
    error = failed + "cannot create a file beside it: " + std::strerror(errno);
    return false;
  }
  qv_os::close_fd(fd);
  qv_os::remove_file(temporary);
  qv_remove_stale_beside(path);
  return true;
}

bool replace_file(const std::string& path, const std::string& bytes, std::string& error) {
  if (qv_replace_file(path, bytes.data(), bytes.size())) return true;
  error = "cannot write " + path + ": " + std::strerror(errno);
  return false;
}
