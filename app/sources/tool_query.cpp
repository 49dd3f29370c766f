#include "sources/tool_query.h"

#include <quorvel/os.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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

// A GPU's uuid as the tool prints it: "GPU-" or "MIG-" and up to 92 more printable characters.
bool tool_uuid(std::string_view s) {
  if (s.size() < 5 || s.size() > 96 || (s.substr(0, 4) != "GPU-" && s.substr(0, 4) != "MIG-"))
    return false;
  for (char c : s)
    if (c <= ' ' || c > '~' || c == ',') return false;
  return true;
}

// What the tool prints in place of a value it cannot give: "[N/A]", "[Not Supported]",
// "[Insufficient Permissions]" and any other word in brackets.
// Words of printable ASCII: no line end, comma or bracket inside.
bool bracketed(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2))
    if (c < ' ' || c > '~' || c == '[' || c == ']' || c == ',') return false;
  return true;
}

// A figure in MiB, or a bracketed word for none; false for anything else.
bool tool_mib(std::string_view s, std::optional<uint64_t>& bytes) {
  uint64_t mib = 0;
  if (bracketed(s)) {
    bytes.reset();
    return true;
  }
  if (!parse_decimal(s, kMaxToolMib, mib)) return false;
  bytes = mib * 1024 * 1024;
  return true;
}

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

bool parse_tool_line(std::string_view line, int32_t& pid, std::optional<uint64_t>& mem_bytes,
                     std::string* gpu_uuid) {
  const size_t comma = line.find(',');
  if (comma == std::string_view::npos) return false;
  uint64_t parsed_pid = 0;
  if (!parse_decimal(trim(line.substr(0, comma)), kMaxPid, parsed_pid) || parsed_pid == 0)
    return false;
  std::string_view memory = trim(line.substr(comma + 1));
  const size_t second = memory.find(',');
  std::string_view uuid;
  if (second != std::string_view::npos) {
    uuid = trim(memory.substr(second + 1));
    memory = trim(memory.substr(0, second));
    if (bracketed(uuid))
      uuid = {};
    else if (!tool_uuid(uuid))
      return false;
  }
  if (!tool_mib(memory, mem_bytes)) return false;
  pid = int32_t(parsed_pid);
  if (gpu_uuid) *gpu_uuid = std::string(uuid);
  return true;
}

bool parse_tool_gpu_line(std::string_view line, int& index, GpuDevice& device) {
  constexpr int kFields = 10, kAfterName = 6;
  std::string_view fields[kFields];
  // The first three and the last six fields by their commas; the name is what lies between.
  std::string_view rest = line;
  for (int i = 0; i < 3; ++i) {
    const size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return false;
    fields[i] = trim(rest.substr(0, comma));
    rest = rest.substr(comma + 1);
  }
  for (int i = kFields - 1; i >= kFields - kAfterName; --i) {
    const size_t comma = rest.rfind(',');
    if (comma == std::string_view::npos) return false;
    fields[i] = trim(rest.substr(comma + 1));
    rest = rest.substr(0, comma);
  }
  fields[3] = trim(rest);
  // A bracketed word in any field is that field unknown; the line, and the GPU, are kept.
  uint64_t parsed_index = 0;
  if (!bracketed(fields[0]) && !parse_decimal(fields[0], 1023, parsed_index)) return false;
  if (!bracketed(fields[1]) && !tool_uuid(fields[1])) return false;
  std::optional<uint64_t> used, total;
  if (!tool_mib(fields[4], used) || !tool_mib(fields[5], total)) return false;
  if (bracketed(fields[2])) fields[2] = {};
  for (char c : fields[2])
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  if (fields[2].size() > 32) return false;
  index = bracketed(fields[0]) ? -1 : int(parsed_index);
  device.driver = "nvidia";
  device.uuid = bracketed(fields[1]) ? std::string() : std::string(fields[1]);
  device.pci = std::string(fields[2]);
  device.name = fields[3].empty() || bracketed(fields[3]) ? "nvidia" : std::string(fields[3]);
  device.memory_used_bytes = used;
  device.memory_total_bytes = total;
  device.utilization_percent = tool_figure(fields[6]);
  if (device.utilization_percent && *device.utilization_percent > 100)
    device.utilization_percent.reset();
  device.temperature_celsius = tool_figure(fields[7]);
  device.power_watts = tool_figure(fields[8]);
  device.power_limit_watts = tool_figure(fields[9]);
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
  if (!too_long_ && parse_tool_line(line_, row.pid, row.mem_bytes, &row.gpu_uuid)) {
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

namespace {

// A thread that runs one job after another while more are to come (starting a thread costs
// more than most of NVML's calls), and then ends, as a thread left waiting would have to be
// ended with the program. A job that outlasts its time keeps its thread; the next job gets
// another.
struct Worker {
  std::mutex mu;
  std::condition_variable wake, ended;
  std::function<void()> job;
  std::atomic<bool> done{false};
  bool keep = false;  // another job follows

  static void run(const std::shared_ptr<Worker>& self) {
    std::unique_lock<std::mutex> lock(self->mu);
    for (;;) {
      self->wake.wait(lock, [&] { return self->job != nullptr; });
      std::function<void()> job = std::move(self->job);
      self->job = nullptr;
      lock.unlock();
      job();
      lock.lock();
      self->done = true;
      self->ended.notify_all();
      if (!self->keep) return;
    }
  }
};

std::mutex g_idle_guard;
std::shared_ptr<Worker> g_idle;  // the worker whose last job ended in time, if any

// A worker with `work` to do: the idle one, else a new thread that finds it waiting.
std::shared_ptr<Worker> start_work(std::function<void()> work, bool more_to_come) {
  std::shared_ptr<Worker> worker;
  {
    const std::lock_guard<std::mutex> lock(g_idle_guard);
    worker = std::move(g_idle);
  }
  const bool fresh = !worker;
  if (fresh) worker = std::make_shared<Worker>();
  {
    const std::lock_guard<std::mutex> lock(worker->mu);
    worker->done = false;
    worker->keep = more_to_come;
    worker->job = std::move(work);
  }
  if (fresh)
    std::thread([worker] { Worker::run(worker); }).detach();
  else
    worker->wake.notify_one();
  return worker;
}

}  // namespace

bool run_with_time_limit(double seconds, std::function<void()> work, bool more_to_come) {
  const std::shared_ptr<Worker> worker = start_work(std::move(work), more_to_come);
  // Most calls end within a fraction of a millisecond: this thread looks for the end a moment
  // before it sleeps, as being woken again would cost more than the call.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point looked_until = Clock::now() + std::chrono::microseconds(200);
  while (!worker->done && Clock::now() < looked_until) std::this_thread::yield();
  std::unique_lock<std::mutex> lock(worker->mu);
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(seconds));
  // The pump needs its turn every few tens of milliseconds, as during the tool's query.
  const auto slice = std::chrono::milliseconds(g_hook.pump ? 20 : 1000);
  while (!worker->done) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;  // the worker stays with its job
    worker->ended.wait_until(lock, std::min(deadline, now + Clock::duration(slice)));
    if (worker->done || !g_hook.pump) continue;
    lock.unlock();
    g_hook.pump();
    lock.lock();
  }
  lock.unlock();
  if (more_to_come) {
    const std::lock_guard<std::mutex> idle(g_idle_guard);
    g_idle = worker;
  }
  return true;
}

