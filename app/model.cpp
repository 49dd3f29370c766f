#include "model.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <quorvel/utf8.h>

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

std::string printable_name(const char* comm) {
  std::string shown;
  qv_append_utf8(shown, comm, [](std::string& to, const unsigned char* c, size_t length) {
    const bool c1 = length == 2 && c[0] == 0xc2 && c[1] <= 0x9f;
    if (c[0] >= 0x20 && c[0] != 0x7f && !c1) return false;
    to += '?';
    return true;
  });
  return shown;
}

std::string not_exposed_message(const std::string& driver) {
  return "vramtally: GPU present (" + driver +
         ") but per-process GPU memory is not exposed on this system";
}

uint64_t total_mib(const std::vector<VramUser>& rows, size_t count) {
  uint64_t total = 0;
  for (size_t i = 0; i < std::min(count, rows.size()); ++i) {
    total = saturating_add(total, rows[i].mem_mib);  // mem_mib is 0 when the memory is not known
  }
  return total;
}

bool snapshot_ok(const Snapshot& snapshot) {
  if (!snapshot.answered) return false;
  for (const SourceHealth& source : snapshot.sources)
    if (source.present && !source.ok) return false;
  return true;
}

size_t process_count(const std::vector<VramUser>& rows) {
  std::unordered_set<int32_t> pids;
  for (const VramUser& row : rows) pids.insert(row.pid);
  return pids.size();
}

void set_busiest_engine(VramUser& row) {
  row.gpu_percent.reset();
  for (const EngineBusy& engine : row.engines)
    if (!row.gpu_percent || engine.percent > *row.gpu_percent) row.gpu_percent = engine.percent;
}
