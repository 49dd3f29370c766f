#include "snapshot.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <quorvel/os.h>

#include "activity.h"
#include "sources/drm.h"
#include "sources/nvml.h"
#include "sources/process_info.h"
#include "sources/prometheus.h"
#include "sources/tool_query.h"
#include "sources/win_counters.h"
#include "sources/workload.h"

const char* probe_amd(const std::string& drm_dir) {
  DIR* dir = opendir(drm_dir.c_str());
  if (!dir) return kNoGpuMessage;
  const char* message = kNoGpuMessage;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "card", 4) != 0) continue;
    const std::string node = drm_dir + "/" + entry->d_name + "/device/gpu_busy_percent";
    if (qv_os::file_kind(node) != qv_os::FileKind::missing) {  // not opened: it may be a FIFO
      message = kAmdPresentMessage;
      break;
    }
  }
  closedir(dir);
  return message;
}

namespace {

// Moves the MIG instances after every other device, so that each GPU and card keeps the index
// it has without MIG; the rows and the instances' parents follow their devices.
void place_instances_last(Snapshot& snap) {
  std::vector<int> moved(snap.devices.size());
  std::vector<GpuDevice> devices;
  devices.reserve(snap.devices.size());
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < snap.devices.size(); ++i) {
      if ((snap.devices[i].parent >= 0) != (pass == 1)) continue;
      moved[i] = int(devices.size());
      devices.push_back(std::move(snap.devices[i]));
      devices.back().index = moved[i];
    }
  for (GpuDevice& device : devices)
    if (device.parent >= 0 && size_t(device.parent) < moved.size())
      device.parent = moved[size_t(device.parent)];
  for (VramUser& row : snap.rows)
    if (row.gpu >= 0 && size_t(row.gpu) < moved.size()) row.gpu = moved[size_t(row.gpu)];
  snap.devices = std::move(devices);
}

// The pids of rows marked as another pid namespace's.
int other_namespace_pids(const std::vector<VramUser>& rows) {
  std::unordered_set<int32_t> pids;
  for (const VramUser& row : rows)
    if (row.other_namespace) pids.insert(row.pid);
  return int(pids.size());
}

// The devices that could not be read, for the status line: "; GPU 1: lost".
std::string device_failures(const std::vector<GpuDevice>& devices) {
  std::string text;
  for (const GpuDevice& device : devices)
    if (!device.ok) text += "; " + device_failure_text(device);
  return text;
}

// Sorts with cmp_mem through an index, then moves each row once into its place: a row is a
// few hundred bytes, which a sort of the rows themselves would copy some log n times.
void sort_rows(std::vector<VramUser>& rows) {
  std::vector<uint32_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
  std::sort(order.begin(), order.end(),
            [&rows](uint32_t a, uint32_t b) { return cmp_mem(rows[a], rows[b]); });
  // Place j takes the row at order[j]; each cycle of the permutation is followed once.
  for (size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    VramUser first = std::move(rows[start]);
    size_t place = start;
    while (order[place] != start) {
      const size_t from = order[place];
      rows[place] = std::move(rows[from]);
      order[place] = uint32_t(place);
      place = from;
    }
    rows[place] = std::move(first);
    order[place] = uint32_t(place);
  }
}

// The names of containers and pods, read once per id for the whole run (per root).
WorkloadNames& run_names(const std::string& rootfs) {
  static std::map<std::string, WorkloadNames> by_root;
  return by_root.try_emplace(rootfs, rootfs).first->second;
}

// Calls `read(i)` for each i below `count`, on several threads when `parallel` and there are
// enough to share: a node's thousands of rows cost three proc files each, which the kernel
// answers in parallel, sooner but at more CPU time in all.
void read_all(size_t count, bool parallel, const std::function<void(size_t)>& read) {
  constexpr size_t kBatch = 64;
  const unsigned threads =
      !parallel || count < 8 * kBatch ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t at; (at = next.fetch_add(kBatch)) < count;)
      for (size_t i = at; i < std::min(count, at + kBatch); ++i) read(i);
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      // Each helper opens and closes thousands of files: with a table of its own, they do not
      // spin on the shared table's lock, which cost more CPU than the reads.
      helpers.emplace_back([&work] {
        qv_os::own_file_table();
        work();
      });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones there share the work
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

