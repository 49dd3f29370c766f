#include "model.h"

#include <algorithm>
#include <cstdio>

#include <quorvel/options.h>

const GpuDevice* device_of(const VramUser& row, const std::vector<GpuDevice>& devices) {
  return row.gpu >= 0 && size_t(row.gpu) < devices.size() ? &devices[size_t(row.gpu)] : nullptr;
}

std::string kind_text(const VramUser& row, const std::vector<GpuDevice>& devices, KindWords words) {
  const bool full = words == KindWords::full;
  switch (row.kind) {
    case ProcessKind::compute:
      return full ? "compute" : "C";
    case ProcessKind::graphics:
      return full ? "graphics" : "G";
    case ProcessKind::both:
      return full ? "compute+graphics" : "C+G";
    case ProcessKind::drm:
      break;
  }
  const GpuDevice* device = device_of(row, devices);
  if (device && !device->driver.empty()) return device->driver;
  return full ? "drm" : "DRM";
}

bool cmp_mem(const VramUser& a, const VramUser& b) {
  if (a.mem_bytes.has_value() != b.mem_bytes.has_value()) return a.mem_bytes.has_value();
  if (a.mem_bytes && *a.mem_bytes != *b.mem_bytes) return *a.mem_bytes > *b.mem_bytes;
  if (a.pid != b.pid) return a.pid < b.pid;
  return a.gpu < b.gpu;
}

void set_memory(VramUser& row, std::optional<uint64_t> bytes) {
  row.mem_bytes = bytes;
  row.mem_mib = bytes ? *bytes >> 20 : 0;
}

std::string unreadable_note(int processes) {
  char note[96];
  std::snprintf(note, sizeof note, "%d process%s not readable (root sees them all)", processes,
                processes == 1 ? "" : "es");
  return note;
}

std::string printable_name(const char* comm) { return qv_printable(comm); }

uint64_t total_mib(const std::vector<VramUser>& rows, size_t count) {
  uint64_t total = 0;
  for (size_t i = 0; i < std::min(count, rows.size()); ++i) {
    const uint64_t mib = rows[i].mem_mib;  // 0 when the memory is not known
    total = mib > UINT64_MAX - total ? UINT64_MAX : total + mib;
  }
  return total;
}

std::string workload_text(const Workload& workload) {
  if (!workload.pod.empty() && !workload.container.empty())
    return workload.pod + "/" + workload.container;
  if (!workload.pod.empty()) return workload.pod;
  if (!workload.container.empty()) return workload.container;
  const std::string& unit = workload.unit;
  const std::string suffix = ".service";
  if (unit.size() > suffix.size() &&
      unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) == 0)
    return unit;
  return "";
}
