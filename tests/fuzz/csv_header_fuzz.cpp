// The CSV log's check of an existing file: the input is that file's contents. The logger may
// refuse it or append to it, but never change what was there, and what it appends is whole rows.
#include <quorvel/csv_log.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

const std::vector<std::string> kFields = {"process_count", "procs_running"};
const std::string kHeader = "timestamp,app,event,process_count,procs_running";

std::string log_path() {
  static std::string path = [] {
    char dir[] = "/tmp/csv_header_fuzz.XXXXXX";
    FUZZ_CHECK(mkdtemp(dir) != nullptr);
    return std::string(dir) + "/log.csv";
  }();
  return path;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole first line, NUL bytes and all, less the CR of a CR LF.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A row as the logger writes it: five cells, the app and a known event, one line feed.
bool whole_row(const std::string& line, const char* event) {
  size_t commas = 0;
  for (char c : line) commas += c == ',';
  return commas == 4 && line.find(std::string(",vramtally,") + event + ",") == 20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = log_path();
  const std::string before(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << before;
  }

  QvCsvLogger logger;
  std::string error;
  bool opened = logger.open(path, "vramtally", kFields, error);
  if (opened) {
    logger.log({"1", "2"}, "sample");
    logger.close();
  }
  const std::string after = read_all(path);
  unlink(path.c_str());

  FUZZ_CHECK(after.compare(0, before.size(), before) == 0);  // never truncated or changed
  if (!opened) {
    FUZZ_CHECK(after == before);
    FUZZ_CHECK(error.find("refusing to append/truncate") != std::string::npos);
    FUZZ_CHECK(error.find("expected '" + kHeader + "'") != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(error.empty());

  // Accepted: an empty file, or one whose first line is the header (CR LF allowed).
  FUZZ_CHECK(before.empty() || first_line(before) == kHeader);

  // What was appended: the header for an empty file, then the sample and shutdown rows.
  std::string added = after.substr(before.size());
  if (before.empty()) {
    FUZZ_CHECK(added.compare(0, kHeader.size() + 1, kHeader + "\n") == 0);
    added.erase(0, kHeader.size() + 1);
  }
  if (!before.empty() && before.back() != '\n') {
    // A file cut short mid-line gets its line ended before the new rows.
    FUZZ_CHECK(!added.empty() && added[0] == '\n');
    added.erase(0, 1);
  }
  std::istringstream rows(added);
  std::string sample, shutdown, extra;
  FUZZ_CHECK(std::getline(rows, sample) && whole_row(sample, "sample"));
  FUZZ_CHECK(sample.compare(sample.size() - 4, 4, ",1,2") == 0);
  FUZZ_CHECK(std::getline(rows, shutdown) && whole_row(shutdown, "shutdown"));
  FUZZ_CHECK(!std::getline(rows, extra) && !added.empty() && added.back() == '\n');
  FUZZ_CHECK(first_line(after) == kHeader);
  return 0;
}