// What is read of one process for its first row.
struct ProcessReading {
  size_t row = 0;
  bool shown = false;
  bool other_namespace = false;  // an NVIDIA pid that is no process of this namespace
  ProcessFacts facts;
  std::string command = "?", cgroup;
};

// The name, owner, command line and workload of the first `named` rows (those of `facts`), and
// the host side (start time, resident memory, CPU time) of the first max(named, timed), once
// per process: a job on eight GPUs has eight rows. The rows past `named` are never shown and
// stay unnamed. A single snapshot, which someone waits for, reads them on several threads; a
// driver that takes one after another reads them on one, at the least CPU time.
// NVML and the tool give pids of the host's pid namespace. Where NVIDIA's device files are to
// be seen, a shown process that holds none of them is another one of the same number (in a
// container without the host's pid namespace): it is marked, not named, nor its figures taken.
// Rows from `begin` on are described; those before it are left as they are. The workloads'
// names forget the ids not seen since the last `whole` description.
void describe_rows(std::vector<VramUser>& rows, size_t begin, size_t named, size_t timed,
                   unsigned facts, bool single, const SnapshotPaths& paths, bool whole = true) {
  const bool nvidia_files_seen =
      qv_os::file_kind(paths.rootfs + "/dev/nvidiactl") != qv_os::FileKind::missing;
  const size_t described = std::min(rows.size(), std::max(named, timed));
  WorkloadNames& names = run_names(paths.rootfs);
  if (begin >= described) {
    if (whole) names.forget_unseen();
    return;
  }
  std::vector<uint32_t> firsts;                     // the rows where a process is first met
  std::vector<size_t> first_of(described - begin);  // each row's process's first row
  std::unordered_map<int32_t, size_t> first_row;    // by pid
  for (size_t i = begin; i < described; ++i) {
    const auto [first, fresh] = first_row.try_emplace(rows[i].pid, i);
    first_of[i - begin] = first->second;
    if (fresh) firsts.push_back(uint32_t(i));
  }
  std::unordered_map<int32_t, size_t>().swap(first_row);
  const ProcessReader processes(paths.procfs);
  // A few thousand processes at a time: what is read of them waits only until their rows take
  // it, so a snapshot of 50,000 rows never holds 50,000 readings beside their texts.
  constexpr size_t kBatch = 4096;
  std::vector<ProcessReading> readings;
  for (size_t begin = 0; begin < firsts.size(); begin += kBatch) {
    const size_t end = std::min(firsts.size(), begin + kBatch);
    readings.assign(end - begin, ProcessReading());
    for (size_t r = begin; r < end; ++r) {
      readings[r - begin].row = firsts[r];
      readings[r - begin].shown = firsts[r] < named;
    }
    // The files first, perhaps in parallel; then the workloads' names, which keep a cache.
    read_all(readings.size(), single, [&](size_t r) {
      ProcessReading& reading = readings[r];
      const int32_t pid = rows[reading.row].pid;
      if (!reading.shown) {
        reading.facts.usage_known = processes.usage(pid, reading.facts.usage);
        return;
      }
      if (nvidia_files_seen && rows[reading.row].kind != ProcessKind::drm &&
          processes.nvidia_files(pid) == ProcessReader::DeviceFiles::none) {
        reading.other_namespace = true;
        return;
      }
      // The stat file gives the name with the owner and the host side; the name alone is
      // cheaper from the comm file.
      if (facts & (kFactOwner | kFactHost))
        reading.facts = processes.facts(pid);
      else
        reading.facts.name = processes.name(pid);
      if (facts & kFactCommand) reading.command = processes.command_line(pid);
      if (facts & kFactWorkload) reading.cgroup = read_cgroup_text(pid, processes);
    });
    for (ProcessReading& reading : readings) {
      VramUser& row = rows[reading.row];
      if (reading.other_namespace) {
        row.other_namespace = true;
        row.texts = SharedTexts();
        continue;
      }
      if (reading.shown)
        row.texts.assign({std::move(reading.facts.name),
                          std::move(reading.facts.user),
                          std::move(reading.command),
                          names.name(parse_cgroup_file(reading.cgroup)),
                          {},
                          {}});
      if (!reading.facts.usage_known) continue;  // gone, or not ours to ask
      row.start_time = reading.facts.usage.start_time;
      row.host_memory_bytes = reading.facts.usage.resident_bytes;
      row.cpu_time_ns = reading.facts.usage.cpu_time_ns;
    }
  }
  std::vector<ProcessReading>().swap(readings);
  // The ids of processes gone, or no longer shown; a batch of a snapshot's rows keeps them.
  if (whole) names.forget_unseen();
  for (size_t i = begin; i < described; ++i) {
    if (first_of[i - begin] == i) continue;
    const VramUser& known = rows[first_of[i - begin]];
    VramUser& row = rows[i];
    if (i < named) row.texts = known.texts;
    row.other_namespace = known.other_namespace;
    row.start_time = known.start_time;
    row.host_memory_bytes = known.host_memory_bytes;
    row.cpu_time_ns = known.cpu_time_ns;
  }
}

