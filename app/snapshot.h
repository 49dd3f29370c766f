// The snapshot of the processes that hold GPU memory.
#pragma once

#include <string>

#include "model.h"

// The current snapshot's rows (sorted with cmp_mem) and devices.
extern std::vector<VramUser> g_rows;
extern std::vector<GpuDevice> g_devices;
// How many processes the current snapshot could not look at (see Snapshot).
extern int g_unreadable_processes;
// Where snapshots read the machine (the command line's --procfs and --sysfs).
extern SnapshotPaths g_paths;

// Prints the header and the first `top` rows of g_rows ("N/A" for memory not known); the
// caller flushes.
void print_table(long top);
// Replaces the rows, prints the table and hands the result to the window.
void do_snapshot();

// Which of the two probe messages applies to the drm class directory `drm_dir`.
const char* probe_amd(const std::string& drm_dir);

// Takes a snapshot of the machine under `paths`: devices, sorted rows, status. Prints nothing.
// The sources, in order: NVML (the run's session), else the NVIDIA tool's query; then the DRM
// clients of every other GPU.
Snapshot collect_snapshot(long top, const SnapshotPaths& paths);
class NvmlSession;
// The same with a given NVML session; null for none (the tool's query stands in).
Snapshot collect_snapshot_with(NvmlSession* nvml, long top, const SnapshotPaths& paths);

struct SnapshotResult {
  std::string status;
  bool probe_ran = false;
  int unreadable_processes = 0;
};
// do_snapshot without the window: collect_snapshot, g_rows and g_devices, emit_snapshot.
SnapshotResult take_snapshot(long top, const SnapshotPaths& paths);

// What leaves the process after every snapshot: the text table or message on standard output.
void emit_snapshot(const Snapshot& snapshot, long top);

#include "sources/process_info.h"
#include "sources/tool_query.h"
