// The snapshot as plain values: the processes that hold GPU memory, their devices, where the
// machine is read, and the pure helpers every source and view shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// How a process uses its GPU: NVML's compute and graphics lists, both, or a DRM client (whose
// driver names the kind in the window, from the device).
enum class ProcessKind : uint8_t { compute, graphics, both, drm };

// Whose a process is: its systemd unit, its container and its Kubernetes pod, each empty where
// the process has none or it is not known.
struct Workload {
  std::string unit;               // "ollama.service", "app-gnome-firefox-1234.scope"
  std::string container_runtime;  // "docker", "containerd", "cri-o", "podman", "lxc"
  std::string container_id;       // 64 hex digits; an LXC container's name
  std::string container;          // the container's name, else the id's first 12 hex digits
  std::string pod;                // the pod's name, else its uid's first 12 hex digits
  std::string pod_namespace;      // the pod's Kubernetes namespace
};

// What a view shows of a process besides its figures: read only for the rows a view shows.
struct ProcessTexts {
  std::string comm = "?";     // the process's name (/proc/<pid>/comm), "?" when unreadable
  std::string user;           // owner of the process: a login name, or the number without one
  std::string command = "?";  // the full command line, printable; "?" when it cannot be read
  Workload workload;
  // The machine a fleet's row was measured on (its node label, else its instance), and the
  // server's target it came through; both empty for this machine's rows.
  std::string node;
  std::string instance;
};

// A row's texts: one copy shared by the rows of a process, and none at all for a row no view
// names (most rows of a busy node), which reads as an unnamed process.
class SharedTexts {
 public:
  const ProcessTexts& operator*() const { return shared_ ? *shared_ : unnamed(); }
  const ProcessTexts* operator->() const { return &**this; }
  bool named() const { return shared_ != nullptr; }
  // The row's own copy to change: made, or parted from the rows that share it.
  ProcessTexts& edit();
  void assign(ProcessTexts texts);

 private:
  static const ProcessTexts& unnamed();
  std::shared_ptr<ProcessTexts> shared_;
};

// How busy one engine of a GPU kept a process, in percent of the time (0..100).
struct EngineBusy {
  std::string name;  // "gfx", "compute", "video", or NVML's "sm", "memory", "encoder", "decoder"
  double percent = 0;
};

// One DRM engine's counters as a process's clients print them, summed over its clients: what a
// later snapshot takes its delta from.
struct EngineCounters {
  std::string name;
  std::optional<uint64_t> busy_ns;       // drm-engine-<name>
  std::optional<uint64_t> cycles;        // drm-cycles-<name>
  std::optional<uint64_t> total_cycles;  // drm-total-cycles-<name>
  std::optional<uint64_t> maxfreq_hz;    // drm-maxfreq-<name>
  uint64_t capacity = 1;                 // drm-engine-capacity-<name>: engines of this class
};

// One process's memory on one GPU. A busy node has tens of thousands, so a row keeps its
// figures in place and its texts apart, read only for the rows a view shows.
struct VramUser {
  int32_t pid = 0;
  int gpu = -1;  // index into the snapshot's devices; -1 when no device is known
  ProcessKind kind = ProcessKind::compute;
  bool gpu_activity_source = false;   // its source can tell its GPU% (so an empty figure shows "?")
  unsigned long long mem_mib = 0;     // whole MiB of mem_bytes; 0 and meaningless when unknown
  std::optional<uint64_t> mem_bytes;  // empty: the driver does not say (never 0, never ~0)
  SharedTexts texts;                  // name, owner, command line and workload
  // When the process started (clock ticks since boot, or the creation time on Windows), so a
  // reused pid is told from the process that had it; 0 when unknown.
  uint64_t start_time = 0;
  std::string gpu_uuid;  // the GPU as the NVIDIA tool names it; the device's uuid says it after
  // System memory the process holds through its GPU (GTT, system regions) on a GPU that also has
  // memory of its own; empty where no such figure is told.
  std::optional<uint64_t> system_mem_bytes;

