#include "model.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_set>

#include <quorvel/os.h>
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

std::string device_label(const GpuDevice& device) {
  if (device.parent < 0) return std::to_string(device.index);
  return std::to_string(device.parent) + "/" + std::to_string(std::max(0, device.instance));
}

std::string device_failure_text(const GpuDevice& device) {
  if (device.ok) return "";
  return "GPU " + device_label(device) + ": " +
         (device.message.empty() ? "failed" : device.message);
}

std::vector<size_t> device_order(const std::vector<GpuDevice>& devices) {
  std::vector<size_t> order;
  order.reserve(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    const int parent = devices[i].parent;
    // An instance whose GPU is missing is listed on its own, where it stands.
    if (parent >= 0 && size_t(parent) < devices.size() && devices[size_t(parent)].parent < 0)
      continue;
    order.push_back(i);
    for (size_t j = 0; j < devices.size(); ++j)
      if (devices[j].parent == int(i) && devices[i].parent < 0) order.push_back(j);
  }
  return order;
}

std::string other_namespace_note(int pids) {
  char note[192];
  std::snprintf(note, sizeof note,
                "%d pid%s of another pid namespace not named (give the host's /proc with "
                "--procfs, or run in the host's pid namespace)",
                pids, pids == 1 ? "" : "s");
  return note;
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
    // What breaks a line or turns the text around it: the line and paragraph separators and the
    // direction marks, embeddings, overrides and isolates (U+061C, U+200E..F, U+2028..E,
    // U+2066..9), which would reorder the columns beside a name.
    const bool arabic_mark = length == 2 && c[0] == 0xd8 && c[1] == 0x9c;
    const bool layout =
        length == 3 && c[0] == 0xe2 &&
        ((c[1] == 0x80 && ((c[2] >= 0x8e && c[2] <= 0x8f) || (c[2] >= 0xa8 && c[2] <= 0xae))) ||
         (c[1] == 0x81 && c[2] >= 0xa6 && c[2] <= 0xa9));
    if (c[0] >= 0x20 && c[0] != 0x7f && !c1 && !arabic_mark && !layout) return false;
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

// The text with every letter in lower case, for matching in any case; bytes that are not UTF-8
// stay as they are.
std::string lower(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0, n = text.size(); i < n;) {
    if (p[i] < 0x80) {
      out += char(qv_os::lower_case(p[i++]));
      continue;
    }
    size_t bad = 1;
    const size_t length = qv_utf8_char_length(p + i, n - i, bad);
    if (length == 0) {
      out.append(text, i, bad);
      i += bad;
      continue;
    }
    qv_utf8_append(out, qv_os::lower_case(qv_utf8_decode(p + i, length)));
    i += length;
  }
  return out;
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
    case GroupKey::node:
      return "node";
    case GroupKey::pod_namespace:
      return "namespace";
    case GroupKey::none:
    default:
      return "none";
  }
}

bool parse_group_key(const std::string& word, GroupKey& key) {
  for (GroupKey k : {GroupKey::none, GroupKey::user, GroupKey::container, GroupKey::command,
                     GroupKey::node, GroupKey::pod_namespace})
    if (word == group_key_name(k)) {
      key = k;
      return true;
    }
  return false;
}

GroupKey next_group_key(GroupKey key, bool fleet) {
  if (fleet) {
    // Where the memory is first, then whose it is.
    static const GroupKey order[] = {GroupKey::none,      GroupKey::node, GroupKey::pod_namespace,
                                     GroupKey::container, GroupKey::user, GroupKey::command};
    const auto at = std::find(std::begin(order), std::end(order), key);
    return at == std::end(order) || at + 1 == std::end(order) ? GroupKey::none : at[1];
  }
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
                                   workload_text(w), w.pod_namespace, w.unit, row.texts->node})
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
    case GroupKey::node:
      return row.texts->node;
    case GroupKey::pod_namespace:
      return row.texts->workload.pod_namespace;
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
      else if (key == GroupKey::node || key == GroupKey::pod_namespace)
        g.label = found->first.empty() ? "-" : printable_name(found->first);
      else if (!workload_text(row.texts->workload).empty())
        g.label = printable_name(workload_text(row.texts->workload).c_str());
      else
        g.label = "-";  // no container, no service
      groups.push_back(std::move(g));
      pids.emplace_back();
    }
    RowGroup& g = groups[found->second];
    g.members.push_back(i);
    if (row.series > 0) {
      // A fleet's rows name no process of this machine: each counts what the server summed.
      g.processes += row.series;
    } else {
      std::vector<int32_t>& seen = pids[found->second];
      if (std::find(seen.begin(), seen.end(), row.pid) == seen.end()) seen.push_back(row.pid);
      g.processes = seen.size();
    }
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
  for (const GpuDevice& device : snapshot.devices)
    if (!device.ok) return false;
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
