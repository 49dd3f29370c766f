#include "history.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;
constexpr uint64_t kNoUsed = UINT64_MAX;

// Pads a track that missed samples since it was last listed with `none`, so its values stay one
// per sample.
template <class T>
void pad_to(SampleRing<T>& ring, uint64_t last_sample, uint64_t sample, T none, size_t limit) {
  const uint64_t missed = std::min<uint64_t>(sample - last_sample - 1, limit);
  for (uint64_t i = 0; i < missed; ++i) ring.push(none, limit);
}

// The kept samples' values of a track whose newest value is for `last_sample`.
template <class T, class Unpack>
MemorySeries series_of(const SampleRing<T>& ring, uint64_t last_sample, uint64_t oldest,
                       size_t kept, Unpack unpack) {
  MemorySeries out(kept);
  const uint64_t first = last_sample + 1 - ring.size();
  for (size_t i = 0; i < ring.size(); ++i) {
    const uint64_t sample = first + i;
    if (sample >= oldest && sample < oldest + kept)
      out[size_t(sample - oldest)] = unpack(ring.at(i));
  }
  return out;
}

}  // namespace

uint16_t pack_memory(std::optional<uint64_t> bytes) {
  if (!bytes) return kNoMemory;
  uint64_t mib = (*bytes + kMiB / 2) / kMiB;
  int shift = 0;
  while (mib >= 4096) {  // 12 bits of figure, 4 of scale
    mib = (mib + 1) >> 1;
    ++shift;
  }
  if (shift > 15) return kNoMemory - 1;
  return uint16_t(std::min<uint64_t>(uint64_t(shift) << 12 | mib, kNoMemory - 1));
}

std::optional<uint64_t> unpack_memory(uint16_t packed) {
  if (packed == kNoMemory) return std::nullopt;
  return (uint64_t(packed & 0xfff) << (packed >> 12)) * kMiB;
}

History::History(size_t samples, size_t process_limit)
    : capacity_(std::max<size_t>(1, samples)), process_limit_(process_limit) {}

void History::clear() { *this = History(capacity_, process_limit_); }

void History::record(const Snapshot& snapshot, double time, double steady) {
  // A fleet's rows are no processes of this machine and its GPUs share their indices across
  // machines: its memory over time is the server's to tell.
  if (snapshot.origin == SnapshotOrigin::fleet) return;
  const uint64_t sample = recorded_++;
  times_.push(time, capacity_);
  // A steady clock never goes back; a caller's own times might.
  if (steady_.size() > 0) steady = std::max(steady, steady_.newest());
  steady_.push(steady, capacity_);
  for (const GpuDevice& d : snapshot.devices) {
    auto [it, added] = devices_.try_emplace(d.index);
    DeviceTrack& track = it->second;
    if (!added) pad_to(track.used, track.last_sample, sample, kNoUsed, capacity_);
    track.used.push(d.memory_used_bytes.value_or(kNoUsed), capacity_);
    track.total_bytes = d.memory_total_bytes;
    track.last_sample = sample;
  }
  for (size_t i = 0; i < std::min(snapshot.rows.size(), kTimedRows); ++i)
    record_process(snapshot.rows[i], time, steady);
  forget_gone();
}

void History::record_process(const VramUser& row, double time, double steady) {
  const uint64_t sample = recorded_ - 1;
  const ProcessKey key = process_key(row);
  auto found = processes_.find(key);
  ProcessTrack* track = found != processes_.end() ? &found->second : make_room_for(key);
  if (!track) return;
  std::optional<uint64_t> bytes = row.mem_bytes;
  if (track->memory.size() > 0 && track->last_sample == sample) {
    // Listed twice in one snapshot: the sum is the process's memory.
    if (track->last_bytes) bytes = bytes ? *bytes + *track->last_bytes : track->last_bytes;
    track->memory.newest() = pack_memory(bytes);
  } else {
    if (track->memory.size() > 0)
      pad_to(track->memory, track->last_sample, sample, kNoMemory, capacity_);
    else
      track->first_seen = time;
    track->memory.push(pack_memory(bytes), capacity_);
  }
  track->last_sample = sample;
  track->last_bytes = bytes;
  if (bytes && (!track->peak_bytes || *bytes > *track->peak_bytes)) {
    track->peak_bytes = bytes;
    track->peak_time = time;
    track->peak_steady = steady;
  }
}

// A new track, after forgetting the process gone longest when the history is full; null when
// every kept process is still listed.
ProcessTrack* History::make_room_for(const ProcessKey& key) {
  if (processes_.size() >= process_limit_) {
    const uint64_t sample = recorded_ - 1;
    auto oldest = processes_.end();
    for (auto it = processes_.begin(); it != processes_.end(); ++it)
      if (it->second.last_sample < sample &&
          (oldest == processes_.end() || it->second.last_sample < oldest->second.last_sample))
        oldest = it;
    if (oldest == processes_.end()) return nullptr;
    processes_.erase(oldest);
  }
  return &processes_[key];
}

void History::forget_gone() {
  const uint64_t oldest = oldest_kept();
  for (auto it = processes_.begin(); it != processes_.end();)
    it = it->second.last_sample < oldest ? processes_.erase(it) : std::next(it);
  for (auto it = devices_.begin(); it != devices_.end();)
    it = it->second.last_sample < oldest ? devices_.erase(it) : std::next(it);
}

const ProcessTrack* History::process(const ProcessKey& key) const {
  auto it = processes_.find(key);
  return it == processes_.end() ? nullptr : &it->second;
}

const DeviceTrack* History::device(int index) const {
  auto it = devices_.find(index);
  return it == devices_.end() ? nullptr : &it->second;
}

MemorySeries History::process_memory(const ProcessKey& key) const {
  const ProcessTrack* track = process(key);
  if (!track) return MemorySeries(size());
  return series_of(track->memory, track->last_sample, oldest_kept(), size(), unpack_memory);
}

MemorySeries History::device_used(int index) const {
  const DeviceTrack* track = device(index);
  if (!track) return MemorySeries(size());
  return series_of(track->used, track->last_sample, oldest_kept(), size(),
                   [](uint64_t used) -> std::optional<uint64_t> {
                     if (used == kNoUsed) return std::nullopt;
                     return used;
                   });
}

size_t History::storage_bytes() const {
  // A hash node holds the key, the track and about two pointers besides.
  const size_t node = sizeof(ProcessKey) + sizeof(ProcessTrack) + 2 * sizeof(void*);
  size_t bytes =
      sizeof *this + times_.bytes() + steady_.bytes() + processes_.bucket_count() * sizeof(void*);
  for (const auto& entry : processes_) bytes += node + entry.second.memory.bytes();
  for (const auto& entry : devices_) bytes += sizeof entry + entry.second.used.bytes();
  return bytes;
}

size_t history_samples(double refresh_seconds) {
  if (refresh_seconds <= 0) return History::kDefaultSamples;
  const double hour = std::ceil(3600 / refresh_seconds);
  return size_t(std::clamp(hour, 60.0, double(History::kDefaultSamples)));
}
