#include "sources/process_info.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model.h"
#include "sources/tree_file.h"

namespace {

// The first line of `text` (`length` bytes of a comm file, or the name in a stat file) without
// its line end; "?" for none.
std::string first_line(const char* text, size_t length) {
  size_t n = 0;
  while (n < length && text[n] != '\n' && text[n] != '\0') ++n;
  while (n > 0 && text[n - 1] == '\r') --n;
  return n ? std::string(text, n) : std::string("?");
}

}  // namespace

std::string read_process_name(int32_t pid, const std::string& procfs) {
  return ProcessReader(procfs).name(pid);
}

std::string read_command_line(int32_t pid, const std::string& procfs) {
  return ProcessReader(procfs).command_line(pid);
}

namespace {

// A login name from the password database, else the number. Each snapshot asks for the same few
// owners again; a login renamed while the program runs is rare enough to keep its old name.
std::string owner_name(uid_t uid) {
  static std::mutex guard;  // a snapshot reads its processes on several threads
  const std::lock_guard<std::mutex> lock(guard);
  static std::map<uid_t, std::string> names;
  auto known = names.find(uid);
  if (known != names.end()) return known->second;
  std::string name = std::to_string(uid);
  char buffer[4096];
  passwd entry, *found = nullptr;
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name &&
      found->pw_name[0])
    name = found->pw_name;
  names.emplace(uid, name);
  return name;
}

}  // namespace

std::string process_owner(int32_t pid, const std::string& procfs) {
  struct stat st;
  if (stat((procfs + "/" + std::to_string(pid)).c_str(), &st) != 0) return "?";
  return owner_name(st.st_uid);
}

bool parse_process_stat(const char* text, ProcessUsage& usage, long ticks_per_second,
                        long page_size) {
  // The name (field 2) is in parentheses and may hold spaces and ')': fields 3 on start after
  // the last ')'.
  const char* p = std::strrchr(text, ')');
  if (!p || ticks_per_second <= 0) return false;
  unsigned long long field[25] = {};
  for (int n = 3; n <= 24; ++n) {
    p = std::strchr(p + 1, ' ');
    if (!p) return false;
    if (n == 3) continue;  // the state letter
    char* end = nullptr;
    field[n] = std::strtoull(p + 1, &end, 10);
    if (end == p + 1) return false;
  }
  const unsigned long long ticks = field[14] + field[15];
  usage.start_time = field[22];
  usage.cpu_time_ns = ticks * (1000000000ull / (unsigned long long)ticks_per_second);
  usage.resident_bytes = field[24] * (unsigned long long)std::max(0L, page_size);
  usage.kernel_thread = (field[9] & 0x00200000ull) != 0;  // PF_KTHREAD
  return true;
}

bool read_process_usage(int32_t pid, const std::string& procfs, ProcessUsage& usage) {
  return ProcessReader(procfs).usage(pid, usage);
}

uint64_t process_start_time(int32_t pid, const std::string& procfs) {
  return ProcessReader(procfs).start_time(pid);
}

ProcessFacts read_process_facts(int32_t pid, const std::string& procfs) {
  return ProcessReader(procfs).facts(pid);
}

ProcessReader::ProcessReader(const std::string& procfs)
    : procfs_(procfs), dir_(open(procfs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

ProcessReader::~ProcessReader() {
  if (dir_ >= 0) close(dir_);
}

namespace {

// Up to `size` bytes of <pid>/<file> under `dir` with one open and read, and its owner when
// asked: the length, or -1.
long read_at(int dir, int32_t pid, const char* file, char* buffer, size_t size, uid_t* owner) {
  char path[64];
  std::snprintf(path, sizeof path, "%d/%s", int(pid), file);
  return read_tree_file(dir, path, buffer, size, owner);
}

}  // namespace

ProcessFacts ProcessReader::facts(int32_t pid) const {
  // The kernel gives every file of /proc/<pid> the owner of the directory, so the open file
  // tells the owner too: one open, read, fstat and close for the name, owner and figures.
  ProcessFacts facts;
  static const long ticks = sysconf(_SC_CLK_TCK), page = sysconf(_SC_PAGESIZE);
  char text[1024];
  uid_t owner = 0;
  long got = read_at(dir_, pid, "stat", text, sizeof text - 1, &owner);
  if (got > 0) {
    text[got] = '\0';
    const char* open_paren = std::strchr(text, '(');
    const char* close_paren = std::strrchr(text, ')');  // a name may hold ") "
    if (open_paren && close_paren > open_paren &&
        parse_process_stat(text, facts.usage, ticks, page)) {
      facts.usage_known = true;
      facts.name = first_line(open_paren + 1, size_t(close_paren - open_paren - 1));
      facts.user = owner_name(owner);
      return facts;
    }
  }
  got = read_at(dir_, pid, "comm", text, sizeof text, &owner);
  if (got > 0) facts.name = first_line(text, size_t(got));
  facts.user = got >= 0 ? owner_name(owner) : process_owner(pid, procfs_);
  return facts;
}

std::string ProcessReader::name(int32_t pid) const {
  char text[256];
  const long got = read(pid, "comm", text, sizeof text);
  return got > 0 ? first_line(text, size_t(got)) : std::string("?");
}

std::string ProcessReader::command_line(int32_t pid) const {
  char path[32];
  std::snprintf(path, sizeof path, "%d/cmdline", int(pid));
  std::string raw;
  bool cut = false;
  if (!read_tree_text(dir_, path, kMaxCommandLineBytes, raw, cut)) return "?";
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  if (raw.empty()) return "?";  // kernel threads and zombies have none
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return printable_name(raw.c_str());
}

uint64_t ProcessReader::start_time(int32_t pid) const {
  ProcessUsage process;
  return usage(pid, process) ? process.start_time : 0;
}

bool ProcessReader::usage(int32_t pid, ProcessUsage& usage) const {
  char text[1024];
  const long got = read(pid, "stat", text, sizeof text - 1);
  if (got <= 0) return false;
  text[got] = '\0';
  static const long ticks = sysconf(_SC_CLK_TCK), page = sysconf(_SC_PAGESIZE);
  return parse_process_stat(text, usage, ticks, page);
}

ProcessReader::DeviceFiles ProcessReader::nvidia_files(int32_t pid) const {
  const std::string path = std::to_string(pid) + "/fd";
  const int fd = dir_ >= 0
                     ? openat(dir_, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : open((procfs_ + "/" + path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DeviceFiles::unknown;
  DIR* listing = fdopendir(fd);
  if (!listing) {
    close(fd);
    return DeviceFiles::unknown;
  }
  DeviceFiles found = DeviceFiles::none;
  static const char kPrefix[] = "/dev/nvidia";
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = readlinkat(dirfd(listing), entry->d_name, target, sizeof target - 1);
    if (n >= ssize_t(sizeof kPrefix - 1) && std::memcmp(target, kPrefix, sizeof kPrefix - 1) == 0) {
      found = DeviceFiles::held;
      break;
    }
  }
  closedir(listing);
  return found;
}

long ProcessReader::read(int32_t pid, const char* file, char* buffer, size_t size) const {
  return read_at(dir_, pid, file, buffer, size, nullptr);
}
