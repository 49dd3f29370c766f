#include "sources/process_info.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "snapshot.h"

void read_process_name(int32_t pid, char (&comm)[256], const std::string& procfs) {
  const std::string path = procfs + "/" + std::to_string(pid) + "/comm";
  char line[256];
  FILE* f = std::fopen(path.c_str(), "r");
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

std::string read_command_line(int32_t pid, const std::string& procfs) {
  std::ifstream in(procfs + "/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return "?";
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  if (raw.empty()) return "?";  // kernel threads and zombies have none
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return printable_name(raw.c_str());
}
