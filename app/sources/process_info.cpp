#include "sources/process_info.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "snapshot.h"

void read_process_name(int32_t pid, char (&comm)[256], const std::string& procfs) {
  const std::string path = procfs + "/" + std::to_string(pid) + "/comm";
  char line[256];
  size_t n = 0;
  bool read = false;
#ifndef _WIN32
  // Every row of every snapshot is named: a plain read, without stdio's buffer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t got = ::read(fd, line, sizeof line - 1);
    close(fd);
    if (got > 0) {
      n = size_t(got);
      line[n] = '\0';
      n = std::strcspn(line, "\n");  // the first line only
      read = true;
    }
  }
#else
  FILE* f = std::fopen(path.c_str(), "r");
  read = f && std::fgets(line, sizeof line, f);
  if (f) std::fclose(f);
  if (read) n = std::strcspn(line, "\n");
#endif
  if (!read) {
    std::snprintf(comm, sizeof comm, "%s", "?");
    return;
  }
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  line[n] = '\0';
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

#ifndef _WIN32
std::string process_owner(int32_t pid, const std::string& procfs) {
  struct stat st;
  if (stat((procfs + "/" + std::to_string(pid)).c_str(), &st) != 0) return "?";
  // Each snapshot asks for the same few owners again; a login renamed while the program runs
  // is rare enough to keep its old name here.
  static std::map<uid_t, std::string> names;
  auto known = names.find(st.st_uid);
  if (known != names.end()) return known->second;
  std::string name = std::to_string(st.st_uid);
  char buffer[4096];
  passwd entry, *found = nullptr;
  if (getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found &&
      found->pw_name && found->pw_name[0])
    name = found->pw_name;
  names.emplace(st.st_uid, name);
  return name;
}
#endif
