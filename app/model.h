// The snapshot as plain values: the processes that hold GPU memory, their devices, where the
// machine is read, and the pure helpers every source and view shares.
#pragma once

#include <cstdint>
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
  std::string command;  // the full command line, printable; "?" when it cannot be read
  // When the process started (clock ticks since boot, or the creation time on Windows), so a
  // reused pid is told from the process that had it; 0 when unknown.
  uint64_t start_time = 0;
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

// Where a snapshot's rows come from: the machine, or the made-up example data.
enum class SnapshotOrigin : uint8_t { live, example };

// One snapshot: the devices, the rows sorted with cmp_mem, and what the status line says.
struct Snapshot {
  std::vector<GpuDevice> devices;
  std::vector<VramUser> rows;
  std::string status;
  bool answered = false;  // a source answered, with processes or with none
  bool probe_ran = false;
  int unreadable_processes = 0;  // processes whose fds this user cannot read
  SnapshotOrigin origin = SnapshotOrigin::live;
};

// The rows of a snapshot whose start time is read: the most memory first, as many as the history
// follows.
inline constexpr size_t kTimedRows = 1000;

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
// The summary's note on processes that could not be looked at: "3 processes not readable
// (root sees them all)".
std::string unreadable_note(int processes);
// The name as shown: each control character (below 0x20, 0x7f, and the C1 controls, as UTF-8 or
// single bytes) becomes '?', so a name cannot drive the terminal.
std::string printable_name(const char* comm);
