#include "sources/tool_query.h"

#include <quorvel/os.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "model.h"

namespace {

ToolWaitHook g_hook;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// All digits, no sign, no base prefix, and at most `max`.
bool parse_decimal(std::string_view s, uint64_t max, uint64_t& value) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = uint64_t(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

}  // namespace

bool parse_tool_line(std::string_view line, int32_t& pid, std::optional<uint64_t>& mem_bytes) {
  const size_t comma = line.find(',');
  if (comma == std::string_view::npos) return false;
  uint64_t parsed_pid = 0;
  if (!parse_decimal(trim(line.substr(0, comma)), kMaxPid, parsed_pid) || parsed_pid == 0)
    return false;
  const std::string_view memory = trim(line.substr(comma + 1));
  uint64_t mib = 0;
  if (memory == "[N/A]" || memory == "[Insufficient Permissions]") {
    mem_bytes.reset();
  } else if (parse_decimal(memory, kMaxToolMib, mib)) {
    mem_bytes = mib * 1024 * 1024;
  } else {
    return false;
  }
  pid = int32_t(parsed_pid);
  return true;
}

void ToolLineReader::feed(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '\n' || c == '\r') {
      end_line();  // CR LF gives an empty line between, which is no row
    } else if (!too_long_) {
      if (line_.size() < kMaxToolLine)
        line_ += c;
      else
        too_long_ = true;
    }
  }
}

void ToolLineReader::finish() { end_line(); }

void ToolLineReader::end_line() {
  VramUser row{};
  if (!too_long_ && parse_tool_line(line_, row.pid, row.mem_bytes)) {
    row.mem_mib = row.mem_bytes ? *row.mem_bytes / (1024 * 1024) : 0;
    rows_.push_back(std::move(row));
    ++added_;
  }
  line_.clear();
  too_long_ = false;
}

size_t read_tool_lines(FILE* in, std::vector<VramUser>& rows) {
  ToolLineReader reader(rows);
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) reader.feed(chunk, n);
  reader.finish();
  return reader.added();
}

void set_tool_wait_hook(ToolWaitHook hook) { g_hook = hook; }

bool run_with_time_limit(double seconds, std::function<void()> work) {
  struct Job {
    std::mutex mu;
    std::condition_variable ended;
    bool done = false;
  };
  auto job = std::make_shared<Job>();
  std::thread([job, work = std::move(work)] {
    work();
    std::lock_guard<std::mutex> lock(job->mu);
    job->done = true;
    job->ended.notify_all();
  }).detach();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(seconds));
  // The pump needs its turn every few tens of milliseconds, as during the tool's query.
  const auto slice = std::chrono::milliseconds(g_hook.pump ? 20 : 1000);
  std::unique_lock<std::mutex> lock(job->mu);
  while (!job->done) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    job->ended.wait_until(lock, std::min(deadline, now + Clock::duration(slice)));
    if (job->done || !g_hook.pump) continue;
    lock.unlock();
    g_hook.pump();
    lock.lock();
  }
  return true;
}

bool run_tool_query(std::vector<VramUser>& rows, bool* timed_out) {
  const ToolAnswer answer = query_tool(rows);
  if (timed_out) *timed_out = answer.timed_out;
  return answer.ok;
}

namespace {

// Runs one query of the tool within the time limit, handing its output to `feed` as it comes;
// the answer's present, ok and timed_out as query_tool says them.
ToolAnswer run_query(const std::vector<std::string>& words,
                     const std::function<void(const char*, size_t)>& feed) {
  ToolAnswer result;
  qv_os::ChildGroup tool;
  if (!tool.start(words)) return result;  // Windows: no such program
  const double deadline = qv_os::monotonic_seconds() + kToolTimeLimitSeconds;
  bool output_open = true;
  int exit = -1;
  int exit_wait_ms = 1;
  for (;;) {
    if (g_hook.pump) g_hook.pump();
    if (!output_open && (exit = tool.poll_exit()) >= 0) break;
    const double left = deadline - qv_os::monotonic_seconds();
    if (left <= 0) {
      tool.end();
      result.present = result.timed_out = true;
      result.message = kToolTimeoutMessage + std::strlen("vramtally: ");
      return result;
    }
    // The pump runs at least this often on Windows, where the X side cannot be waited on.
    int slice = int(left * 1000) + 1;
    if (qv_os::kWindows && g_hook.pump) slice = std::min(slice, 20);
    // The exit cannot be waited on with poll. It mostly follows the end of the output at once:
    // look again after 1 ms, then back off to every 10 ms.
    if (!output_open) {
      slice = std::min(slice, exit_wait_ms);
      exit_wait_ms = std::min(exit_wait_ms * 2, 10);
    }
    const int ready = output_open ? qv_os::wait_readable(tool.output_fd(), g_hook.fd, slice) : 0;
    if (!output_open) {
      qv_os::wait_readable(-1, g_hook.fd, slice);
      continue;
    }
    if (ready != 1) continue;
    char chunk[4096];
    const long n = qv_os::read_fd(tool.output_fd(), chunk, sizeof chunk);
    if (n > 0)
      feed(chunk, size_t(n));
    else
      output_open = false;
  }
  tool.end();
  // 127: the shell's word (and the child's) for a program that is not there.
  result.present = tool.exit_status() != 127;
  result.ok = exit == 0;
  if (result.present && !result.ok)
    result.message = words[0] + " exited with status " + std::to_string(tool.exit_status());
  return result;
}

}  // namespace

