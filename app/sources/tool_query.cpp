#include "sources/tool_query.h"

#include <cstring>

#include "snapshot.h"

namespace {

constexpr unsigned long long kMiB = 1024 * 1024;

FILE* open_pipe(const char* command) {
#ifdef _WIN32
  return _popen(command, "r");
#else
  return popen(command, "r");
#endif
}

int close_pipe(FILE* pipe) {
#ifdef _WIN32
  return _pclose(pipe);
#else
  return pclose(pipe);
#endif
}

}  // namespace

bool parse_tool_line(const char* line, int32_t& pid, unsigned long long& mem_mib) {
  int parsed_pid = 0;
  unsigned long long parsed_mib = 0;
  if (std::sscanf(line, " %d , %llu", &parsed_pid, &parsed_mib) != 2) return false;
  pid = parsed_pid;
  mem_mib = parsed_mib;
  return true;
}

size_t read_tool_lines(FILE* in, std::vector<VramUser>& rows) {
  size_t added = 0;
  char line[256];
  while (std::fgets(line, sizeof line, in)) {
    VramUser row{};
    if (!parse_tool_line(line, row.pid, row.mem_mib)) continue;
    if (row.mem_mib <= ~0ull / kMiB) row.mem_bytes = row.mem_mib * kMiB;
    read_process_name(row.pid, row.comm);
    rows.push_back(row);
    ++added;
  }
  return added;
}

bool run_tool_query(std::vector<VramUser>& rows) {
  FILE* pipe = open_pipe(kToolQuery);
  if (!pipe) return false;
  read_tool_lines(pipe, rows);
  return close_pipe(pipe) == 0;
}
