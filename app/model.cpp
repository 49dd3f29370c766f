#include "model.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_set>

#include <quorvel/utf8.h>

ProcessTexts& SharedTexts::edit() {
  if (!shared_)
    shared_ = std::make_shared<ProcessTexts>();
  else if (shared_.use_count() > 1)
    shared_ = std::make_shared<ProcessTexts>(*shared_);
  return *shared_;
}

void SharedTexts::assign(ProcessTexts texts) {
  shared_ = std::make_shared<ProcessTexts>(std::move(texts));
}

const ProcessTexts& SharedTexts::unnamed() {
  static const ProcessTexts none;
  return none;
}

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

namespace {

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

}  // namespace

const char* group_key_name(GroupKey key) {
  switch (key) {
    case GroupKey::user:
      return "user";
    case GroupKey::container:
      return "container";
    case GroupKey::command:
      return "command";
    case GroupKey::none:
    default:
      return "none";
  }
}

bool parse_group_key(const std::string& word, GroupKey& key) {
  for (GroupKey k : {GroupKey::none, GroupKey::user, GroupKey::container, GroupKey::command})
    if (word == group_key_name(k)) {
      key = k;
      return true;
    }
  return false;
}

GroupKey next_group_key(GroupKey key) {
  switch (key) {
    case GroupKey::none:
      return GroupKey::user;
    case GroupKey::user:
      return GroupKey::container;
    case GroupKey::container:
      return GroupKey::command;
    case GroupKey::command:
    default:
      return GroupKey::none;
  }
}

bool row_matches(const VramUser& row, const std::string& filter) {
  if (filter.empty()) return true;
  const std::string needle = lower(filter);
  const Workload& w = row.texts->workload;
  for (const std::string& field : {row.texts->comm, row.texts->command, row.texts->user,
                                   workload_text(w), w.pod_namespace, w.unit})
    if (lower(field).find(needle) != std::string::npos) return true;
  return false;
}

std::string group_key_of(const VramUser& row, GroupKey key) {
  switch (key) {
    case GroupKey::user:
      return row.texts->user;
    case GroupKey::container:
      // A pod is one thing to restart or bill, whatever containers it has.
      if (!row.texts->workload.pod.empty())
        return row.texts->workload.pod_namespace + "/" + row.texts->workload.pod;
      return workload_text(row.texts->workload);
    case GroupKey::command:
      return row.texts->comm;
    case GroupKey::none:
    default:
      return std::to_string(row.pid);
  }
}

std::vector<RowGroup> group_rows(const std::vector<VramUser>& rows, GroupKey key,
                                 const std::string& filter) {
  std::vector<RowGroup> groups;
  std::vector<std::vector<int32_t>> pids;
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < rows.size(); ++i) {
    const VramUser& row = rows[i];
    if (!row_matches(row, filter)) continue;
    auto [found, fresh] = at.emplace(group_key_of(row, key), groups.size());
    if (fresh) {
      RowGroup g;
      g.key = found->first;
      if (key == GroupKey::container && !row.texts->workload.pod.empty())
        g.label = row.texts->workload.pod;
      else if (key == GroupKey::user)
        g.label = row.texts->user.empty() ? "?" : printable_name(row.texts->user.c_str());
      else if (key == GroupKey::command)
        g.label = printable_name(row.texts->comm);
      else if (!workload_text(row.texts->workload).empty())
        g.label = printable_name(workload_text(row.texts->workload).c_str());
      else
        g.label = "-";  // no container, no service
      groups.push_back(std::move(g));
      pids.emplace_back();
    }
    RowGroup& g = groups[found->second];
    g.members.push_back(i);
    std::vector<int32_t>& seen = pids[found->second];
    if (std::find(seen.begin(), seen.end(), row.pid) == seen.end()) seen.push_back(row.pid);
    g.processes = seen.size();
    if (row.mem_bytes) {
      const uint64_t sum = g.mem_bytes.value_or(0);
      g.mem_bytes = *row.mem_bytes > UINT64_MAX - sum ? UINT64_MAX : sum + *row.mem_bytes;
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [](const RowGroup& a, const RowGroup& b) {
    if (a.mem_bytes.has_value() != b.mem_bytes.has_value()) return a.mem_bytes.has_value();
    if (a.mem_bytes != b.mem_bytes) return *a.mem_bytes > *b.mem_bytes;
    return a.key < b.key;
  });
  return groups;
}

bool snapshot_ok(const Snapshot& snapshot) {
  bool any_present = false;
  for (const SourceHealth& source : snapshot.sources) {
    if (source.present && !source.ok) return false;
    any_present = any_present || source.present;
  }
  return snapshot.answered || !any_present;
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