// What NVML's opening said, for its health: whether a library is installed, and why it could
// not be started.
struct NvmlOpening {
  bool present = false;
  std::string error;
};

// NVML, else the tool's query: their rows and devices, and both sources' health. True when one
// of them answered, with processes or with none; *timed_out when the tool had to be ended.
bool collect_nvidia(NvmlSession* nvml, const NvmlOpening& opening, Snapshot& snap,
                    bool& timed_out) {
  SourceHealth nvml_health{"nvml", opening.present || nvml, false, opening.error};
  SourceHealth tool_health{"nvidia-smi", false, true, ""};
  timed_out = false;
  if (nvml && nvml->collect(snap.devices, snap.rows, nvml_health.message)) {
    nvml_health.ok = true;
    for (GpuDevice& device : snap.devices) device.driver_version = nvml->driver_version();
    tool_health.present = qv_os::on_path(kToolQuery[0]);  // not asked: NVML answered
    snap.sources = {nvml_health, tool_health};
    return true;
  }
  snap.devices.clear();
  snap.rows.clear();
  // The GPUs first, in the driver's order as NVML has them, so that every other GPU keeps its
  // index whichever answers; then the processes, each with its GPU's uuid.
  const ToolAnswer gpus = query_tool_gpus(snap.devices);
  ToolAnswer tool = gpus;
  if (!gpus.timed_out) tool = query_tool(snap.rows);
  // A GPU query that failed leaves the GPUs unknown, whatever the process query did.
  if (!gpus.timed_out && gpus.present && !gpus.ok) {
    tool.present = true;
    tool.ok = false;
    tool.message = gpus.message;
  }
  for (VramUser& row : snap.rows) {
    row.gpu = -1;  // an old tool names no GPU
    for (const GpuDevice& device : snap.devices)
      if (!row.gpu_uuid.empty() && device.uuid == row.gpu_uuid) row.gpu = device.index;
    row.kind = ProcessKind::compute;
  }
  tool_health = {"nvidia-smi", tool.present, tool.ok, tool.message};
  snap.sources = {nvml_health, tool_health};
  timed_out = tool.timed_out;
  // The tool's status matters only to tell "no processes" from "no tool".
  return tool.ok || !snap.rows.empty();
}

