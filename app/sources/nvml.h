// NVML, the NVIDIA driver's management library, loaded at run time: the GPUs and, for each,
// the processes of its compute and graphics lists with their memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct GpuDevice;
struct VramUser;

// A wedged driver can block any call for good: each one runs on a thread of its own and is
// waited for this long at most. After one has not answered, the session asks nothing more.
inline constexpr double kNvmlTimeLimitSeconds = 5.0;
inline const char* const kNvmlTimeoutMessage =
    "the NVIDIA management library did not answer within 5 s";
// What a machine can have: more GPUs, or more processes on one list, are a driver's mistake.
inline constexpr unsigned kMaxNvmlDevices = 256;
inline constexpr unsigned kMaxNvmlProcesses = 65536;

class NvmlSession {
 public:
  struct Api;  // the library's functions, as found in it

  NvmlSession();
  ~NvmlSession();  // leaves the library as it is: close() shuts it down
  NvmlSession(const NvmlSession&) = delete;
  NvmlSession& operator=(const NvmlSession&) = delete;

  // Loads the driver's library from its usual places and initialises it; false with a sentence.
  // `*loaded` (when given) says whether a library was found at all.
  bool open(std::string& error, bool* loaded = nullptr);
  // The same with one library file.
  bool open_file(const std::string& path, std::string& error);
  // nvmlShutdown, once per successful open, unless a call is still blocked in the library. The
  // library stays loaded.
  void close();
  bool is_open() const { return open_; }
  bool wedged() const { return wedged_; }

  // Appends the GPUs in the library's order (their indices continue `devices`), then the MIG
  // instances of those whose MIG mode is on, and one row per process and device, with pid
  // 1..kMaxPid, gpu, kind and memory; names and owners are the caller's. A GPU that cannot be
  // read (its handle, memory or a list errs) is still appended, not ok, with its failure in a
  // few words, and the others are read on. False with a sentence (and nothing appended) when
  // the library cannot count the GPUs, reports more than a machine can have, or does not
  // answer within kNvmlTimeLimitSeconds.
  bool collect(std::vector<GpuDevice>& devices, std::vector<VramUser>& rows, std::string& error);

  const std::string& driver_version() const { return driver_version_; }
  // Bytes per entry of the _v3 process lists, which a few drivers write longer; 0 where the
  // version does not tell and each list is measured by what the library writes.
  size_t v3_entry_size() const { return v3_entry_size_; }

 private:
  bool start(void* library, std::string& error);
  // Runs `work` with the time limit; false with the time-out's sentence when it did not end.
  // `more_to_come` keeps its thread for the next call.
  bool within_limit(std::function<void()> work, std::string& error, bool more_to_come = false);

  std::shared_ptr<Api> api_;  // shared with a call that may outlive the session
  bool open_ = false;
  bool wedged_ = false;
  std::string driver_version_;
  size_t v3_entry_size_ = 24;
};

// The run's session: loaded and initialised at the first call (the slow part, so only once),
// shut down at exit. Null when NVML cannot be loaded or initialised; the tool query stands in.
// The opening's outcome, for the source's health: `*present` whether a library was found,
// `*error` why it could not be started.
NvmlSession* nvml_session(bool* present = nullptr, std::string* error = nullptr);

// Drivers 535.43 to 535.86 write 32-byte entries through the _v3 process lists, as their
// headers declare, where every other driver writes 24; the version string ("535.54.03") tells.
// The same branch's Windows numbers (536.xx, 537.xx) have no published header: 0 for them.
size_t nvml_v3_entry_size(const std::string& driver_version);
