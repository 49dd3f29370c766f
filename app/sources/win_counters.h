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

// The counters now, through pdh.dll loaded at run time on Windows; empty where the system has
// none (other systems, older Windows, Wine) or PDH fails: the other sources then stand alone.
std::vector<CounterUse> read_gpu_counters();
