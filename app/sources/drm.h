// GPUs other than NVIDIA's, through the kernel's DRM interfaces: each DRM client's memory from
// the fdinfo texts of the processes' open files, and the cards (driver, PCI address, totals)
// from sysfs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model.h"

// What one fdinfo text says about its DRM client.
struct DrmFdinfo {
  struct Region {
    std::string name;  // "vram", "gtt", "local0", "system0", "memory", ...
    std::optional<uint64_t> resident, memory, total;  // memory: amdgpu's older alias
  };
  std::string driver;  // drm-driver
  std::string pdev;    // drm-pdev, the PCI address; empty on other buses
  std::optional<uint64_t> client_id;
  std::vector<Region> regions;
  std::vector<EngineCounters> engines;  // drm-engine-, drm-cycles-, drm-maxfreq- and the like

  // A region's figure: resident where given, else the older alias, else the total.
  static std::optional<uint64_t> figure(const Region& region);
  bool reports_memory() const;     // a region gives a figure
  bool has_device_memory() const;  // a region of the GPU's own memory gives one
  bool has_system_memory() const;  // a region of system memory (GTT, system, cpu) gives one
  // Sums, saturated at the largest 64-bit value rather than wrapped.
  uint64_t device_bytes() const;  // over the GPU's own memory regions
  uint64_t system_bytes() const;  // over the other regions
  uint64_t all_bytes() const;     // over every region
};

// Reads one fdinfo text; false when it is not a DRM client's (no drm-driver line).
bool parse_drm_fdinfo(const char* text, size_t length, DrmFdinfo& out);
// Adds one engine key of an fdinfo text ("drm-engine-gfx", "123 ns"); false when the key is
// none of the engine keys or its value does not parse.
bool parse_drm_engine_key(const char* key, size_t key_length, const char* value,
                          size_t value_length, std::vector<EngineCounters>& engines);
// Adds one client's engine counters to a process's: busy time and cycles summed, the clock's
// cycles, frequency and capacity as the largest of them.
void add_engine_counters(std::vector<EngineCounters>& sum, const std::vector<EngineCounters>& add);
// A memory value as the kernel prints it: plain bytes, or a number with " KiB" or " MiB".
bool parse_drm_size(const char* text, size_t length, uint64_t& bytes);
// The GPU's own memory: amdgpu "vram", i915 "local0" and "stolen-local0", xe "vram0", ...
bool is_device_memory_region(const std::string& region);

// An fdinfo text is read whole up to this many bytes; a line that the bound cuts is dropped.
inline constexpr size_t kMaxFdinfoBytes = 256 * 1024;
// The length of `text` without a last line that has no line end (what a cut leaves).
size_t whole_lines_length(const char* text, size_t length);
// A /proc entry's name as a pid: decimal digits without a leading zero, 1..kMaxPid; else 0.
int32_t parse_pid_name(const char* name);

// How busy a card is, how warm and how much power it draws, from sysfs: amdgpu's
// gpu_busy_percent, and its hwmon's temp1_input, power1_average or power1_input and power1_cap
// (i915 and xe: power1_max, and energy1_input for the power between two snapshots).
// `device_dir` is <sysfs>/class/drm/cardN/device.
void read_card_activity(const std::string& device_dir, GpuDevice& device);

// What a DRM scan saw besides its rows, for the status and the summary.
struct DrmScan {
  bool scanned = false;          // the processes were looked at
  bool amdgpu_present = false;   // an amdgpu card (or its gpu_busy_percent node)
  bool amdgpu_reports = false;   // a client of an amdgpu card reports memory
  bool devices_present = false;  // a DRM GPU other than NVIDIA's
  int unreadable_processes = 0;  // processes whose open files this user may not read
  // The driver of a GPU that has clients of which none tells its memory (i915 before its
  // memory keys); empty when every GPU with clients has one that does.
  std::string unexposed_driver;
  std::string error;          // why the processes could not be looked at; empty when they were
  bool full_walk = false;     // every process was looked at
  size_t processes_read = 0;  // processes whose files were looked at
};

// What a driver that repeats snapshots keeps of the DRM clients from one to the next, so that a
// snapshot reads only the processes that may have changed: those that held a client, those
// the kernel's client lists name (<debugfs>/dri/<minor>/clients, readable by root), and, where
// those lists cannot be read, the processes that appeared since. Every process is walked again
// at least every kFullWalkSeconds, so a process that opens a GPU later is seen within that span.
struct DrmWatch {
  static constexpr double kFullWalkSeconds = 10;
  double full_walk_at = -1;      // of a steady clock; negative before the first
  std::vector<int32_t> holders;  // sorted: the pids that had a file under /dev/dri/ open
  std::vector<std::pair<int32_t, uint64_t>> listed;  // sorted: (pid, inode) of the last listing
  std::vector<int32_t> unreadable;                   // sorted: the pids not ours to read
  bool listed_valid = false;                         // `listed` is the last listing
};

// The pids a kernel's DRM client list names ("clients" in the device's debugfs directory), in
// its order; false when the text is not one (no header line).
bool parse_drm_clients(const std::string& text, std::vector<int32_t>& pids);

// Appends the DRM GPUs under paths.sysfs (their indices continue `devices`) and one row per
// process and GPU, from the processes under paths.procfs, with pid, gpu, kind and memory (and
// the system memory beside it, on a GPU with memory of its own). A client's GPU is the card of
// the device node its fd opens. NVIDIA's cards and clients are left out: NVML and the tool
// have them. A card's name is its product_name, else its PCI IDs' name in paths.pci_ids, else
// its driver. With `engine_counters`, a row keeps its engines' counters for a tracker to take
// the next snapshot's GPU% from; without (a snapshot that has no next), it only tells that its
// source can tell GPU%. With a `watch` (the driver's, kept from one snapshot to the next; `now`
// in seconds of a steady clock), only the processes that may have changed are read, as
// DrmWatch says; the figures are the ones a full walk gives.
DrmScan scan_drm(const SnapshotPaths& paths, std::vector<GpuDevice>& devices,
                 std::vector<VramUser>& rows, bool engine_counters = true,
                 DrmWatch* watch = nullptr, double now = 0);
