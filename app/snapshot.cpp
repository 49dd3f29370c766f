#include "snapshot.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <quorvel/options.h>
#include <quorvel/units.h>

#include "main_window.h"
#include "sources/drm.h"
#include "sources/nvml.h"
#include "sources/win_counters.h"

std::vector<VramUser> g_rows;
std::vector<GpuDevice> g_devices;
int g_unreadable_processes = 0;
SnapshotPaths g_paths;

void print_table(long top) {
  std::printf("%7s %12s  %s\n", "PID", "GPU MEM", "COMMAND");
  size_t shown = top < 0 ? 0 : std::min(static_cast<size_t>(top), g_rows.size());
  for (size_t i = 0; i < shown; ++i) {
    const VramUser& row = g_rows[i];
    std::string name = printable_name(row.comm);
    const std::string mem = row.mem_bytes ? qv_format_mib(row.mem_mib) : std::string("N/A");
    std::printf("%7d %12s  %s\n", row.pid, mem.c_str(), name.c_str());
  }
}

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

Snapshot collect_snapshot(long top, const SnapshotPaths& paths) {
  return collect_snapshot_with(nvml_session(), top, paths);
}

Snapshot collect_snapshot_with(NvmlSession* nvml, long top, const SnapshotPaths& paths) {
  Snapshot snap;
  std::string error;  // why NVML said nothing: the tool's query answers then
  bool nvidia_answered = nvml && nvml->collect(snap.devices, snap.rows, error);
  bool timed_out = false;
  if (!nvidia_answered) {
    snap.devices.clear();
    snap.rows.clear();
    // The tool's status matters only to tell "no processes" from "no tool".
    nvidia_answered = run_tool_query(snap.rows, &timed_out);
    for (VramUser& row : snap.rows) {
      row.gpu = -1;  // the query does not say which GPU
      row.kind = ProcessKind::compute;
    }
    if (!snap.rows.empty()) nvidia_answered = true;
  }
  const DrmScan drm = scan_drm(paths, snap.devices, snap.rows);
  snap.unreadable_processes = drm.unreadable_processes;
#ifdef _WIN32
  merge_counter_memory(snap.rows, read_gpu_counters());  // Windows counts every vendor's memory
#endif

  // Once per process: a job on eight GPUs has eight rows.
  std::unordered_map<int32_t, const VramUser*> named;
  for (VramUser& row : snap.rows) {
    auto seen = named.find(row.pid);
    if (seen != named.end()) {
      std::memcpy(row.comm, seen->second->comm, sizeof row.comm);
      row.user = seen->second->user;
      continue;
    }
    read_process_facts(row.pid, paths.procfs, row.comm, row.user);
    named.emplace(row.pid, &row);
  }
  std::sort(snap.rows.begin(), snap.rows.end(), cmp_mem);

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

SnapshotResult take_snapshot(long top, const SnapshotPaths& paths) {
  Snapshot snap = collect_snapshot(top, paths);
  g_rows = snap.rows;
  g_devices = snap.devices;
  g_unreadable_processes = snap.unreadable_processes;
  emit_snapshot(snap, top);
  return {snap.status, snap.probe_ran, snap.unreadable_processes};
}

void do_snapshot() {
  long top = top_count();
  SnapshotResult result = take_snapshot(top, g_paths);
  after_snapshot(top, result.status, result.probe_ran);
}
