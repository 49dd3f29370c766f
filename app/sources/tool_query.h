// The NVIDIA tool's query, run as an outside program with a time limit, and its lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"

// The query's words; the program is looked up on PATH and its standard error discarded.
inline const std::vector<std::string> kToolQuery = {
    "nvidia-smi", "--query-compute-apps=pid,used_memory,gpu_uuid", "--format=csv,noheader,nounits"};
// The GPUs, asked before the processes so that each row finds its GPU by the uuid.
// Each line: index, uuid, PCI address, name, memory used and total (MiB), utilisation (%),
// temperature (°C), power draw and limit (W).
inline const std::vector<std::string> kToolGpuQuery = {
    "nvidia-smi",
    "--query-gpu=index,uuid,pci.bus_id,name,memory.used,memory.total,utilization.gpu,"
    "temperature.gpu,power.draw,power.limit",
    "--format=csv,noheader,nounits"};
// A tool that has not answered by then is ended with everything it started.
inline constexpr double kToolTimeLimitSeconds = 5.0;
inline const char* const kToolTimeoutMessage = "vramtally: nvidia-smi did not answer within 5 s";

// The largest MiB figure whose bytes fit in 64 bits.
inline constexpr uint64_t kMaxToolMib = UINT64_MAX / (1024 * 1024);
// Longer lines are no answer of the tool: skipped whole.
inline constexpr size_t kMaxToolLine = 65536;

// One tool line without its line end, "pid, mib" or "pid, mib, gpu_uuid": the pid 1..kMaxPid
// and a decimal MiB figure up to kMaxToolMib, each with blanks (spaces, tabs) around it and
// nothing else. A bracketed word ("[N/A]", "[Insufficient Permissions]", any "[...]") in place
// of the figure gives a row whose memory is not known (mem_bytes empty). The uuid ("GPU-..." or
// "MIG-...", else a bracketed word for none) goes to `gpu_uuid` when given. False for headers,
// messages and anything else.
bool parse_tool_line(std::string_view line, int32_t& pid, std::optional<uint64_t>& mem_bytes,
                     std::string* gpu_uuid = nullptr);

// One line of the GPU query: "0, GPU-<uuid>, 00000000:01:00.0, NVIDIA A100-SXM4-80GB, 4096,
// 81920" (MiB); the name may hold commas, and any field may be a bracketed word ("[N/A]",
// "[Insufficient Permissions]"), which leaves it unknown (`index` -1 for the index). Fills
// `index` and the device's uuid, pci, name, driver and memory; false for anything else.
bool parse_tool_gpu_line(std::string_view line, int& index, GpuDevice& device);

// Splits the tool's output into lines at LF, CR or CR LF, whatever the chunks it arrives in,
// and appends a row (pid, mem_mib, mem_bytes; nothing else filled) for each line that parses.
class ToolLineReader {
 public:
  explicit ToolLineReader(std::vector<VramUser>& rows) : rows_(rows) {}
  void feed(const char* data, size_t size);
  // The last line, when the output does not end with a line end.
  void finish();
  size_t added() const { return added_; }

 private:
  void end_line();
  std::vector<VramUser>& rows_;
  std::string line_;
  bool too_long_ = false;
  size_t added_ = 0;
};

// Appends a row for every parsable line of `in`; returns how many.
size_t read_tool_lines(FILE* in, std::vector<VramUser>& rows);

// While the query waits for the tool, the window still has to answer: `fd` (or -1) is watched
// beside the tool's output and `pump` is called whenever it may have something, at least every
// few tens of milliseconds. The pump runs inside a snapshot, so it is re-entrant by design: it
// handles what must not wait (an expose is repaired, input goes where it always goes, a Refresh
// is queued by the window for after this snapshot), and a close ends the program from within it,
// through the same end as a close at any other time.
struct ToolWaitHook {
  int fd = -1;
  std::function<void()> pump;
};
void set_tool_wait_hook(ToolWaitHook hook);

// Runs `work` on a worker thread (the one the last call kept with `more_to_come`, else a new
// one, which ends after the work unless more is to come) and waits for it at most `seconds`,
// calling the wait hook's pump meanwhile (which a stop signal or a closed window ends the
// program from). False when the work has not ended by then: it is left to run on unwatched,
// with its thread, so it must own or share whatever it touches.
bool run_with_time_limit(double seconds, std::function<void()> work, bool more_to_come = false);

// How the query went, for the source's health.
struct ToolAnswer {
  bool present = false;    // the tool is installed here (it could be run)
  bool ok = false;         // it ran and exited with status 0
  bool timed_out = false;  // it was ended after kToolTimeLimitSeconds
  std::string message;     // why it failed: "nvidia-smi exited with status 9"; empty when ok
};

// Runs the query and appends its rows (also those of a tool that fails). A tool that does not
// end within kToolTimeLimitSeconds is ended with its whole process group and its rows are
// dropped.
ToolAnswer query_tool(std::vector<VramUser>& rows);
// Runs the GPU query the same way and appends its GPUs in the tool's index order, with indices
// continuing `devices`.
ToolAnswer query_tool_gpus(std::vector<GpuDevice>& devices);
// The same, true when the tool ran and succeeded; *timed_out says it was ended.
bool run_tool_query(std::vector<VramUser>& rows, bool* timed_out = nullptr);
