// The scan of every process's DRM fds under the proc root, and the cards under the sys root.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include "model.h"
#include "sources/drm.h"
#include "sources/process_info.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

bool starts_with(const char* text, size_t length, const char* prefix, size_t prefix_length) {
  return length >= prefix_length && std::memcmp(text, prefix, prefix_length) == 0;
}

// Reads a small file relative to `dir` into `buffer`; its length, or -1 with errno set. The
// kernel's fdinfo and sysfs files answer whole in one read, so a read that leaves room ends it:
// asking again for the end of the file would cost a system call per file.
ssize_t read_small(int dir, const char* path, char* buffer, size_t size) {
  const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  while (used < size) {
    const ssize_t n = read(fd, buffer + used, size - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    used += size_t(n);
    if (n == 0 || used < size) break;
  }
  close(fd);
  return ssize_t(used);
}

bool nvidia_driver(const std::string& driver) { return driver.compare(0, 6, "nvidia") == 0; }

struct Card {
  long number;
  std::string name;
};

// The cards of <sysfs>/class/drm (card0, card1, ...; not their connectors nor render nodes).
bool read_cards(const std::string& drm_dir, std::vector<Card>& cards) {
  DIR* dir = opendir(drm_dir.c_str());
  if (!dir) return false;
  while (dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    if (std::strncmp(name, "card", 4) != 0 || !name[4]) continue;
    if (std::strspn(name + 4, "0123456789") != std::strlen(name + 4)) continue;
    cards.push_back(Card{std::atol(name + 4), name});
  }
  closedir(dir);
  std::sort(cards.begin(), cards.end(),
            [](const Card& a, const Card& b) { return a.number < b.number; });
  return true;
}

std::optional<uint64_t> read_number(int dir, const std::string& path) {
  char text[64];
  const ssize_t n = read_small(dir, path.c_str(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  size_t length = size_t(n);
  while (length > 0 && (text[length - 1] == '\n' || blank(text[length - 1]))) --length;
  uint64_t value;
  if (!parse_drm_size(text, length, value)) return std::nullopt;
  return value;
}

// Whether the process is a kernel thread (PF_KTHREAD in the flags of <pid>/stat, which anyone
// may read): its fd directory is closed to other users too, but it holds no files.
bool kernel_thread(int proc, const char* pid_name) {
  char path[300], text[1024];
  std::snprintf(path, sizeof path, "%s/stat", pid_name);
  const ssize_t n = read_small(proc, path, text, sizeof text - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* after_name = std::strrchr(text, ')');  // a name may hold ") "
  unsigned long flags = 0;
  if (!after_name || std::sscanf(after_name + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1)
    return false;
  return (flags & 0x00200000ul) != 0;
}

// One DRM client seen in the scan, with every process that holds it.
struct Client {
  DrmFdinfo info;
  std::vector<int32_t> holders;
};

std::string device_key(const DrmFdinfo& info) {
  return info.pdev.empty() ? "driver:" + info.driver : info.pdev;
}

// Where one client counts when several processes hold it: a service manager keeps copies of
// a session's device fds, so the holder that is neither pid 1 nor systemd-something has it,
// else the lowest pid.
int32_t counting_holder(std::vector<int32_t> holders, const std::string& procfs) {
  std::sort(holders.begin(), holders.end());
  if (holders.size() == 1) return holders[0];
  for (int32_t pid : holders) {
    if (pid == 1) continue;
    char comm[256];
    read_process_name(pid, comm, procfs);
    if (std::strncmp(comm, "systemd", 7) != 0) return pid;
  }
  return holders[0];
}

}  // namespace

DrmScan scan_drm(const SnapshotPaths& paths, std::vector<GpuDevice>& devices,
                 std::vector<VramUser>& rows) {
  DrmScan scan;
  const size_t first_device = devices.size();

  // The cards first, so that the GPUs keep sysfs's order whatever the processes do.
  const std::string drm_dir = paths.sysfs + "/class/drm";
  std::vector<Card> cards;
  const bool sysfs_known = read_cards(drm_dir, cards);
  int drm = open(drm_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const Card& card : cards) {
    char text[4096];
    const ssize_t n = read_small(drm, (card.name + "/device/uevent").c_str(), text, sizeof text);
    std::string driver, pci;
    for (const char* line = text; n > 0 && line < text + n;) {
      const char* end = static_cast<const char*>(std::memchr(line, '\n', size_t(text + n - line)));
      if (!end) end = text + n;
      const size_t length = size_t(end - line);
      if (starts_with(line, length, "DRIVER=", 7)) driver.assign(line + 7, length - 7);
      if (starts_with(line, length, "PCI_SLOT_NAME=", 14)) pci.assign(line + 14, length - 14);
      line = end + 1;
    }
    if (driver == "amdgpu" ||
        faccessat(drm, (card.name + "/device/gpu_busy_percent").c_str(), F_OK, 0) == 0)
      scan.amdgpu_present = true;
    if (driver.empty() || nvidia_driver(driver)) continue;
    GpuDevice device;
    device.index = int(devices.size());
    device.name = driver;
    device.driver = driver;
    device.pci = pci;
    if (driver == "amdgpu") {
      device.memory_total_bytes = read_number(drm, card.name + "/device/mem_info_vram_total");
      device.memory_used_bytes = read_number(drm, card.name + "/device/mem_info_vram_used");
    }
    devices.push_back(device);
  }
  if (drm >= 0) close(drm);
  scan.devices_present = devices.size() > first_device;
  // No card of a driver that DRM tells of: nothing to look for. Without a readable
  // sysfs nothing is known, so the processes are looked at.
  if (sysfs_known && !scan.devices_present) return scan;

  const int proc = open(paths.procfs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = proc >= 0 ? opendir(paths.procfs.c_str()) : nullptr;
  if (!listing) {
    if (proc >= 0) close(proc);
    return scan;
  }
  scan.scanned = true;
  std::vector<Client> clients;
  std::unordered_map<std::string, size_t> client_at;  // device key, NUL, client id
  int unreadable = 0;
  static const char kDri[] = "/dev/dri/";
  char path[2 * 256 + 16], target[64];  // path: a pid and an fd name
  std::vector<char> text(16384);
  while (dirent* e = readdir(listing)) {
    const char* pid_name = e->d_name;
    if (pid_name[0] < '1' || pid_name[0] > '9' ||
        std::strspn(pid_name, "0123456789") != std::strlen(pid_name) || std::strlen(pid_name) > 10)
      continue;
    const int32_t pid = int32_t(std::atol(pid_name));
    std::snprintf(path, sizeof path, "%s/fd", pid_name);
    const int fd_dir = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) {
      // Gone since the listing: nothing to say. Not ours to read: counted.
      if ((errno == EACCES || errno == EPERM) && !kernel_thread(proc, pid_name)) ++unreadable;
      continue;
    }
    // The fd directory read straight with getdents64: a DIR would cost two more system calls
    // per process (fdopendir's checks), which is a tenth of a process with 20 files.
    bool counted = false;
    alignas(8) char entries[8192];
    for (ssize_t got; (got = getdents64(fd_dir, entries, sizeof entries)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* f = reinterpret_cast<const dirent64*>(entries + at);
        at += f->d_reclen;
        if (f->d_name[0] == '.') continue;
        const ssize_t n = readlinkat(fd_dir, f->d_name, target, sizeof target);
        if (n < ssize_t(sizeof kDri - 1) || std::memcmp(target, kDri, sizeof kDri - 1) != 0)
          continue;
        std::snprintf(path, sizeof path, "%s/fdinfo/%s", pid_name, f->d_name);
        const ssize_t length = read_small(proc, path, text.data(), text.size());
        if (length < 0) {
          if ((errno == EACCES || errno == EPERM) && !counted) {
            ++unreadable;
            counted = true;
          }
          continue;  // closed since the link was read
        }
        Client client;
        if (!parse_drm_fdinfo(text.data(), size_t(length), client.info)) continue;
        if (nvidia_driver(client.info.driver)) continue;
        std::string key = device_key(client.info);
        key += '\0';
        // Without an id, an fd is a client of its own.
        key += client.info.client_id ? std::to_string(*client.info.client_id)
                                     : "fd" + std::string(pid_name) + "/" + f->d_name;
        auto found = client_at.find(key);
        if (found == client_at.end()) {
          client.holders.push_back(pid);
          client_at.emplace(std::move(key), clients.size());
          clients.push_back(std::move(client));
        } else {
          std::vector<int32_t>& holders = clients[found->second].holders;
          if (std::find(holders.begin(), holders.end(), pid) == holders.end())
            holders.push_back(pid);
        }
      }
    }
    close(fd_dir);
  }
  closedir(listing);
  close(proc);

  // Each client's GPU: its card by PCI address, else the one card of its driver, else a GPU
  // that only the clients tell of.
  std::map<std::string, int> device_of;
  std::map<int, bool> own_memory;  // device index: some client reports the GPU's own memory
  std::vector<int> client_device(clients.size(), -1);
  for (size_t c = 0; c < clients.size(); ++c) {
    const DrmFdinfo& info = clients[c].info;
    const std::string key = device_key(info);
    auto known = device_of.find(key);
    int index = -1;
    if (known != device_of.end()) {
      index = known->second;
    } else {
      int same_driver = -1, drivers = 0;
      for (size_t d = first_device; d < devices.size(); ++d) {
        if (!info.pdev.empty() && devices[d].pci == info.pdev) index = int(d);
        if (devices[d].driver == info.driver) {
          same_driver = int(d);
          ++drivers;
        }
      }
      if (index < 0 && info.pdev.empty() && drivers == 1) index = same_driver;
      if (index < 0) {
        GpuDevice device;
        device.index = index = int(devices.size());
        device.name = info.driver;
        device.driver = info.driver;
        device.pci = info.pdev;
        devices.push_back(device);
      }
      device_of.emplace(key, index);
    }
    client_device[c] = index;
    if (info.has_device_memory()) own_memory[index] = true;
    if (info.driver == "amdgpu" && info.reports_memory()) scan.amdgpu_reports = true;
  }
  scan.devices_present = devices.size() > first_device;
  if (scan.devices_present) scan.unreadable_processes = unreadable;

  // One row per process and GPU. A client without a figure says nothing of memory, and one
  // with nothing allocated holds none.
  std::map<std::pair<int32_t, int>, uint64_t> held;
  for (size_t c = 0; c < clients.size(); ++c) {
    const DrmFdinfo& info = clients[c].info;
    if (!info.reports_memory()) continue;
    const int gpu = client_device[c];
    const uint64_t bytes = own_memory[gpu] ? info.device_bytes() : info.all_bytes();
    if (bytes == 0) continue;
    held[{counting_holder(clients[c].holders, paths.procfs), gpu}] += bytes;
  }
  for (const auto& entry : held) {
    VramUser row{};
    row.pid = entry.first.first;
    row.gpu = entry.first.second;
    row.kind = ProcessKind::drm;
    row.mem_bytes = entry.second;
    row.mem_mib = entry.second >> 20;
    rows.push_back(row);
  }
  return scan;
}
