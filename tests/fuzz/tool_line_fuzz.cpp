// The tool's output: the whole input as one line for parse_tool_line, and as the stream that
// the line reader turns into sortable rows, in one piece and in pieces of every size.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "model.h"
#include "sources/tool_query.h"

namespace {

bool same_rows(const std::vector<VramUser>& a, const std::vector<VramUser>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].pid != b[i].pid || a[i].mem_bytes != b[i].mem_bytes || a[i].mem_mib != b[i].mem_mib)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int32_t pid = 0;
  std::optional<uint64_t> bytes;
  if (parse_tool_line(text, pid, bytes)) {
    FUZZ_CHECK(text.find(',') != std::string::npos);
    FUZZ_CHECK(text.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(pid >= 1 && pid <= kMaxPid);
    FUZZ_CHECK(!bytes || *bytes % (1024 * 1024) == 0);
    // What the tool would print for these values reads back as the same values.
    const std::string again =
        std::to_string(pid) + ", " + (bytes ? std::to_string(*bytes / (1024 * 1024)) : "[N/A]");
    int32_t pid2 = 0;
    std::optional<uint64_t> bytes2;
    FUZZ_CHECK(parse_tool_line(again, pid2, bytes2) && pid2 == pid && bytes2 == bytes);
  }

  std::vector<VramUser> whole;
  ToolLineReader reader(whole);
  reader.feed(text.data(), text.size());
  reader.finish();
  FUZZ_CHECK(reader.added() == whole.size());
  for (const VramUser& r : whole) {
    FUZZ_CHECK(r.pid >= 1 && r.pid <= kMaxPid);
    FUZZ_CHECK(r.mem_mib == (r.mem_bytes ? *r.mem_bytes / (1024 * 1024) : 0));
  }
  // However the pipe cuts the output, the rows are the same.
  const size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
  std::vector<VramUser> pieces;
  ToolLineReader piecewise(pieces);
  for (size_t at = 0; at < text.size(); at += piece)
    piecewise.feed(text.data() + at, std::min(piece, text.size() - at));
  piecewise.finish();
  FUZZ_CHECK(same_rows(whole, pieces));

  FUZZ_CHECK(total_mib(whole, whole.size()) >= (whole.empty() ? 0 : whole[0].mem_mib));
  std::sort(whole.begin(), whole.end(), cmp_mem);
  FUZZ_CHECK(std::is_sorted(whole.begin(), whole.end(), cmp_mem));
  return 0;
}
