#include "output/metrics.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_set>

#include <quorvel/files.h>
#include <quorvel/os.h>
#include <quorvel/utf8.h>

#include "output/output.h"

namespace {

// [SECTION] The text format.

void append_help_type(std::string& out, const char* name, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
}

// One sample: name{labels} value. `labels` holds name="value" pairs, already escaped.
void append_sample(std::string& out, const char* name, const std::string& labels,
                   unsigned long long value) {
  out += name;
  if (!labels.empty()) out += '{' + labels + '}';
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// A figure in Prometheus's text: the shortest decimal that reads back as the same double.
void append_figure_sample(std::string& out, const char* name, const std::string& labels,
                          double value) {
  out += name;
  if (!labels.empty()) out += '{' + labels + '}';
  char text[40];
  std::snprintf(text, sizeof text, " %.17g", value);
  if (value == double((long long)value) && std::fabs(value) < 1e15)
    std::snprintf(text, sizeof text, " %lld", (long long)value);
  else
    for (int digits = 1; digits < 17; ++digits) {
      char shorter[40];
      std::snprintf(shorter, sizeof shorter, " %.*g", digits, value);
      if (std::strtod(shorter + 1, nullptr) == value) {
        std::snprintf(text, sizeof text, "%s", shorter);
        break;
      }
    }
  out += text;
  out += '\n';
}

void add_label(std::string& labels, const char* name, const std::string& value) {
  if (!labels.empty()) labels += ',';
  labels += name;
  labels += '=';
  metrics_append_label_value(labels, value);
}

std::string gpu_labels(const GpuDevice& device) {
  std::string labels;
  add_label(labels, "gpu", std::to_string(device.index));
  add_label(labels, "name", device.name);
  add_label(labels, "driver", device.driver);
  if (!device.uuid.empty()) add_label(labels, "gpu_uuid", device.uuid);
  if (!device.pci.empty()) add_label(labels, "pci_bus_id", device.pci);
  return labels;
}

// One sample per process among the first `top` rows that has the figure. The same labels twice
// would make the collector refuse the whole file: such rows are summed, in the order of their
// first appearance.
void append_process_samples(std::string& out, const Snapshot& snapshot, long top, const char* name,
                            std::optional<uint64_t> VramUser::*figure) {
  std::map<std::tuple<int, int32_t, ProcessKind, std::string>, size_t> seen;
  std::vector<std::pair<std::string, uint64_t>> samples;
  const size_t shown = std::min(snapshot.rows.size(), size_t(std::max(top, 0L)));
  for (size_t i = 0; i < shown; ++i) {
    const VramUser& row = snapshot.rows[i];
    const std::optional<uint64_t>& bytes = row.*figure;
    if (!bytes) continue;
    const int gpu = row.gpu >= 0 ? row.gpu : -1;
    auto [at, fresh] =
        seen.emplace(std::make_tuple(gpu, row.pid, row.kind, row.gpu_uuid), samples.size());
    if (!fresh) {
      samples[at->second].second = saturating_add(samples[at->second].second, *bytes);
      continue;
    }
    std::string labels;
    if (gpu >= 0) add_label(labels, "gpu", std::to_string(gpu));
    add_label(labels, "pid", std::to_string(row.pid));
    add_label(labels, "user", row.texts->user);
    add_label(labels, "name", row.texts->comm);
    add_label(labels, "kind", kind_text(row, snapshot.devices, KindWords::full));
    // Absent where empty, which Prometheus reads the same as an empty value; the names are those
    // of cAdvisor and dcgm-exporter, so the series join theirs.
    const GpuDevice* device = device_of(row, snapshot.devices);
    const std::string& uuid = device && !device->uuid.empty() ? device->uuid : row.gpu_uuid;
    const Workload& w = row.texts->workload;
    const std::pair<const char*, const std::string*> optional[] = {{"gpu_uuid", &uuid},
                                                                   {"namespace", &w.pod_namespace},
                                                                   {"pod", &w.pod},
                                                                   {"container", &w.container},
                                                                   {"unit", &w.unit}};
    for (const auto& [label, value] : optional)
      if (!value->empty()) add_label(labels, label, *value);
    samples.emplace_back(std::move(labels), *bytes);
  }
  for (const auto& [labels, bytes] : samples) append_sample(out, name, labels, bytes);
}

// One gauge per GPU that has the figure, in base units (`scale` turns the figure into them).
void append_device_gauge(std::string& out, const Snapshot& snapshot, const char* name,
                         const char* help, std::optional<double> GpuDevice::*figure, double scale) {
  append_help_type(out, name, help);
  for (const GpuDevice& device : snapshot.devices)
    if (const std::optional<double>& value = device.*figure)
      append_figure_sample(out, name, gpu_labels(device), *value * scale);
}

// Each engine of each process among the first `top` rows, as a ratio. A process listed twice on
// one GPU (the same labels) counts once.
void append_engine_samples(std::string& out, const Snapshot& snapshot, long top) {
  const char* name = "vramtally_process_gpu_utilization_ratio";
  std::unordered_set<std::string> seen;
  const size_t shown = std::min(snapshot.rows.size(), size_t(std::max(top, 0L)));
  for (size_t i = 0; i < shown; ++i) {
    const VramUser& row = snapshot.rows[i];
    for (const EngineBusy& engine : row.engines) {
      std::string labels;
      if (row.gpu >= 0) add_label(labels, "gpu", std::to_string(row.gpu));
      add_label(labels, "pid", std::to_string(row.pid));
      add_label(labels, "user", row.texts->user);
      add_label(labels, "name", row.texts->comm);
      add_label(labels, "engine", engine.name);
      if (seen.insert(labels).second)
        append_figure_sample(out, name, labels, engine.percent / 100.0);
    }
  }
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

std::string snapshot_metrics(const Snapshot& snapshot, long top) {
  std::string out;
  out.reserve(256 + snapshot.rows.size() * 128);

  append_help_type(out, "vramtally_process_gpu_memory_bytes",
                   "GPU memory held by a process, in bytes (the processes with the most).");
  append_process_samples(out, snapshot, top, "vramtally_process_gpu_memory_bytes",
                         &VramUser::mem_bytes);
  append_help_type(out, "vramtally_process_gpu_system_memory_bytes",
                   "System memory a process holds through a GPU that has memory of its own "
                   "(GTT, system regions), in bytes, from the DRM fdinfo.");
  append_process_samples(out, snapshot, top, "vramtally_process_gpu_system_memory_bytes",
                         &VramUser::system_mem_bytes);

  append_help_type(out, "vramtally_gpu_memory_total_bytes", "Memory of the GPU, in bytes.");
  for (const GpuDevice& device : snapshot.devices)
    if (device.memory_total_bytes)
      append_sample(out, "vramtally_gpu_memory_total_bytes", gpu_labels(device),
                    *device.memory_total_bytes);

  append_help_type(out, "vramtally_gpu_memory_used_bytes",
                   "Memory of the GPU in use, in bytes, as its driver counts it.");
  for (const GpuDevice& device : snapshot.devices)
    if (device.memory_used_bytes)
      append_sample(out, "vramtally_gpu_memory_used_bytes", gpu_labels(device),
                    *device.memory_used_bytes);

  // Every process counts here, not only the top ones, and once per GPU however often it is
  // listed; rows without a known device go into one series without a gpu label.
  append_help_type(out, "vramtally_gpu_processes", "Processes that hold memory of the GPU.");
  std::vector<std::unordered_set<int32_t>> per_device(snapshot.devices.size() + 1);
  for (const VramUser& row : snapshot.rows) {
    const bool known = row.gpu >= 0 && size_t(row.gpu) < snapshot.devices.size();
    per_device[known ? size_t(row.gpu) : snapshot.devices.size()].insert(row.pid);
  }
  for (size_t i = 0; i < snapshot.devices.size(); ++i) {
    std::string labels;
    add_label(labels, "gpu", std::to_string(snapshot.devices[i].index));
    append_sample(out, "vramtally_gpu_processes", labels, per_device[i].size());
  }
  const size_t without_device = per_device.back().size();
  if (without_device > 0 || snapshot.devices.empty())
    append_sample(out, "vramtally_gpu_processes", "", without_device);

  append_device_gauge(out, snapshot, "vramtally_gpu_utilization_ratio",
                      "Share of the last sample period the GPU was busy (0 to 1), from NVML's "
                      "utilisation rates, the tool's utilization.gpu, amdgpu's gpu_busy_percent or "
                      "the system's GPU Engine counters.",
                      &GpuDevice::utilization_percent, 0.01);
  append_device_gauge(out, snapshot, "vramtally_gpu_temperature_celsius",
                      "Temperature of the GPU in degrees Celsius, from NVML, the tool's "
                      "temperature.gpu or the card's hwmon temp1_input.",
                      &GpuDevice::temperature_celsius, 1);
  append_device_gauge(out, snapshot, "vramtally_gpu_power_watts",
                      "Power the GPU draws, in watts, from NVML's power usage, the tool's "
                      "power.draw, the card's hwmon power1_average or power1_input, or its "
                      "energy1_input between two snapshots.",
                      &GpuDevice::power_watts, 1);
  append_device_gauge(out, snapshot, "vramtally_gpu_power_limit_watts",
                      "Power limit the GPU is held to, in watts, from NVML's enforced power limit, "
                      "the tool's power.limit or the card's hwmon power1_cap or power1_max.",
                      &GpuDevice::power_limit_watts, 1);
  append_help_type(out, "vramtally_process_gpu_utilization_ratio",
                   "Share of the time a process kept a GPU engine busy (0 to 1), from NVML's "
                   "process utilisation samples, the DRM fdinfo's engine time between two "
                   "snapshots or the system's GPU Engine counters (the processes with the most "
                   "memory).");
  append_engine_samples(out, snapshot, top);

  append_help_type(out, "vramtally_source_up",
                   "1 when a source of GPU processes that is installed here answered the last "
                   "snapshot, else 0.");
  for (const SourceHealth& source : snapshot.sources) {
    if (!source.present) continue;
    std::string labels;
    add_label(labels, "source", source.name);
    append_sample(out, "vramtally_source_up", labels, source.ok ? 1 : 0);
  }

  append_help_type(out, "vramtally_snapshot_ok",
                   "1 when a source of GPU processes answered the last snapshot and none that is "
                   "installed failed, else 0.");
  append_sample(out, "vramtally_snapshot_ok", "", snapshot_ok(snapshot) ? 1 : 0);
  return out;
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
