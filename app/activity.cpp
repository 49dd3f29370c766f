#include "activity.h"

#include <algorithm>

namespace {

double clamp_percent(double value) { return std::clamp(value, 0.0, 100.0); }

bool grew(const std::optional<uint64_t>& before, const std::optional<uint64_t>& after) {
  return before && after && *after >= *before;
}

std::string device_key(const GpuDevice& device) {
  return device.driver + '\0' + device.pci + '\0' + std::to_string(device.index);
}

}  // namespace

std::optional<double> engine_percent(const EngineCounters& before, const EngineCounters& after,
                                     double seconds) {
  if (seconds <= 0) return std::nullopt;
  const double capacity = double(std::max<uint64_t>(1, after.capacity));
  if (grew(before.busy_ns, after.busy_ns))
    return clamp_percent(double(*after.busy_ns - *before.busy_ns) / (seconds * 1e9) / capacity *
                         100.0);
  if (!grew(before.cycles, after.cycles)) return std::nullopt;
  const double cycles = double(*after.cycles - *before.cycles);
  // xe prints the clock's cycles beside the engine's: their ratio needs no frequency.
  if (grew(before.total_cycles, after.total_cycles) && *after.total_cycles > *before.total_cycles)
    return clamp_percent(cycles / double(*after.total_cycles - *before.total_cycles) / capacity *
                         100.0);
  if (after.maxfreq_hz && *after.maxfreq_hz > 0)
    return clamp_percent(cycles / (double(*after.maxfreq_hz) * seconds) / capacity * 100.0);
  return std::nullopt;
}

void ActivityTracker::update(Snapshot& snapshot, double now) {
  decltype(engines_) engines;
  decltype(cpu_) cpu;
  for (VramUser& row : snapshot.rows) {
    if (!row.engine_counters.empty()) {
      const auto key = std::make_tuple(row.pid, row.start_time, row.gpu);
      auto last = engines_.find(key);
      if (last != engines_.end()) {
        const double seconds = now - last->second.time;
        row.engines.clear();
        for (const EngineCounters& after : row.engine_counters) {
          for (const EngineCounters& before : last->second.value) {
            if (before.name != after.name) continue;
            if (auto percent = engine_percent(before, after, seconds))
              row.engines.push_back({after.name, *percent});
          }
        }
        set_busiest_engine(row);
      }
      engines[key] = {row.engine_counters, now};
    }
    if (row.cpu_time_ns) {
      const auto key = std::make_pair(row.pid, row.start_time);
      auto last = cpu_.find(key);
      if (last != cpu_.end() && now > last->second.time && *row.cpu_time_ns >= last->second.value)
        row.cpu_percent =
            double(*row.cpu_time_ns - last->second.value) / ((now - last->second.time) * 1e9) * 100;
      cpu.emplace(key, Sample<uint64_t>{*row.cpu_time_ns, now});
    }
  }
  decltype(energy_) energy;
  for (GpuDevice& device : snapshot.devices) {
    if (!device.energy_microjoules) continue;
    const std::string key = device_key(device);
    auto last = energy_.find(key);
    if (!device.power_watts && last != energy_.end() && now > last->second.time &&
        *device.energy_microjoules >= last->second.value)
      device.power_watts =
          double(*device.energy_microjoules - last->second.value) / 1e6 / (now - last->second.time);
    energy.emplace(key, Sample<uint64_t>{*device.energy_microjoules, now});
  }
  // Only what this snapshot saw is kept: ended processes are forgotten.
  engines_ = std::move(engines);
  cpu_ = std::move(cpu);
  energy_ = std::move(energy);
}
