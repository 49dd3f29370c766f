#include "sources/win_counters.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "model.h"

namespace {

// Reads the digits that start at `p` in `base` (10 or 16), at least one and no sign, blank or
// prefix, up to `limit`; moves `p` past them.
bool read_number(const char*& p, unsigned base, unsigned long long limit,
                 unsigned long long& value) {
  value = 0;
  const char* start = p;
  for (;; ++p) {
    unsigned digit;
    if (*p >= '0' && *p <= '9')
      digit = unsigned(*p - '0');
    else if (base == 16 && *p >= 'a' && *p <= 'f')
      digit = unsigned(*p - 'a' + 10);
    else if (base == 16 && *p >= 'A' && *p <= 'F')
      digit = unsigned(*p - 'A' + 10);
    else
      break;
    if (value > (limit - digit) / base) return false;
    value = value * base + digit;
  }
  return p != start;
}

bool skip(const char*& p, const char* text) {
  for (; *text; ++text, ++p)
    if (*p != *text) return false;
  return true;
}

void set_bytes(VramUser& row, uint64_t bytes) {
  row.mem_bytes = bytes;
  row.mem_mib = bytes / (1024 * 1024);
}

}  // namespace

bool parse_gpu_instance(const std::string& instance, int32_t& pid, uint64_t& luid) {
  const char* p = instance.c_str();
  unsigned long long id = 0, high = 0, low = 0, phys = 0;
  if (!skip(p, "pid_") || !read_number(p, 10, 0x7fffffff, id)) return false;
  if (!skip(p, "_luid_0x") || !read_number(p, 16, 0xffffffff, high)) return false;
  if (!skip(p, "_0x") || !read_number(p, 16, 0xffffffff, low)) return false;
  if (!skip(p, "_phys_") || !read_number(p, 10, 0xffffffff, phys) || *p != '\0') return false;
  pid = int32_t(id);
  luid = (uint64_t(high) << 32) | low;
  return true;
}

std::vector<CounterUse> gather_counter_uses(const std::vector<CounterValue>& dedicated,
                                            const std::vector<CounterValue>& shared) {
  std::map<std::pair<int32_t, uint64_t>, CounterUse> uses;
  auto add = [&uses](const std::vector<CounterValue>& values, uint64_t CounterUse::*field) {
    for (const CounterValue& value : values) {
      int32_t pid = 0;
      uint64_t luid = 0;
      if (!parse_gpu_instance(value.instance, pid, luid)) continue;
      CounterUse& use = uses[{pid, luid}];
      use.pid = pid;
      use.luid = luid;
      use.*field += value.bytes;  // linked adapters count each physical part apart
    }
  };
  add(dedicated, &CounterUse::dedicated);
  add(shared, &CounterUse::shared);
  std::vector<CounterUse> out;
  out.reserve(uses.size());
  for (const auto& entry : uses) out.push_back(entry.second);
  return out;
}

void merge_counter_memory(std::vector<VramUser>& rows, const std::vector<CounterUse>& uses) {
  std::set<uint64_t> own_memory;  // adapters on which some process holds dedicated memory
  for (const CounterUse& use : uses)
    if (use.dedicated > 0) own_memory.insert(use.luid);

  std::map<int32_t, int> rows_of_pid;
  for (const VramUser& row : rows) ++rows_of_pid[row.pid];

  std::map<int32_t, uint64_t> largest_dedicated;
  for (const CounterUse& use : uses) {
    uint64_t& largest = largest_dedicated[use.pid];
    largest = std::max(largest, use.dedicated);
  }
  for (VramUser& row : rows) {
    if (row.mem_bytes || rows_of_pid[row.pid] != 1) continue;
    auto found = largest_dedicated.find(row.pid);
    if (found != largest_dedicated.end() && found->second > 0) set_bytes(row, found->second);
  }

  for (const CounterUse& use : uses) {
    if (rows_of_pid.count(use.pid)) continue;
    const uint64_t bytes = own_memory.count(use.luid) ? use.dedicated : use.shared;
    if (bytes == 0) continue;
    VramUser row{};
    row.pid = use.pid;
    row.texts.edit().comm = "?";
    row.kind = ProcessKind::graphics;
    set_bytes(row, bytes);
    rows.push_back(row);
  }
}

bool parse_engine_instance(const std::string& instance, int32_t& pid, uint64_t& luid,
                           std::string& engine) {
  const size_t eng = instance.find("_eng_");
  if (eng == std::string::npos) return false;
  if (!parse_gpu_instance(instance.substr(0, eng), pid, luid)) return false;
  const char* p = instance.c_str() + eng + 5;
  unsigned long long index = 0;
  if (!read_number(p, 10, 0xffffffff, index) || !skip(p, "_engtype_") || !*p) return false;
  engine = p;
  return true;
}

std::vector<EngineUse> gather_engine_uses(const std::vector<CounterRate>& values) {
  std::map<std::tuple<int32_t, uint64_t, std::string>, double> sums;
  for (const CounterRate& value : values) {
    int32_t pid = 0;
    uint64_t luid = 0;
    std::string engine;
    if (!parse_engine_instance(value.instance, pid, luid, engine) || !(value.value >= 0)) continue;
    sums[{pid, luid, engine}] += value.value;
  }
  std::vector<EngineUse> uses;
  for (const auto& [key, percent] : sums)
    uses.push_back(
        {std::get<0>(key), std::get<1>(key), std::get<2>(key), std::min(100.0, percent)});
  return uses;
}

void merge_counter_engines(std::vector<VramUser>& rows, const std::vector<EngineUse>& uses) {
  std::map<int32_t, std::map<std::string, double>> by_pid;
  for (const EngineUse& use : uses) {
    double& largest = by_pid[use.pid][use.engine];
    largest = std::max(largest, use.percent);
  }
  for (VramUser& row : rows) {
    if (row.gpu_percent) continue;
    auto found = by_pid.find(row.pid);
    if (found == by_pid.end()) continue;
    row.engines.clear();
    for (const auto& [engine, percent] : found->second) row.engines.push_back({engine, percent});
    row.gpu_activity_source = true;
    set_busiest_engine(row);
  }
}
