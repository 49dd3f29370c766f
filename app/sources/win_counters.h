// GPU memory per process from Windows' "GPU Process Memory" performance counters, which the
// system keeps for every adapter of every vendor (the figures its task manager shows).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct VramUser;

// One value of a wildcard counter: the instance's name and the bytes it counts.
struct CounterValue {
  std::string instance;  // "pid_1234_luid_0x00000000_0x0000D1C4_phys_0"
  uint64_t bytes = 0;
};

// What one process holds on one adapter, summed over the adapter's physical parts.
struct CounterUse {
  int32_t pid = 0;
  uint64_t luid = 0;       // the adapter's locally unique id, high part in the upper 32 bits
  uint64_t dedicated = 0;  // the adapter's own memory ("Dedicated Usage")
  uint64_t shared = 0;     // system memory the adapter maps for the process ("Shared Usage")
};

// Reads pid and adapter from "pid_<N>_luid_0x<high>_0x<low>_phys_<k>"; false for anything else.
bool parse_gpu_instance(const std::string& instance, int32_t& pid, uint64_t& luid);

// One use per (pid, adapter) from the two counters' values, in order of pid then adapter.
// Values whose instance names do not parse are left out.
std::vector<CounterUse> gather_counter_uses(const std::vector<CounterValue>& dedicated,
                                            const std::vector<CounterValue>& shared);

// The counters' figures merged into rows from the other sources:
// - a process with exactly one row whose memory is unknown gets its largest dedicated figure
//   (NVML and the tool report dedicated memory, and cannot tell which adapter is whose);
// - a process no other source listed gets one row per adapter where it holds memory: the
//   dedicated figure on an adapter with memory of its own (any process uses some), else the
//   shared one (integrated GPUs); its GPU is unknown (-1) and its kind graphics.
// Rows the other sources gave a figure keep it. Names and owners are left to the caller.
void merge_counter_memory(std::vector<VramUser>& rows, const std::vector<CounterUse>& uses);

// How busy one process kept one kind of engine ("3D", "Copy", "VideoDecode", ...) of one
// adapter, in percent: the "GPU Engine" counters' Utilization Percentage, summed over the
// adapter's engines of that kind.
struct EngineUse {
  int32_t pid = 0;
  uint64_t luid = 0;
  std::string engine;
  double percent = 0;
};
// Reads pid, adapter and engine kind from
// "pid_<N>_luid_0x<high>_0x<low>_phys_<k>_eng_<e>_engtype_<kind>"; false for anything else.
bool parse_engine_instance(const std::string& instance, int32_t& pid, uint64_t& luid,
                           std::string& engine);
// One use per (pid, adapter, kind), from the counter's values (percent, as doubles).
struct CounterRate {
  std::string instance;
  double value = 0;
};
std::vector<EngineUse> gather_engine_uses(const std::vector<CounterRate>& values);
// Each row of a process the counters tell of gets its engines (each kind's largest over the
// adapters) and the busiest as its GPU%, where its own source told none.
void merge_counter_engines(std::vector<VramUser>& rows, const std::vector<EngineUse>& uses);

// The counters now, through pdh.dll loaded at run time on Windows; empty where the system has
// none (other systems, older Windows, Wine) or PDH fails: the other sources then stand alone.
std::vector<CounterUse> read_gpu_counters();
// The engine counters of the collection read_gpu_counters() made (a rate needs two collections:
// the first snapshot has none); empty where the system has none.
std::vector<EngineUse> read_gpu_engine_counters();