  // What the process keeps the GPU doing: the busiest engine's share, and every engine's. Empty
  // where the source cannot tell, and in the first snapshot of a source that needs two.
  std::optional<double> gpu_percent;
  std::vector<EngineBusy> engines;
  std::vector<EngineCounters> engine_counters;  // kept only for a tracker to take deltas from
  // NVML gives pids of the host's pid namespace: this one's process here holds no NVIDIA device
  // file, so it is another process (named "?", never ended).
  bool other_namespace = false;
  // The host side: resident memory, and CPU time in percent of one CPU since the last snapshot.
  std::optional<uint64_t> host_memory_bytes;
  std::optional<double> cpu_percent;
  std::optional<uint64_t> cpu_time_ns;  // user and system time so far
  // The series of the fleet's server a row sums: several where the server grouped them, and 0 on
  // a row of this machine.
  uint32_t series = 0;
  // The peak a recording kept with the row (a replay's rows); empty in a live snapshot, whose
  // peaks the history keeps.
  std::optional<uint64_t> recorded_peak;
};

struct GpuDevice {
  int index = 0;       // its place in the snapshot's devices
  std::string name;    // "NVIDIA A100-SXM4-80GB", or the driver's name when nothing better
  std::string driver;  // "nvidia", "amdgpu", "i915", "xe", ...
  std::string uuid;    // NVML's "GPU-..." ("MIG-..." for an instance); empty for DRM devices
  std::string pci;     // "0000:03:00.0"; empty when unknown
  // The driver's version ("550.54.15"); empty when unknown.
  std::string driver_version;
  // A MIG instance: the index of its GPU, its number under it (NVML's MIG device index) and
  // its GPU and compute instance ids. The GPU's own fields stay -1 and empty.
  int parent = -1;
  int instance = -1;
  std::optional<unsigned> gpu_instance_id, compute_instance_id;
  // Whether the device could be read; when not, `message` says why in a few words ("lost", "no
  // permission") and its figures are unknown.
  bool ok = true;
  std::string message;
  std::optional<uint64_t> memory_total_bytes;
  std::optional<uint64_t> memory_used_bytes;      // without the reserved memory where told apart
  std::optional<uint64_t> memory_reserved_bytes;  // the driver's and firmware's own
  // How busy the GPU is (0..100), its temperature and power, where its driver tells.
  std::optional<double> utilization_percent;
  std::optional<double> temperature_celsius;
  std::optional<double> power_watts;
  std::optional<double> power_limit_watts;
  // An energy counter (i915 and xe hwmon) for the power between two snapshots.
  std::optional<uint64_t> energy_microjoules;
  std::string node;  // the machine of a fleet's GPU; empty for this one's
};

// Where a snapshot reads the machine: another root for containers that mount the host's.
struct SnapshotPaths {
  std::string procfs = "/proc";
  std::string sysfs = "/sys";
  std::string rootfs = "/";  // the node's own files: the kubelet's logs, the container stores
  std::string pci_ids = "/usr/share/misc/pci.ids";  // the PCI ID database lspci reads
  std::string debugfs;  // the kernel's debugfs, for DRM client lists; empty: <sysfs>/kernel/debug
};

// How one source of GPU processes fared in a snapshot. A source that is not installed here is
// not present and fails nothing; a present source that errs is not ok, with a sentence.
struct SourceHealth {
  std::string name;  // "nvml", "nvidia-smi", "drm", "windows-counters"
  bool present = false;
  bool ok = false;
  std::string message;  // why it failed; empty when it did not
};

// Where a snapshot's rows come from: the machine, the made-up example data, the fleet's
// Prometheus (rows of other machines, which nothing here can end), or a recording.
enum class SnapshotOrigin : uint8_t { live, example, fleet, replay };

// A machine of the fleet whose figures stopped arriving, and how long ago its last one was taken.
struct StaleNode {
  std::string node;
  double age_seconds = 0;
};

// One snapshot: the devices, the rows sorted with cmp_mem, and what the status line says.
struct Snapshot {
  std::vector<GpuDevice> devices;
  std::vector<VramUser> rows;
  std::string status;
  bool answered = false;  // a source answered, with processes or with none
  bool probe_ran = false;
  int unreadable_processes = 0;  // processes whose fds this user cannot read
  int other_namespace_pids = 0;  // NVML's pids that are no process of this pid namespace
  SnapshotOrigin origin = SnapshotOrigin::live;
  std::vector<SourceHealth> sources;
  double taken_at = 0;          // when it began, in seconds since 1970; 0 for made-up data
  double duration_seconds = 0;  // how long its sources took
  // The fleet's: its machines whose figures are old, and what the server warned of (a partial
  // answer among them).
  std::vector<StaleNode> stale_nodes;
  std::vector<std::string> warnings;
};

