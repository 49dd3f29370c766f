#include "snapshot.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

#include "main_window.h"

std::vector<VramUser> g_rows;

namespace {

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

void print_message(const char* message) {
  std::printf("%s\n", message);
  std::fflush(stdout);
}

}  // namespace

bool cmp_mem(const VramUser& a, const VramUser& b) {
  if (a.mem_mib != b.mem_mib) return a.mem_mib > b.mem_mib;
  return a.pid < b.pid;
}

// Terminals also obey the C1 controls 0x80..0x9f (0x9b is CSI): written as UTF-8 (0xc2 0x80..0x9f)
// in a UTF-8 terminal, as single bytes in an 8-bit one. Whole UTF-8 characters pass unchanged.
std::string printable_name(const char* comm) {
  std::string shown;
  const auto* p = reinterpret_cast<const unsigned char*>(comm);
  const size_t n = std::strlen(comm);
  for (size_t i = 0; i < n;) {
    const unsigned char byte = p[i];
    size_t length = 1;  // of the UTF-8 character that starts here, when it is whole
    if (byte >= 0xc2 && byte <= 0xdf) length = 2;
    if (byte >= 0xe0 && byte <= 0xef) length = 3;
    if (byte >= 0xf0 && byte <= 0xf4) length = 4;
    for (size_t k = 1; k < length; ++k) {
      if (i + k >= n || (p[i + k] & 0xc0) != 0x80) length = 1;
    }
    const bool c1 = length == 2 && byte == 0xc2 && p[i + 1] <= 0x9f;
    const bool stray_c1 = length == 1 && byte >= 0x80 && byte <= 0x9f;
    if (byte < 0x20 || byte == 0x7f || c1 || stray_c1)
      shown += '?';
    else
      shown.append(comm + i, length);
    i += length;
  }
  return shown;
}

void print_table(long top) {
  std::printf("%7s %12s  %s\n", "PID", "GPU MEM", "COMMAND");
  size_t shown = top < 0 ? 0 : std::min(static_cast<size_t>(top), g_rows.size());
  for (size_t i = 0; i < shown; ++i) {
    const VramUser& row = g_rows[i];
    std::string name = printable_name(row.comm);
    if (row.mem_mib > 1023)
      std::printf("%7d %8.2f GiB  %s\n", row.pid, row.mem_mib / 1024.0, name.c_str());
    else
      std::printf("%7d %8llu MiB  %s\n", row.pid, row.mem_mib, name.c_str());
  }
}

bool parse_tool_line(const char* line, int32_t& pid, unsigned long long& mem_mib) {
  int parsed_pid = 0;
  unsigned long long parsed_mib = 0;
  if (std::sscanf(line, " %d , %llu", &parsed_pid, &parsed_mib) != 2) return false;
  pid = parsed_pid;
  mem_mib = parsed_mib;
  return true;
}

void read_process_name(int32_t pid, char (&comm)[256]) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
  char line[256];
  FILE* f = std::fopen(path, "r");
  bool read = f && std::fgets(line, sizeof line, f);
  if (f) std::fclose(f);
  if (!read) {
    std::snprintf(comm, sizeof comm, "%s", "?");
    return;
  }
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  std::snprintf(comm, sizeof comm, "%s", line);
}

size_t read_tool_lines(FILE* in, std::vector<VramUser>& rows) {
  size_t added = 0;
  char line[256];
  while (std::fgets(line, sizeof line, in)) {
    VramUser row{};
    if (!parse_tool_line(line, row.pid, row.mem_mib)) continue;
    read_process_name(row.pid, row.comm);
    rows.push_back(row);
    ++added;
  }
  return added;
}

const char* probe_amd(const std::string& drm_dir) {
  DIR* dir = opendir(drm_dir.c_str());
  if (!dir) return kNoGpuMessage;
  const char* message = kNoGpuMessage;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "card", 4) != 0) continue;
    std::string node = drm_dir + "/" + entry->d_name + "/device/gpu_busy_percent";
    if (FILE* f = std::fopen(node.c_str(), "r")) {
      std::fclose(f);
      message = kAmdPresentMessage;
      break;
    }
  }
  closedir(dir);
  return message;
}

SnapshotResult take_snapshot(long top, const std::string& drm_dir) {
  SnapshotResult result;
  g_rows.clear();
  // The tool's status matters only to tell "no processes" from "no tool".
  bool tool_succeeded = false;
  if (FILE* pipe = open_pipe(kToolQuery)) {
    read_tool_lines(pipe, g_rows);
    tool_succeeded = close_pipe(pipe) == 0;
  }
  if (!g_rows.empty()) {
    std::sort(g_rows.begin(), g_rows.end(), cmp_mem);
    print_table(top);
    std::fflush(stdout);
    char status[128];
    std::snprintf(status, sizeof status, "vramtally: %zu GPU processes (top %ld by GPU memory)",
                  g_rows.size(), top);
    result.status = status;
  } else if (tool_succeeded) {
    print_message(kNoProcessesMessage);
    result.status = kNoProcessesMessage;
  } else {
    const char* message = probe_amd(drm_dir);
    print_message(message);
    result.status = message;
    result.probe_ran = true;
  }
  return result;
}

void do_snapshot() {
  long top = top_count();
  SnapshotResult result = take_snapshot(top, "/sys/class/drm");
  after_snapshot(top, result.status, result.probe_ran);
}
