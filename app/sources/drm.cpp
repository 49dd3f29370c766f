#include "sources/drm.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <unordered_map>

#include "model.h"
#include "sources/process_info.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

bool starts_with(const char* text, size_t length, const char* prefix, size_t prefix_length) {
  return length >= prefix_length && std::memcmp(text, prefix, prefix_length) == 0;
}

DrmFdinfo::Region& region_named(DrmFdinfo& info, const char* name, size_t length) {
  for (DrmFdinfo::Region& r : info.regions)
    if (r.name.size() == length && std::memcmp(r.name.data(), name, length) == 0) return r;
  info.regions.push_back(DrmFdinfo::Region{std::string(name, length), {}, {}, {}});
  return info.regions.back();
}

}  // namespace

bool parse_drm_size(const char* text, size_t length, uint64_t& bytes) {
  size_t i = 0;
  uint64_t value = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    const uint64_t digit = uint64_t(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++i;
  }
  if (i == 0) return false;
  size_t unit = i;
  while (unit < length && blank(text[unit])) ++unit;
  const size_t rest = length - unit;
  uint64_t scale = 1;
  if (rest == 3 && std::memcmp(text + unit, "KiB", 3) == 0)
    scale = 1024;
  else if (rest == 3 && std::memcmp(text + unit, "MiB", 3) == 0)
    scale = 1024 * 1024;
  else if (rest != 0 || unit != i)
    return false;
  if (value > UINT64_MAX / scale) return false;
  bytes = value * scale;
  return true;
}

bool is_device_memory_region(const std::string& region) {
  return region.compare(0, 4, "vram") == 0 || region.compare(0, 5, "local") == 0 ||
         region.compare(0, 12, "stolen-local") == 0;
}

size_t whole_lines_length(const char* text, size_t length) {
  while (length > 0 && text[length - 1] != '\n') --length;
  return length;
}

int32_t parse_pid_name(const char* name) {
  if (name[0] < '1' || name[0] > '9') return 0;
  int64_t pid = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    pid = pid * 10 + (*c - '0');
    if (pid > kMaxPid) return 0;
  }
  return int32_t(pid);
}

