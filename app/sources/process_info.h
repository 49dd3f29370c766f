// What the operating system tells about one process: its name, owner and command line.
#pragma once

#include <cstdint>
#include <string>

// The first line of <procfs>/<pid>/comm without its line end, or "?".
void read_process_name(int32_t pid, char (&comm)[256], const std::string& procfs = "/proc");
// The full command line from <procfs>/<pid>/cmdline, NULs as spaces and control bytes as '?'
// (printable_name's rule); "?" when it cannot be read.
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

// Both at once, as the two above give them, for every row of a snapshot.
void read_process_facts(int32_t pid, const std::string& procfs, char (&comm)[256],
                        std::string& user);
