// What the operating system tells about one process: its name, owner and command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The first line of <procfs>/<pid>/comm without its line end, or "?".
std::string read_process_name(int32_t pid, const std::string& procfs = "/proc");
// The most of a command line that is read: what the kernel takes for a program's arguments
// under the usual 8 MiB stack limit.
inline constexpr size_t kMaxCommandLineBytes = 2 * 1024 * 1024;
// The full command line from <procfs>/<pid>/cmdline (its first kMaxCommandLineBytes), NULs as
// spaces and control bytes as '?' (printable_name's rule); "?" when it cannot be read.
std::string read_command_line(int32_t pid, const std::string& procfs = "/proc");
// The owner of <procfs>/<pid>: its login name from the password database, else the number;
// "?" when the process is gone.
std::string process_owner(int32_t pid, const std::string& procfs);
// When the process started: field 22 of <procfs>/<pid>/stat (clock ticks since boot), or its
// creation time on Windows; 0 when the process is gone or the file cannot be read.
uint64_t process_start_time(int32_t pid, const std::string& procfs);

// What the system says of a process's use of the host, from <procfs>/<pid>/stat (or the
// process's times and memory counters on Windows).
struct ProcessUsage {
  uint64_t start_time = 0;      // as process_start_time gives it
  uint64_t cpu_time_ns = 0;     // user and system time so far
  uint64_t resident_bytes = 0;  // the resident set (the working set on Windows)
  bool kernel_thread = false;
};
// False when the process is gone or cannot be asked.
bool read_process_usage(int32_t pid, const std::string& procfs, ProcessUsage& usage);
// The fields of one stat text; false when it is not one.
bool parse_process_stat(const char* text, ProcessUsage& usage, long ticks_per_second,
                        long page_size);

// What a shown row needs of its process besides its command line and cgroup: its name and
// owner, as read_process_name and process_owner give them, and its use of the host.
struct ProcessFacts {
  std::string name = "?";
  std::string user = "?";
  bool usage_known = false;  // false when the process is gone or cannot be asked
  ProcessUsage usage;
};
ProcessFacts read_process_facts(int32_t pid, const std::string& procfs);

// The same facts for the rows of one snapshot, each file read with one open relative to the
// proc directory (opened once) and one read: a view of every row names thousands.
class ProcessReader {
 public:
  explicit ProcessReader(const std::string& procfs);
  ~ProcessReader();
  ProcessReader(const ProcessReader&) = delete;
  ProcessReader& operator=(const ProcessReader&) = delete;

  // The name, owner and use of the host, as read_process_facts gives them. On Linux one file
  // tells all three: the stat file holds the name and the figures, and its owner is the
  // process's (the comm file stands in where a tree has no stat file).
  ProcessFacts facts(int32_t pid) const;
  // The name alone, as read_process_name gives it.
  std::string name(int32_t pid) const;
  // The command line, as read_command_line gives it.
  std::string command_line(int32_t pid) const;
  // The start time, as process_start_time gives it.
  uint64_t start_time(int32_t pid) const;
  // The use of the host, as read_process_usage gives it.
  bool usage(int32_t pid, ProcessUsage& usage) const;
  // Whether the process holds one of NVIDIA's device files (an fd linked to /dev/nvidia*):
  // held, none, or unknown where its fd directory cannot be read (another user's process, a
  // process gone, Windows).
  enum class DeviceFiles { held, none, unknown };
  DeviceFiles nvidia_files(int32_t pid) const;
  // Up to `size` bytes of <procfs>/<pid>/<file> with one read (the kernel answers a proc file's
  // read whole); the length, or -1 when it cannot be read.
  long read(int32_t pid, const char* file, char* buffer, size_t size) const;

 private:
  std::string procfs_;
  int dir_ = -1;  // the open proc directory; -1 where there is none
};