bool run_tool_query(std::vector<VramUser>& rows, bool* timed_out) {
  const ToolAnswer answer = query_tool(rows);
  if (timed_out) *timed_out = answer.timed_out;
  return answer.ok;
}

namespace {

// Runs one query of the tool, handing its output to `feed` as it arrives; `got_lines` says
// whether anything parsed, which tells a tool that is there from a missing one.
ToolAnswer run_tool(const std::vector<std::string>& query,
                    const std::function<void(const char*, size_t)>& feed,
                    const std::function<bool()>& got_lines) {
  ToolAnswer result;
  // Not on PATH: not there, as its exit status would say, without a process started to say it.
  // (Windows looks in the program's own directory first, so it is asked there.)
  if (!qv_os::kWindows && !qv_os::on_path(query[0])) return result;
  qv_os::ChildGroup tool;
  if (!tool.start(query)) return result;  // Windows: no such program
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
  result.present = tool.exit_status() != 127 || got_lines();
  result.ok = exit == 0;
  if (result.present && !result.ok)
    result.message = query[0] + " exited with status " + std::to_string(tool.exit_status());
  return result;
}

}  // namespace

ToolAnswer query_tool(std::vector<VramUser>& rows) {
  std::vector<VramUser> answer;
  ToolLineReader reader(answer);
  const ToolAnswer result = run_tool(
      kToolQuery, [&reader](const char* data, size_t size) { reader.feed(data, size); },
      [&reader] {
        reader.finish();
        return reader.added() > 0;
      });
  if (result.timed_out) return result;
  reader.finish();
  rows.insert(rows.end(), answer.begin(), answer.end());
  return result;
}

ToolAnswer query_tool_gpus(std::vector<GpuDevice>& devices) {
  std::vector<std::pair<int, GpuDevice>> found;
  std::string line;
  auto end_line = [&] {
    GpuDevice device;
    int index = 0;
    if (line.size() <= kMaxToolLine && parse_tool_gpu_line(line, index, device))
      found.emplace_back(index, std::move(device));
    line.clear();
  };
  const ToolAnswer result = run_tool(
      kToolGpuQuery,
      [&](const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
          if (data[i] == '\n' || data[i] == '\r')
            end_line();
          else if (line.size() <= kMaxToolLine)
            line += data[i];
        }
      },
      [&] {
        end_line();
        return !found.empty();
      });
  if (result.timed_out) return result;
  // A line whose index is unknown keeps its place after the one before it.
  for (size_t i = 0; i < found.size(); ++i)
    if (found[i].first < 0) found[i].first = i ? found[i - 1].first : 0;
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : found) {
    entry.second.index = int(devices.size());
    devices.push_back(std::move(entry.second));
  }
  return result;
}
