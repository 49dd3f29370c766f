// The "GPU Process Memory" counters through pdh.dll, loaded at run time: a system without the
// library or without these counters (Windows before 10 1709, Wine) simply has no figures.
#include "sources/win_counters.h"

#include <quorvel/windows.h>

#include <pdh.h>
#include <pdhmsg.h>

#include <vector>

namespace {

struct Pdh {
  decltype(&PdhOpenQueryW) open_query = nullptr;
  decltype(&PdhAddEnglishCounterW) add_english_counter = nullptr;
  decltype(&PdhCollectQueryData) collect_query_data = nullptr;
  decltype(&PdhGetFormattedCounterArrayW) get_formatted_counter_array = nullptr;
  PDH_HQUERY query = nullptr;
  PDH_HCOUNTER dedicated = nullptr;
  PDH_HCOUNTER shared = nullptr;
  PDH_HCOUNTER engines = nullptr;  // null where the system has no engine counters
  bool ready = false;
};

template <typename F>
bool load(HMODULE library, const char* name, F& function) {
  function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  return function != nullptr;
}

// The query is opened once: adding a wildcard counter is the slow part, and a wildcard query
// finds the instances anew at every collection. Ready stays false where anything is missing.
Pdh& pdh() {
  static Pdh p = [] {
    Pdh p;
    HMODULE library = LoadLibraryW(L"pdh.dll");
    if (!library) return p;
    if (!load(library, "PdhOpenQueryW", p.open_query) ||
        !load(library, "PdhAddEnglishCounterW", p.add_english_counter) ||
        !load(library, "PdhCollectQueryData", p.collect_query_data) ||
        !load(library, "PdhGetFormattedCounterArrayW", p.get_formatted_counter_array))
      return p;
    if (p.open_query(nullptr, 0, &p.query) != ERROR_SUCCESS) return p;
    // English names work whatever the system's language.
    if (p.add_english_counter(p.query, L"\\GPU Process Memory(*)\\Dedicated Usage", 0,
                              &p.dedicated) != ERROR_SUCCESS ||
        p.add_english_counter(p.query, L"\\GPU Process Memory(*)\\Shared Usage", 0, &p.shared) !=
            ERROR_SUCCESS)
      return p;
    if (p.add_english_counter(p.query, L"\\GPU Engine(*)\\Utilization Percentage", 0, &p.engines) !=
        ERROR_SUCCESS)
      p.engines = nullptr;
    p.ready = true;
    return p;
  }();
  return p;
}

std::string to_utf8(const wchar_t* text) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(size_t(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

// Every instance's value of one wildcard counter, from the last collection.
std::vector<CounterValue> values_of(const Pdh& p, PDH_HCOUNTER counter) {
  std::vector<CounterValue> values;
  std::vector<unsigned char> buffer;
  for (int tries = 0; tries < 4; ++tries) {
    DWORD size = DWORD(buffer.size()), count = 0;
    auto* items =
        buffer.empty() ? nullptr : reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.data());
    PDH_STATUS status = p.get_formatted_counter_array(counter, PDH_FMT_LARGE, &size, &count, items);
    if (status == PDH_STATUS(PDH_MORE_DATA)) {
      buffer.resize(size);  // the size asked for, in bytes; asked again in case it grew
      continue;
    }
    if (status != ERROR_SUCCESS || !items) return values;
    for (DWORD i = 0; i < count; ++i) {
      const PDH_FMT_COUNTERVALUE& value = items[i].FmtValue;
      if (value.CStatus != PDH_CSTATUS_VALID_DATA && value.CStatus != PDH_CSTATUS_NEW_DATA)
        continue;
      if (value.largeValue <= 0 || !items[i].szName) continue;
      values.push_back({to_utf8(items[i].szName), uint64_t(value.largeValue)});
    }
    return values;
  }
  return values;
}

}  // namespace

std::vector<CounterUse> read_gpu_counters() {
  Pdh& p = pdh();
  if (!p.ready || p.collect_query_data(p.query) != ERROR_SUCCESS) return {};
  return gather_counter_uses(values_of(p, p.dedicated), values_of(p, p.shared));
}

std::vector<EngineUse> read_gpu_engine_counters() {
  Pdh& p = pdh();
  if (!p.ready || !p.engines) return {};
  std::vector<CounterRate> rates;
  std::vector<unsigned char> buffer;
  for (int tries = 0; tries < 4; ++tries) {
    DWORD size = DWORD(buffer.size()), count = 0;
    auto* items =
        buffer.empty() ? nullptr : reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.data());
    PDH_STATUS status =
        p.get_formatted_counter_array(p.engines, PDH_FMT_DOUBLE, &size, &count, items);
    if (status == PDH_STATUS(PDH_MORE_DATA)) {
      buffer.resize(size);
      continue;
    }
    if (status != ERROR_SUCCESS || !items) break;
    for (DWORD i = 0; i < count; ++i) {
      const PDH_FMT_COUNTERVALUE& value = items[i].FmtValue;
      if ((value.CStatus != PDH_CSTATUS_VALID_DATA && value.CStatus != PDH_CSTATUS_NEW_DATA) ||
          !items[i].szName)
        continue;
      rates.push_back({to_utf8(items[i].szName), value.doubleValue});
    }
    break;
  }
  return gather_engine_uses(rates);
}