namespace {

EngineCounters& engine_named(std::vector<EngineCounters>& engines, const char* name,
                             size_t length) {
  for (EngineCounters& e : engines)
    if (e.name.size() == length && std::memcmp(e.name.data(), name, length) == 0) return e;
  engines.push_back(EngineCounters{});
  engines.back().name.assign(name, length);
  return engines.back();
}

// A number and an optional unit after blanks; false when the unit is none of `units`.
bool number_with_unit(const char* text, size_t length, uint64_t& value,
                      std::initializer_list<std::pair<const char*, uint64_t>> units) {
  size_t i = 0;
  value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = uint64_t(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (i == 0) return false;
  while (i < length && blank(text[i])) ++i;
  if (i == length) return true;
  for (const auto& [unit, scale] : units) {
    if (std::strlen(unit) != length - i || std::memcmp(text + i, unit, length - i) != 0) continue;
    if (value > UINT64_MAX / scale) return false;
    value *= scale;
    return true;
  }
  return false;
}

}  // namespace

bool parse_drm_engine_key(const char* key, size_t key_length, const char* value,
                          size_t value_length, std::vector<EngineCounters>& engines) {
  struct Key {
    const char* prefix;
    size_t length;
  };
  static const Key kCapacity{"drm-engine-capacity-", 20}, kEngine{"drm-engine-", 11},
      kCycles{"drm-cycles-", 11}, kTotalCycles{"drm-total-cycles-", 17},
      kMaxFreq{"drm-maxfreq-", 12};
  auto name_after = [&](const Key& k) -> bool {
    return starts_with(key, key_length, k.prefix, k.length) && key_length > k.length;
  };
  uint64_t number = 0;
  if (name_after(kCapacity)) {
    if (!number_with_unit(value, value_length, number, {}) || number == 0) return false;
    engine_named(engines, key + kCapacity.length, key_length - kCapacity.length).capacity = number;
  } else if (name_after(kEngine)) {
    if (!number_with_unit(value, value_length, number, {{"ns", 1}})) return false;
    engine_named(engines, key + kEngine.length, key_length - kEngine.length).busy_ns = number;
  } else if (name_after(kCycles)) {
    if (!number_with_unit(value, value_length, number, {})) return false;
    engine_named(engines, key + kCycles.length, key_length - kCycles.length).cycles = number;
  } else if (name_after(kTotalCycles)) {
    if (!number_with_unit(value, value_length, number, {})) return false;
    engine_named(engines, key + kTotalCycles.length, key_length - kTotalCycles.length)
        .total_cycles = number;
  } else if (name_after(kMaxFreq)) {
    if (!number_with_unit(value, value_length, number,
                          {{"Hz", 1}, {"KHz", 1000}, {"kHz", 1000}, {"MHz", 1000000}}))
      return false;
    engine_named(engines, key + kMaxFreq.length, key_length - kMaxFreq.length).maxfreq_hz = number;
  } else {
    return false;
  }
  return true;
}

void add_engine_counters(std::vector<EngineCounters>& sum, const std::vector<EngineCounters>& add) {
  auto add_to = [](std::optional<uint64_t>& to, const std::optional<uint64_t>& from) {
    if (from) to = saturating_add(to.value_or(0), *from);
  };
  auto largest = [](std::optional<uint64_t>& to, const std::optional<uint64_t>& from) {
    if (from && (!to || *from > *to)) to = from;
  };
  for (const EngineCounters& e : add) {
    EngineCounters& into = engine_named(sum, e.name.data(), e.name.size());
    add_to(into.busy_ns, e.busy_ns);
    add_to(into.cycles, e.cycles);
    largest(into.total_cycles, e.total_cycles);
    largest(into.maxfreq_hz, e.maxfreq_hz);
    into.capacity = std::max(into.capacity, e.capacity);
  }
}

bool parse_drm_fdinfo(const char* text, size_t length, DrmFdinfo& out) {
  out = DrmFdinfo();
  bool driver = false;
  const char* end = text + length;
  for (const char* line = text; line < end;) {
    const char* line_end = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
    if (!line_end) line_end = end;
    const char* colon = static_cast<const char*>(std::memchr(line, ':', size_t(line_end - line)));
    const char* key = line;
    line = line_end + 1;
    if (!colon || colon == key) continue;
    const size_t key_length = size_t(colon - key);
    if (!starts_with(key, key_length, "drm-", 4)) continue;
    if (std::find_if(key, colon, blank) != colon) continue;  // keys have no blanks
    const char* value = colon + 1;
    while (value < line_end && blank(*value)) ++value;
    const char* value_end = line_end;
    while (value_end > value && (blank(value_end[-1]) || value_end[-1] == '\r')) --value_end;
    const size_t value_length = size_t(value_end - value);

    if (key_length == 10 && std::memcmp(key, "drm-driver", 10) == 0) {
      out.driver.assign(value, value_length);
      driver = value_length > 0;
    } else if (key_length == 8 && std::memcmp(key, "drm-pdev", 8) == 0) {
      out.pdev.assign(value, value_length);
    } else if (key_length == 13 && std::memcmp(key, "drm-client-id", 13) == 0) {
      uint64_t id;
      if (parse_drm_size(value, value_length, id) &&
          std::find_if(value, value_end, blank) == value_end)
        out.client_id = id;
    } else if (parse_drm_engine_key(key, key_length, value, value_length, out.engines)) {
      continue;
    } else {
      struct Stat {
        const char* prefix;
        size_t length;
        std::optional<uint64_t> DrmFdinfo::Region::*field;
      } stats[] = {{"drm-resident-", 13, &DrmFdinfo::Region::resident},
                   {"drm-memory-", 11, &DrmFdinfo::Region::memory},
                   {"drm-total-", 10, &DrmFdinfo::Region::total}};
      for (const Stat& stat : stats) {
        if (!starts_with(key, key_length, stat.prefix, stat.length)) continue;
        const char* name = key + stat.length;
        const size_t name_length = key_length - stat.length;
        // drm-total-cycles-<engine> counts time, not memory.
        if (name_length == 0 || starts_with(name, name_length, "cycles-", 7)) break;
        uint64_t bytes;
        if (parse_drm_size(value, value_length, bytes))
          region_named(out, name, name_length).*stat.field = bytes;
        break;
      }
    }
  }
  return driver;
}

std::optional<uint64_t> DrmFdinfo::figure(const Region& region) {
  if (region.resident) return region.resident;
  if (region.memory) return region.memory;
  return region.total;
}

namespace {

enum class Regions { device, system, all };

bool region_counts(const DrmFdinfo::Region& r, Regions which) {
  return which == Regions::all || is_device_memory_region(r.name) == (which == Regions::device);
}

bool any_figure(const DrmFdinfo& info, Regions which) {
  for (const DrmFdinfo::Region& r : info.regions)
    if (DrmFdinfo::figure(r) && region_counts(r, which)) return true;
  return false;
}

uint64_t sum_of(const DrmFdinfo& info, Regions which) {
  uint64_t sum = 0;
  for (const DrmFdinfo::Region& r : info.regions)
    if (region_counts(r, which)) sum = saturating_add(sum, DrmFdinfo::figure(r).value_or(0));
  return sum;
}

}  // namespace

bool DrmFdinfo::reports_memory() const { return any_figure(*this, Regions::all); }
bool DrmFdinfo::has_device_memory() const { return any_figure(*this, Regions::device); }
bool DrmFdinfo::has_system_memory() const { return any_figure(*this, Regions::system); }
uint64_t DrmFdinfo::device_bytes() const { return sum_of(*this, Regions::device); }
uint64_t DrmFdinfo::system_bytes() const { return sum_of(*this, Regions::system); }
uint64_t DrmFdinfo::all_bytes() const { return sum_of(*this, Regions::all); }
