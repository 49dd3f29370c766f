#include "snapshot.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "sources/drm.h"
#include "sources/nvml.h"
#include "sources/process_info.h"
#include "sources/tool_query.h"
#include "sources/win_counters.h"
#include "sources/workload.h"

const char* probe_amd(const std::string& drm_dir) {
  DIR* dir = opendir(drm_dir.c_str());
  if (!dir) return kNoGpuMessage;
  const char* message = kNoGpuMessage;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "card", 4) != 0) continue;
    std::string node = drm_dir + "/" + entry->d_name + "/device/gpu_busy_percent";
    if (FILE* f = std::fopen(node.c_str(), "r")) {
      std::fclose(f);
      message = kAmdPresentMessage;
      break;
    }
  }
  closedir(dir);
  return message;
}

namespace {

// The names of containers and pods, read once per id for the whole run (per root).
WorkloadNames& run_names(const std::string& rootfs) {
  static std::map<std::string, WorkloadNames> by_root;
  return by_root.try_emplace(rootfs, rootfs).first->second;
}

// The name, owner, command line and workload of the first `top` rows, once per process: a job
// on eight GPUs has eight rows. The rest are never shown and keep "?".
void name_rows(std::vector<VramUser>& rows, long top, const SnapshotPaths& paths) {
  const std::string& procfs = paths.procfs;
  WorkloadNames& names = run_names(paths.rootfs);
  const size_t shown = top < 0 ? 0 : std::min(size_t(top), rows.size());
  std::unordered_map<int32_t, const VramUser*> named;
  for (size_t i = 0; i < rows.size(); ++i) {
    VramUser& row = rows[i];
    if (i >= shown) {
      std::snprintf(row.comm, sizeof row.comm, "?");
      row.command = "?";
      continue;
    }
    auto seen = named.find(row.pid);
    if (seen != named.end()) {
      std::memcpy(row.comm, seen->second->comm, sizeof row.comm);
      row.user = seen->second->user;
      row.command = seen->second->command;
      row.workload = seen->second->workload;
      continue;
    }
    read_process_facts(row.pid, procfs, row.comm, row.user);
    row.command = read_command_line(row.pid, procfs);
    row.workload = read_workload(row.pid, procfs, names);
    named.emplace(row.pid, &row);
  }
}

}  // namespace

Snapshot collect_snapshot(long top, const SnapshotPaths& paths, long named) {
  return collect_snapshot_with(nvml_session(), top, paths, named);
}

Snapshot collect_snapshot_with(NvmlSession* nvml, long top, const SnapshotPaths& paths,
                               long named) {
  Snapshot snap;
  std::string error;  // why NVML said nothing: the tool's query answers then
  bool nvidia_answered = nvml && nvml->collect(snap.devices, snap.rows, error);
  bool timed_out = false;
  if (!nvidia_answered) {
    snap.devices.clear();
    snap.rows.clear();
    // The GPUs first, in the driver's order as NVML has them, so that every other GPU keeps its
    // index whichever answers. The tool's status matters only to tell "no processes" from "no
    // tool".
    run_tool_gpu_query(snap.devices, &timed_out);
    if (!timed_out) nvidia_answered = run_tool_query(snap.rows, &timed_out);
    for (VramUser& row : snap.rows) {
      row.gpu = -1;  // an old tool names no GPU
      for (const GpuDevice& device : snap.devices)
        if (!row.gpu_uuid.empty() && device.uuid == row.gpu_uuid) row.gpu = device.index;
      row.kind = ProcessKind::compute;
    }
    if (!snap.rows.empty()) nvidia_answered = true;
  }
  const DrmScan drm = scan_drm(paths, snap.devices, snap.rows);
  snap.unreadable_processes = drm.unreadable_processes;
  // Windows counts every vendor's memory; other systems have no such counters.
  const std::vector<CounterUse> counters = read_gpu_counters();
  if (!counters.empty()) merge_counter_memory(snap.rows, counters);

  std::sort(snap.rows.begin(), snap.rows.end(), cmp_mem);
  name_rows(snap.rows, named < 0 ? top : named, paths);

  if (timed_out) {
    // Said even beside other GPUs' rows: the NVIDIA processes are missing from them.
    snap.status = kToolTimeoutMessage;
    snap.answered = !snap.rows.empty();
  } else if (!snap.rows.empty()) {
    char status[128];
    std::snprintf(status, sizeof status, "vramtally: %zu GPU processes (top %ld by GPU memory)",
                  snap.rows.size(), top);
    snap.status = status;
    snap.answered = true;
  } else if (nvidia_answered) {
    snap.status = kNoProcessesMessage;
    snap.answered = true;
  } else if (drm.amdgpu_present && !drm.amdgpu_reports) {
    // A kernel too old to tell each client's memory.
    snap.status = kAmdPresentMessage;
    snap.probe_ran = true;
  } else if (drm.devices_present) {
    snap.status = kNoProcessesMessage;
    snap.answered = true;
  } else {
    snap.status = kNoGpuMessage;
    snap.probe_ran = true;
  }
  return snap;
}
