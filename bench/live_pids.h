// Pids of processes that exist now, so each row a benchmark makes costs real /proc reads as it
// would live.
#pragma once

#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

// Every live pid, or with `count`, that many of them (repeated when there are fewer).
inline std::vector<int> live_pids(size_t count = 0) {
  std::vector<int> pids;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir))
      if (std::isdigit(static_cast<unsigned char>(e->d_name[0])))
        pids.push_back(std::atoi(e->d_name));
    closedir(dir);
  }
  if (pids.empty()) pids.push_back(1);
  if (count == 0) return pids;
  std::vector<int> chosen;
  for (size_t i = 0; i < count; ++i) chosen.push_back(pids[i % pids.size()]);
  return chosen;
}

// The stand-in NVML's answer: one A100 whose compute list holds `count` live processes, the
// first with 100 MiB and each next a byte more.
inline std::string nvml_config_of_live_pids(size_t count) {
  std::string config = "driver 550.54.14\ndevice GPU-a 85899345920 1073741824 NVIDIA A100\n";
  long long bytes = 100 << 20;
  for (int pid : live_pids(count))
    config += "compute " + std::to_string(pid) + " " + std::to_string(bytes++) + "\n";
  return config;
}