ToolAnswer query_tool(std::vector<VramUser>& rows) {
  std::vector<VramUser> answer;
  ToolLineReader reader(answer);
  ToolAnswer result =
      run_query(kToolQuery, [&reader](const char* data, size_t size) { reader.feed(data, size); });
  if (result.timed_out) return result;
  reader.finish();
  rows.insert(rows.end(), answer.begin(), answer.end());
  if (!answer.empty() && !result.present) {
    result.present = true;
    result.message = kToolQuery[0] + " exited with status 127";
  }
  return result;
}

namespace {

// A figure of the GPU query, or empty for "[N/A]", "[Not Supported]" and anything else.
std::optional<double> tool_figure(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.front() == '[') return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || *end != '\0' || !(value >= 0) || value > 1e15) return std::nullopt;
  return value;
}

}  // namespace

bool parse_tool_gpu_line(std::string_view line, GpuDevice& device) {
  std::vector<std::string_view> fields;
  for (size_t at = 0;;) {
    const size_t comma = line.find(',', at);
    fields.push_back(trim(line.substr(at, comma == std::string_view::npos ? comma : comma - at)));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (fields.size() != 10) return false;
  uint64_t index = 0;
  if (!parse_decimal(fields[0], kMaxNvmlToolDevices, index)) return false;
  device = GpuDevice();
  device.index = int(index);
  device.driver = "nvidia";
  device.name = fields[1].empty() || fields[1].front() == '[' ? "nvidia" : std::string(fields[1]);
  if (!fields[2].empty() && fields[2].front() != '[') device.uuid = fields[2];
  // "00000000:01:00.0": the tool writes the domain with eight digits, sysfs with four.
  std::string pci(fields[3]);
  if (pci.size() == 16 && pci.compare(0, 4, "0000") == 0) pci.erase(0, 4);
  if (!pci.empty() && pci.front() != '[') device.pci = pci;
  const auto mib = [](std::optional<double> v) -> std::optional<uint64_t> {
    if (!v || *v > double(kMaxToolMib)) return std::nullopt;
    return uint64_t(*v) * 1024 * 1024;
  };
  device.memory_total_bytes = mib(tool_figure(fields[4]));
  device.memory_used_bytes = mib(tool_figure(fields[5]));
  device.utilization_percent = tool_figure(fields[6]);
  if (device.utilization_percent && *device.utilization_percent > 100)
    device.utilization_percent.reset();
  device.temperature_celsius = tool_figure(fields[7]);
  device.power_watts = tool_figure(fields[8]);
  device.power_limit_watts = tool_figure(fields[9]);
  return true;
}

bool query_tool_gpus(std::vector<GpuDevice>& devices) {
  std::string output;
  const ToolAnswer answer = run_query(kToolGpuQuery, [&output](const char* data, size_t size) {
    if (output.size() < kMaxToolLine * 4) output.append(data, size);
  });
  if (!answer.ok) return false;
  std::vector<GpuDevice> found;
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find_first_of("\r\n", at);
    if (end == std::string::npos) end = output.size();
    GpuDevice device;
    if (parse_tool_gpu_line(std::string_view(output).substr(at, end - at), device))
      found.push_back(device);
    at = end + 1;
  }
  const int first = int(devices.size());
  for (GpuDevice& device : found) {
    device.index = first + int(&device - found.data());
    devices.push_back(device);
  }
  return !found.empty();
}