// The rows of a snapshot whose start time is read: the most memory first, as many as the history
// follows.
inline constexpr size_t kTimedRows = 1000;
// The largest pid any kernel hands out (its pid_max can be at most 2^22).
inline constexpr int32_t kMaxPid = 4194304;

inline const char* const kNoProcessesMessage = "vramtally: no processes are using the GPU";
inline const char* const kAmdPresentMessage =
    "vramtally: GPU present (amdgpu) but per-process GPU memory is not exposed on this system";
// The same for another driver whose clients tell nothing of their memory.
std::string not_exposed_message(const std::string& driver);
inline const char* const kNoGpuMessage =
    "vramtally: no GPU found (no nvidia-smi output, no amdgpu sysfs node)";

// How a device is numbered where it is shown: "1", or "0/1" for instance 1 of GPU 0.
std::string device_label(const GpuDevice& device);
// "GPU 1: lost" for a device that could not be read; empty for one that could.
std::string device_failure_text(const GpuDevice& device);
// The devices' indices in the order they are listed: each GPU followed by its instances.
std::vector<size_t> device_order(const std::vector<GpuDevice>& devices);
// The summary's note on pids from another pid namespace.
std::string other_namespace_note(int pids);

// Sets gpu_percent to the busiest of `engines`; empty without any.
void set_busiest_engine(VramUser& row);

// Whether the snapshot is sound for scripts: no source that is present failed, one answered
// where any is present (a machine without GPUs has no source to fail), and every device could
// be read.
bool snapshot_ok(const Snapshot& snapshot);
// The processes of the rows (a process on two GPUs, or listed twice, counts once).
size_t process_count(const std::vector<VramUser>& rows);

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
// a + b, or the largest 64-bit value where that would wrap.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}
// The memory of the first `count` rows in MiB (unknown memory counts 0), saturated rather than
// wrapped at the largest 64-bit value.
uint64_t total_mib(const std::vector<VramUser>& rows, size_t count);
// The summary's note on processes that could not be looked at: "3 processes not readable
// (root sees them all)".
std::string unreadable_note(int processes);
// The name as shown: each control character (below 0x20, 0x7f, and the C1 controls) and each
// character that breaks a line or changes the text's direction (U+2028, U+202E, ...) becomes '?',
// so a name cannot drive the terminal nor reorder a table, and each invalid UTF-8 sequence U+FFFD,
// as in JSON.
std::string printable_name(const char* comm);
inline std::string printable_name(const std::string& text) { return printable_name(text.c_str()); }
// Whose a row is, in a few words: "pod/container" for Kubernetes, the container's name, else a
// service's unit; empty for a process of a login session or a desktop's scope.
std::string workload_text(const Workload& workload);

// What a table's rows gather: each process, or the processes of one user, container (a pod for
// Kubernetes) or command; in a fleet, also those of one machine or one Kubernetes namespace.
enum class GroupKey : uint8_t { none, user, container, command, node, pod_namespace };
// "none", "user", "container", "command", "node", "namespace".
const char* group_key_name(GroupKey key);
// The key of one of those words; false for any other.
bool parse_group_key(const std::string& word, GroupKey& key);
// none, user, container, command, and none again; in a fleet (`fleet`) none, node, namespace,
// container, user, command.
GroupKey next_group_key(GroupKey key, bool fleet = false);
// Whether a row's name, command line, user, container (its cell, namespace or unit) or node holds
// `filter`, in any case of ASCII.
bool row_matches(const VramUser& row, const std::string& filter);
// What a row is grouped by under `key`: its user, its pod (namespace and name) or container or
// service, or its name.
std::string group_key_of(const VramUser& row, GroupKey key);

// The rows of one group: those that match a filter and share a key.
struct RowGroup {
  std::string key;
  std::string label;                  // the key as a table shows it: the user, the pod, the name
  std::vector<size_t> members;        // indices of the rows, largest first
  size_t processes = 0;               // distinct pids among them
  std::optional<uint64_t> mem_bytes;  // their sum; empty when none of them tells
};
// The groups of the rows that match `filter`, those holding the most first (by cmp_mem of their
// sums, ties by key). `rows` must be sorted with cmp_mem.
std::vector<RowGroup> group_rows(const std::vector<VramUser>& rows, GroupKey key,
                                 const std::string& filter);
