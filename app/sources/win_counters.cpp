#include "sources/win_counters.h"

#include <algorithm>
#include <map>
#include <set>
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
    row.comm[0] = '?';
    row.kind = ProcessKind::graphics;
    set_bytes(row, bytes);
    rows.push_back(row);
  }
}