Snapshot collect_with(NvmlSession* nvml, const NvmlOpening& opening, long top,
                      const SnapshotPaths& paths, long named, ActivityTracker* activity,
                      unsigned facts) {
  Snapshot snap;
  snap.taken_at = qv_os::wall_seconds();
  const double began = qv_os::monotonic_seconds();
  bool timed_out = false;
  const bool nvidia_answered = collect_nvidia(nvml, opening, snap, timed_out);
  const DrmScan drm =
      scan_drm(paths, snap.devices, snap.rows, activity != nullptr,
               activity ? &activity->drm_watch() : nullptr, qv_os::monotonic_seconds());
  place_instances_last(snap);
  snap.unreadable_processes = drm.unreadable_processes;
  snap.sources.push_back({"drm", drm.devices_present, drm.error.empty(), drm.error});
  // Windows counts every vendor's memory; other systems have no such counters.
  const std::vector<CounterUse> counters = read_gpu_counters();
  if (!counters.empty()) merge_counter_memory(snap.rows, counters);
  merge_counter_engines(snap.rows, read_gpu_engine_counters());
  if (qv_os::kWindows) snap.sources.push_back({"windows-counters", !counters.empty(), true, ""});

  for (SourceHealth& source : snap.sources) {
    if (source.present) continue;
    source.ok = false;  // it did not answer, and its absence is no failure to tell of
    source.message.clear();
  }

  sort_rows(snap.rows);
  // A driver that takes snapshots one after another keeps a history, which follows the first
  // kTimedRows processes by their start time; a single snapshot needs only the shown rows'.
  const long shown = std::max(0L, named < 0 ? top : named);
  const long timed = activity ? std::max(top, long(kTimedRows)) : 0;
  // The figures that take two snapshots need the host side.
  if (activity) facts |= kFactHost;
  for (size_t i = size_t(shown); i < snap.rows.size(); ++i) snap.rows[i].texts = SharedTexts();
  describe_rows(snap.rows, 0, size_t(shown), size_t(std::max(0L, timed)), facts, !activity, paths);
  snap.other_namespace_pids = other_namespace_pids(snap.rows);
  if (activity) activity->update(snap, qv_os::monotonic_seconds());
  snap.duration_seconds = qv_os::monotonic_seconds() - began;

  if (timed_out) {
    // Said even beside other GPUs' rows: the NVIDIA processes are missing from them.
    snap.status = kToolTimeoutMessage;
    snap.answered = !snap.rows.empty();
  } else if (!snap.rows.empty()) {
    char status[128];
    std::snprintf(status, sizeof status, "vramtally: %zu GPU processes (top %ld by GPU memory)",
                  process_count(snap.rows), top);
    snap.status = status;
    snap.answered = true;
  } else if (nvidia_answered) {
    snap.status = kNoProcessesMessage;
    snap.answered = true;
  } else if (drm.amdgpu_present && !drm.amdgpu_reports && drm.error.empty()) {
    // A kernel too old to tell each client's memory.
    snap.status = kAmdPresentMessage;
    snap.probe_ran = true;
  } else if (!drm.unexposed_driver.empty()) {
    snap.status = not_exposed_message(drm.unexposed_driver);
    snap.probe_ran = true;
  } else if (!drm.error.empty()) {
    snap.status = "vramtally: " + drm.error;
  } else if (drm.devices_present) {
    snap.status = kNoProcessesMessage;
    snap.answered = true;
  } else if (const SourceHealth& nvml_health = snap.sources.front();
             nvml_health.present && !nvml_health.ok && !nvml_health.message.empty()) {
    // The library is there but failed as a whole: that is the news, not "no GPU".
    snap.status = "vramtally: " + nvml_health.message;
  } else {
    snap.status = kNoGpuMessage;
    snap.probe_ran = true;
  }
  snap.status += device_failures(snap.devices);
  return snap;
}

}  // namespace

void name_rows(std::vector<VramUser>& rows, size_t begin, size_t end, unsigned facts,
               const SnapshotPaths& paths) {
  describe_rows(rows, begin, end, 0, facts, true, paths, false);
}

Snapshot collect_snapshot(long top, const SnapshotPaths& paths, long named,
                          ActivityTracker* activity, unsigned facts) {
  NvmlOpening opening;
  NvmlSession* nvml = nvml_session(&opening.present, &opening.error);
  return collect_with(nvml, opening, top, paths, named, activity, facts);
}

Snapshot collect_snapshot_with(NvmlSession* nvml, long top, const SnapshotPaths& paths, long named,
                               ActivityTracker* activity, unsigned facts) {
  return collect_with(nvml, NvmlOpening{}, top, paths, named, activity, facts);
}

Snapshot take_view_snapshot(const PrometheusOptions& fleet, const SnapshotPaths& paths,
                            const ViewRequest& request, int* exit_status) {
  if (!fleet.url.empty()) {
    FleetResult result = collect_fleet(fleet, {request.top, request.group, request.filter});
    if (exit_status) *exit_status = result.exit_status;
    return std::move(result.snapshot);
  }
  Snapshot snapshot =
      collect_snapshot(request.top, paths, request.named, request.activity, request.facts);
  if (exit_status) *exit_status = snapshot.answered ? 0 : 1;
  return snapshot;
}
