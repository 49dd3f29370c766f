// What needs two snapshots to tell: the share of the time between them that a DRM client's
// engines were busy, that a process ran on the CPU, and the power of a card that counts only its
// energy. A driver that takes snapshots one after another owns one tracker and passes it to each;
// the first snapshot has nothing to take a difference from and leaves those figures empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "model.h"
#include "sources/drm.h"

class ActivityTracker {
 public:
  // Fills the rows' gpu_percent and engines (from engine_counters) and cpu_percent (from
  // cpu_time_ns), and the devices' power_watts (from energy_microjoules, where no power is
  // told), against the last snapshot given; `now` is in seconds of a steady clock. Processes are
  // told apart by pid and start time, so a reused pid starts afresh.
  void update(Snapshot& snapshot, double now);
  // The DRM clients the last snapshot found, so that the next reads only what may have changed.
  DrmWatch& drm_watch() { return drm_watch_; }

 private:
  DrmWatch drm_watch_;
  template <class Value>
  struct Sample {
    Value value;
    double time = 0;
  };
  std::map<std::tuple<int32_t, uint64_t, int>, Sample<std::vector<EngineCounters>>> engines_;
  std::map<std::pair<int32_t, uint64_t>, Sample<uint64_t>> cpu_;
  std::map<std::string, Sample<uint64_t>> energy_;
};

// One engine's busy share in percent (0..100) between two readings `seconds` apart; empty when
// the counters do not allow one (missing, or gone backwards).
std::optional<double> engine_percent(const EngineCounters& before, const EngineCounters& after,
                                     double seconds);
