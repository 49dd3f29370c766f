// Memory over time: every snapshot recorded as one sample, per GPU its used and total memory, per
// process its memory on each GPU, within a fixed number of samples. Another view of the
// snapshots: it reads them and never changes them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "model.h"

// A process as the history tells it apart: a pid reused by a new process has another start time,
// and a process on two GPUs has a history on each.
struct ProcessKey {
  int32_t pid = 0;
  uint64_t start_time = 0;
  int gpu = -1;
  bool operator==(const ProcessKey& o) const {
    return pid == o.pid && start_time == o.start_time && gpu == o.gpu;
  }
};
inline ProcessKey process_key(const VramUser& row) { return {row.pid, row.start_time, row.gpu}; }
struct ProcessKeyHash {
  size_t operator()(const ProcessKey& k) const {
    return std::hash<uint64_t>{}(k.start_time * 0x9e3779b97f4a7c15ull ^ uint64_t(uint32_t(k.pid)) ^
                                 uint64_t(uint32_t(k.gpu)) << 32);
  }
};

// Memory in 16 bits for the graphs: exact to the MiB below 4 GiB, within 1/2048 above, up to
// 128 TiB; kNoMemory where the figure is not known or the process was not listed.
inline constexpr uint16_t kNoMemory = 0xffff;
uint16_t pack_memory(std::optional<uint64_t> bytes);
std::optional<uint64_t> unpack_memory(uint16_t packed);

// Values of consecutive samples, the oldest dropped once `limit` are kept; its storage grows
// with what it holds, so a process seen briefly costs little.
template <class T>
class SampleRing {
 public:
  void push(T value, size_t limit) {
    if (items_.size() < limit) {
      if (items_.size() == items_.capacity())
        items_.reserve(std::min(limit, std::max<size_t>(8, items_.capacity() * 2)));
      items_.push_back(value);
      return;
    }
    items_[head_] = value;
    head_ = (head_ + 1) % items_.size();
  }
  size_t size() const { return items_.size(); }
  // The i-th value, oldest first.
  T at(size_t i) const { return items_[(head_ + i) % items_.size()]; }
  T& newest() { return items_[(head_ + items_.size() - 1) % items_.size()]; }
  size_t bytes() const { return items_.capacity() * sizeof(T); }

 private:
  std::vector<T> items_;
  size_t head_ = 0;
};

// One process on one GPU while it was watched.
struct ProcessTrack {
  double first_seen = 0;               // seconds since the epoch of the first sample listing it
  std::optional<uint64_t> peak_bytes;  // the most it held in any sample
  double peak_time = 0;                // the first sample that showed the peak (the epoch's)
  double peak_steady = 0;              // the same sample on the steady clock
  std::optional<uint64_t> last_bytes;  // in the last sample that listed it
  uint64_t last_sample = 0;            // that sample's number
  SampleRing<uint16_t> memory;         // packed, one per sample up to last_sample
};

struct DeviceTrack {
  std::optional<uint64_t> total_bytes;  // as the last sample said
  uint64_t last_sample = 0;
  SampleRing<uint64_t> used;  // one per sample up to last_sample; UINT64_MAX: not known
};

// One value per kept sample, oldest first; empty where there is no figure.
using MemorySeries = std::vector<std::optional<uint64_t>>;

class History {
 public:
  static constexpr size_t kDefaultSamples = 1800;  // an hour at the window's 2 s
  static constexpr size_t kProcessLimit = kTimedRows;

  explicit History(size_t samples = kDefaultSamples, size_t process_limit = kProcessLimit);

  // Adds the snapshot as a sample taken at `time` (seconds since the epoch, for the clock times
  // shown) and `steady` (a clock that never jumps, which spaces the samples in the graphs: a
  // change of the system's clock moves no sample). A process listed twice (the tool's rows for
  // two GPUs it does not name) counts with the sum. Processes and GPUs gone for every kept sample
  // are forgotten; past the process limit, the one gone longest goes first, and a new process
  // finds no room while every kept one is still listed.
  void record(const Snapshot& snapshot, double time, double steady);
  // A sample whose two clocks are one (made-up or recorded samples).
  void record(const Snapshot& snapshot, double time) { record(snapshot, time, time); }
  // Forgets every sample.
  void clear();

  size_t capacity() const { return capacity_; }
  // Samples recorded since the start: changes exactly when a sample arrives.
  uint64_t recorded() const { return recorded_; }
  // Samples kept, and when each was taken, oldest first.
  size_t size() const { return times_.size(); }
  double time_of(size_t i) const { return times_.at(i); }
  double steady_time_of(size_t i) const { return steady_.at(i); }

  const ProcessTrack* process(const ProcessKey& key) const;
  const DeviceTrack* device(int index) const;
  size_t process_count() const { return processes_.size(); }
  MemorySeries process_memory(const ProcessKey& key) const;
  MemorySeries device_used(int index) const;
  // What the samples hold in memory, for the benchmark's bound.
  size_t storage_bytes() const;

 private:
  void record_process(const VramUser& row, double time, double steady);
  ProcessTrack* make_room_for(const ProcessKey& key);
  void forget_gone();
  uint64_t oldest_kept() const { return recorded_ - times_.size(); }

  size_t capacity_;
  size_t process_limit_;
  uint64_t recorded_ = 0;
  SampleRing<double> times_, steady_;
  std::unordered_map<ProcessKey, ProcessTrack, ProcessKeyHash> processes_;
  std::unordered_map<int, DeviceTrack> devices_;
};

// The samples a history keeps at this refresh interval: enough for an hour, at most
// History::kDefaultSamples, at least 60; kDefaultSamples when snapshots come only on request (0).
size_t history_samples(double refresh_seconds);
