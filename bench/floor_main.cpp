// `floor walk PROC`, `floor read PROC` or `floor read-needed PROC`: one floor of bench/floor.h as a
// whole program, which prints what it counted. `floor nvml LIBRARY`: the library loaded and asked
// what a snapshot asks of it (every GPU's identity, memory, activity and process lists), as a
// bare C program would, printing the processes it listed. `floor peak PROGRAM ARG...` runs PROGRAM
// and prints its peak resident memory in KiB: a small parent's, as a child started from a large one
// would be charged with the large one's peak.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "floor.h"

namespace {

int nvml_floor(const char* library) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return 1;
  // NVML's C interface, as far as a snapshot uses it.
  using Device = void*;
  auto fn = [handle](auto* type, const char* name) {
    return reinterpret_cast<decltype(type)>(dlsym(handle, name));
  };
  const auto init = fn((int (*)()) nullptr, "nvmlInit_v2");
  const auto shutdown = fn((int (*)()) nullptr, "nvmlShutdown");
  const auto count_devices = fn((int (*)(unsigned*)) nullptr, "nvmlDeviceGetCount_v2");
  const auto device_at = fn((int (*)(unsigned, Device*)) nullptr, "nvmlDeviceGetHandleByIndex_v2");
  if (!init || !shutdown || !count_devices || !device_at || init() != 0) return 1;
  char text[96];
  if (auto version = fn((int (*)(char*, unsigned)) nullptr, "nvmlSystemGetDriverVersion"))
    version(text, sizeof text);
  unsigned devices = 0, listed = 0;
  count_devices(&devices);
  static unsigned char entries[4096 * 48], samples[4096 * 32], figures[256];
  for (unsigned d = 0; d < devices; ++d) {
    Device device = nullptr;
    if (device_at(d, &device) != 0) return 1;
    for (const char* name : {"nvmlDeviceGetName", "nvmlDeviceGetUUID"})
      if (auto get = fn((int (*)(Device, char*, unsigned)) nullptr, name))
        get(device, text, sizeof text);
    for (const char* name : {"nvmlDeviceGetPciInfo_v3", "nvmlDeviceGetUtilizationRates",
                             "nvmlDeviceGetPowerUsage", "nvmlDeviceGetEnforcedPowerLimit"})
      if (auto get = fn((int (*)(Device, void*)) nullptr, name)) get(device, figures);
    // The versioned calls, each struct's version word first: its size, the version on top.
    struct Memory {
      unsigned version;
      unsigned long long total, reserved, free, used;
    } memory{unsigned(sizeof(Memory)) | 2u << 24, 0, 0, 0, 0};
    if (auto get = fn((int (*)(Device, Memory*)) nullptr, "nvmlDeviceGetMemoryInfo_v2"))
      get(device, &memory);
    struct Temperature {
      unsigned version;
      int sensor, celsius;
    } temperature{unsigned(sizeof(Temperature)) | 1u << 24, 0, 0};
    if (auto get = fn((int (*)(Device, Temperature*)) nullptr, "nvmlDeviceGetTemperatureV"))
      get(device, &temperature);
    unsigned mode = 0, pending = 0;
    if (auto get = fn((int (*)(Device, unsigned*, unsigned*)) nullptr, "nvmlDeviceGetMigMode"))
      get(device, &mode, &pending);
    using SamplesFn = int (*)(Device, void*, unsigned*, unsigned long long);
    if (auto utilization = fn((SamplesFn) nullptr, "nvmlDeviceGetProcessUtilization")) {
      unsigned n = 4096;
      utilization(device, samples, &n, 0ull);
    }
    for (const char* name :
         {"nvmlDeviceGetComputeRunningProcesses_v3", "nvmlDeviceGetGraphicsRunningProcesses_v3",
          "nvmlDeviceGetMPSComputeRunningProcesses_v3"}) {
      unsigned n = 4096;
      auto list = fn((int (*)(Device, unsigned*, void*)) nullptr, name);
      if (list && list(device, &n, entries) == 0) listed += n;
    }
  }
  shutdown();
  return std::printf("%u\n", listed) < 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "peak") == 0) {
    const pid_t child = fork();
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY);  // its output is not ours to print
      if (null >= 0) dup2(null, 1);
      execv(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return 1;
    return std::printf("%ld\n", usage.ru_maxrss) < 0;
  }
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "nvml") == 0) return nvml_floor(argv[2]);
  if (std::strcmp(argv[1], "walk") == 0) return std::printf("%zu\n", floor_walk(argv[2])) < 0;
  if (std::strcmp(argv[1], "read") == 0) return std::printf("%zu\n", floor_read(argv[2])) < 0;
  if (std::strcmp(argv[1], "read-needed") == 0)
    return std::printf("%zu\n", floor_read(argv[2], true)) < 0;
  return 2;
}
