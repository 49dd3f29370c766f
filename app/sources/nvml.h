// NVML, the NVIDIA driver's management library, loaded at run time: the GPUs and, for each,
// the processes of its compute and graphics lists with their memory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct GpuDevice;
struct VramUser;

class NvmlSession {
 public:
  NvmlSession();
  ~NvmlSession();  // leaves the library as it is: close() shuts it down
  NvmlSession(const NvmlSession&) = delete;
  NvmlSession& operator=(const NvmlSession&) = delete;

  // Loads the driver's library from its usual places and initialises it; false with a sentence.
  bool open(std::string& error);
  // The same with one library file.
  bool open_file(const std::string& path, std::string& error);
  // nvmlShutdown, once per successful open. The library stays loaded.
  void close();
  bool is_open() const { return open_; }

  // Appends the GPUs (their indices continue `devices`) and one row per process and GPU, with
  // pid, gpu, kind and memory; names and owners are the caller's. False with a sentence when
  // the GPUs cannot be counted.
  bool collect(std::vector<GpuDevice>& devices, std::vector<VramUser>& rows, std::string& error);

  const std::string& driver_version() const { return driver_version_; }
  // Bytes per entry of the _v3 process lists, which a few drivers write longer.
  size_t v3_entry_size() const { return v3_entry_size_; }

 private:
  struct Api;
  bool start(void* library, std::string& error);

  Api* api_;
  bool open_ = false;
  std::string driver_version_;
  size_t v3_entry_size_ = 24;
};

// The run's session: loaded and initialised at the first call (the slow part, so only once),
// shut down at exit. Null when NVML cannot be loaded or initialised; the tool query stands in.
NvmlSession* nvml_session();

// Drivers 535.43 to 535.85 write 32-byte entries through the _v3 process lists, though their
// callers expect 24; the version string ("535.54.03") tells.
size_t nvml_v3_entry_size(const std::string& driver_version);
