// The snapshot of the processes that hold GPU memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct VramUser {
  int32_t pid;
  char comm[256];  // from /proc/<pid>/comm, "?" when unreadable
  unsigned long long mem_mib;
};

// The current snapshot, sorted with cmp_mem.
extern std::vector<VramUser> g_rows;

#ifdef _WIN32
// cmd.exe has no /dev/null.
inline const char* const kToolQuery =
    "nvidia-smi --query-compute-apps=pid,used_memory --format=csv,noheader,nounits 2>NUL";
#else
inline const char* const kToolQuery =
    "nvidia-smi --query-compute-apps=pid,used_memory --format=csv,noheader,nounits 2>/dev/null";
#endif
inline const char* const kNoProcessesMessage = "vramtally: no processes are using the GPU";
inline const char* const kAmdPresentMessage =
    "vramtally: GPU present (amdgpu) but per-process GPU memory is not exposed on this system";
inline const char* const kNoGpuMessage =
    "vramtally: no GPU found (no nvidia-smi output, no amdgpu sysfs node)";

// More memory first; equal memory by lower pid.
bool cmp_mem(const VramUser& a, const VramUser& b);
// Prints the header and the first `top` rows of g_rows; the caller flushes.
void print_table(long top);
// Replaces the rows, prints the table and hands the result to the window.
void do_snapshot();

// The name as shown: each control character (below 0x20, 0x7f, and the C1 controls, as UTF-8 or
// single bytes) becomes '?', so a name cannot drive the terminal.
std::string printable_name(const char* comm);

// One tool line, " pid , mib"; false for headers, messages and anything else.
bool parse_tool_line(const char* line, int32_t& pid, unsigned long long& mem_mib);
// The first line of /proc/<pid>/comm without its line end, or "?".
void read_process_name(int32_t pid, char (&comm)[256]);
// Appends a named row for every parsable line of `in`; returns how many.
size_t read_tool_lines(FILE* in, std::vector<VramUser>& rows);
// Which of the two probe messages applies to the drm class directory `drm_dir`.
const char* probe_amd(const std::string& drm_dir);

struct SnapshotResult {
  std::string status;
  bool probe_ran = false;
};
// do_snapshot without the window: the query, g_rows, standard output, the probe under drm_dir.
SnapshotResult take_snapshot(long top, const std::string& drm_dir);
