// The tool's output: the whole input as one line for parse_tool_line, and as the stream that
// read_tool_lines turns into named, sortable rows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  int32_t pid = 0;
  unsigned long long mib = 0;
  if (parse_tool_line(line.c_str(), pid, mib)) {
    FUZZ_CHECK(std::strchr(line.c_str(), ',') != nullptr);
    // What the tool would print for these values reads back as the same values.
    char again[64];
    std::snprintf(again, sizeof again, "%d, %llu\n", pid, mib);
    int32_t pid2 = 0;
    unsigned long long mib2 = 0;
    FUZZ_CHECK(parse_tool_line(again, pid2, mib2) && pid2 == pid && mib2 == mib);
  }

  if (size == 0) return 0;
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!in) return 0;
  std::vector<VramUser> rows;
  size_t added = read_tool_lines(in, rows);
  std::fclose(in);
  FUZZ_CHECK(added == rows.size());
  for (const VramUser& r : rows) {
    size_t n = strnlen(r.comm, sizeof r.comm);
    FUZZ_CHECK(n > 0 && n < sizeof r.comm);
    FUZZ_CHECK(r.comm[n - 1] != '\n' && r.comm[n - 1] != '\r');
    const std::string shown = printable_name(r.comm);
    for (char c : shown) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    for (size_t i = 0; i + 1 < shown.size(); ++i)  // no C1 control written as UTF-8
      FUZZ_CHECK(
          !(shown[i] == '\xc2' && (static_cast<unsigned char>(shown[i + 1]) & 0xe0) == 0x80));
  }
  std::sort(rows.begin(), rows.end(), cmp_mem);
  FUZZ_CHECK(std::is_sorted(rows.begin(), rows.end(), cmp_mem));
  return 0;
}
