// A DRM card's activity from sysfs: how busy (amdgpu), how warm and how much power, from the
// card's hwmon directory.
#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model.h"
#include "sources/drm.h"
#include "sources/tree_file.h"

namespace {

// A whole number from a one-line sysfs file; empty when it cannot be read, is no number, or is
// past what a long long holds (never read as the largest).
std::optional<long long> read_integer(const std::string& path) {
  char text[64];
  const long got = read_tree_file(AT_FDCWD, path.c_str(), text, sizeof text - 1);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || (*end != '\0' && *end != '\n')) return std::nullopt;
  return value;
}

// The first hwmon directory of the device ("<device>/hwmon/hwmon3"); empty without one.
std::string hwmon_dir(const std::string& device_dir) {
  const std::string parent = device_dir + "/hwmon";
  DIR* dir = opendir(parent.c_str());
  if (!dir) return "";
  std::string found;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, "hwmon", 5) != 0) continue;
    const std::string name = e->d_name;
    if (found.empty() || name < found) found = name;
  }
  closedir(dir);
  return found.empty() ? "" : parent + "/" + found;
}

std::optional<double> scaled(std::optional<long long> value, double scale) {
  if (!value || *value < 0) return std::nullopt;
  return double(*value) * scale;
}

}  // namespace

void read_card_activity(const std::string& device_dir, GpuDevice& device) {
  if (auto busy = read_integer(device_dir + "/gpu_busy_percent");
      busy && *busy >= 0 && *busy <= 100)
    device.utilization_percent = double(*busy);
  const std::string hwmon = hwmon_dir(device_dir);
  if (hwmon.empty()) return;
  device.temperature_celsius = scaled(read_integer(hwmon + "/temp1_input"), 1e-3);
  device.power_watts = scaled(read_integer(hwmon + "/power1_average"), 1e-6);
  if (!device.power_watts) device.power_watts = scaled(read_integer(hwmon + "/power1_input"), 1e-6);
  device.power_limit_watts = scaled(read_integer(hwmon + "/power1_cap"), 1e-6);
  if (!device.power_limit_watts)
    device.power_limit_watts = scaled(read_integer(hwmon + "/power1_max"), 1e-6);
  if (device.power_limit_watts && *device.power_limit_watts <= 0) device.power_limit_watts.reset();
  if (auto energy = read_integer(hwmon + "/energy1_input"); energy && *energy >= 0)
    device.energy_microjoules = uint64_t(*energy);
}
