// The snapshot of the processes that hold GPU memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// How a process uses its GPU: NVML's compute and graphics lists, both, or a DRM client (whose
// driver names the kind in the window, from the device).
enum class ProcessKind : uint8_t { compute, graphics, both, drm };

struct VramUser {
  int32_t pid;
  char comm[256];              // from /proc/<pid>/comm, "?" when unreadable
  unsigned long long mem_mib;  // whole MiB of mem_bytes; 0 and meaningless when it is unknown
  std::string user;            // owner of the process: a login name, or the number without one
  int gpu = -1;                // index into the snapshot's devices; -1 when no device is known
  ProcessKind kind = ProcessKind::compute;
  std::optional<uint64_t> mem_bytes;  // empty: the driver does not say (never 0, never ~0)
};

struct GpuDevice {
  int index = 0;
  std::string name;    // "NVIDIA A100-SXM4-80GB", or the driver's name when nothing better
  std::string driver;  // "nvidia", "amdgpu", "i915", "xe", ...
  std::string uuid;    // NVML's "GPU-..." identifier; empty for DRM devices
  std::string pci;     // "0000:03:00.0"; empty when unknown
  std::optional<uint64_t> memory_total_bytes;
  std::optional<uint64_t> memory_used_bytes;
};

// Where a snapshot reads the machine: another root for containers that mount the host's.
struct SnapshotPaths {
  std::string procfs = "/proc";
  std::string sysfs = "/sys";
};

// One snapshot: the devices, the rows sorted with cmp_mem, and what the status line says.
struct Snapshot {
  std::vector<GpuDevice> devices;
  std::vector<VramUser> rows;
  std::string status;
  bool answered = false;  // a source answered, with processes or with none
  bool probe_ran = false;
  int unreadable_processes = 0;  // processes whose fds this user cannot read
};

// The current snapshot's rows (sorted with cmp_mem) and devices.
extern std::vector<VramUser> g_rows;
extern std::vector<GpuDevice> g_devices;
// How many processes the current snapshot could not look at (see Snapshot).
extern int g_unreadable_processes;
// Where snapshots read the machine (the command line's --procfs and --sysfs).
extern SnapshotPaths g_paths;

inline const char* const kNoProcessesMessage = "vramtally: no processes are using the GPU";
inline const char* const kAmdPresentMessage =
    "vramtally: GPU present (amdgpu) but per-process GPU memory is not exposed on this system";
inline const char* const kNoGpuMessage =
    "vramtally: no GPU found (no nvidia-smi output, no amdgpu sysfs node)";

// More memory first, rows whose memory is not known after every row with a figure; equal
// memory by lower pid (then lower GPU index, for one process on two GPUs).
bool cmp_mem(const VramUser& a, const VramUser& b);
// The device a row is on; null when the row names no device of `devices`.
const GpuDevice* device_of(const VramUser& row, const std::vector<GpuDevice>& devices);
// How a row uses its GPU, in the table's short words ("C", "G", "C+G") or the full ones of JSON and
// the metrics ("compute", "graphics", "compute+graphics"); a DRM client is named by its device's
// driver ("DRM", or "drm", without one).
enum class KindWords { short_form, full };
std::string kind_text(const VramUser& row, const std::vector<GpuDevice>& devices, KindWords words);
// Sets mem_bytes and the whole MiB of it in mem_mib.
void set_memory(VramUser& row, std::optional<uint64_t> bytes);
// The memory of the first `count` rows in MiB (unknown memory counts 0), saturated rather than
// wrapped at the largest 64-bit value.
uint64_t total_mib(const std::vector<VramUser>& rows, size_t count);
// Prints the header and the first `top` rows of g_rows ("N/A" for memory not known); the
// caller flushes.
void print_table(long top);
// The summary's note on processes that could not be looked at: "3 processes not readable
// (root sees them all)".
std::string unreadable_note(int processes);
// Replaces the rows, prints the table and hands the result to the window.
void do_snapshot();

// The name as shown: each control character (below 0x20, 0x7f, and the C1 controls, as UTF-8 or
// single bytes) becomes '?', so a name cannot drive the terminal.
std::string printable_name(const char* comm);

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
