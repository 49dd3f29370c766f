// The scan of every process's DRM fds under the proc root, and the cards under the sys root, in
// four stages: the cards, the walk over the processes' fds, each client's card, the sums per
// process and card.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include "model.h"
#include "sources/drm.h"
#include "sources/pci_ids.h"
#include "sources/process_info.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

bool starts_with(const char* text, size_t length, const char* prefix, size_t prefix_length) {
  return length >= prefix_length && std::memcmp(text, prefix, prefix_length) == 0;
}

// Reads a file relative to `dir` into `buffer`, growing it up to `bound` bytes; the length, or
// -1 with errno set; `cut` says the bound ended it. The kernel's fdinfo and sysfs files answer
// whole in one read, so a read that leaves room ends it: asking again for the end of the file
// would cost a system call per file.
ssize_t read_file_at(int dir, const char* path, std::vector<char>& buffer, size_t bound,
                     bool& cut) {
  cut = false;
  const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      if (buffer.size() >= bound) {
        cut = true;
        break;
      }
      buffer.resize(std::min(bound, std::max<size_t>(buffer.size() * 2, 4096)));
    }
    const ssize_t n = read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    used += size_t(n);
    if (n == 0 || used < buffer.size()) break;
  }
  close(fd);
  return ssize_t(used);
}

// A small sysfs or stat file as text, without its trailing line ends and blanks; "" when it
// cannot be read.
std::string read_text(int dir, const std::string& path) {
  std::vector<char> buffer(4096);
  bool cut = false;
  const ssize_t n = read_file_at(dir, path.c_str(), buffer, buffer.size(), cut);
  if (n <= 0) return "";
  size_t length = size_t(n);
  while (length > 0 && (buffer[length - 1] == '\n' || blank(buffer[length - 1]))) --length;
  return std::string(buffer.data(), length);
}

std::optional<uint64_t> read_number(int dir, const std::string& path) {
  const std::string text = read_text(dir, path);
  uint64_t value;
  if (text.empty() || !parse_drm_size(text.data(), text.size(), value)) return std::nullopt;
  return value;
}

// The real path of <dir>/<relative>, "" when it does not resolve.
std::string resolved(const std::string& dir, const std::string& relative) {
  char real[PATH_MAX];
  return realpath((dir + "/" + relative).c_str(), real) ? std::string(real) : std::string();
}

bool nvidia_driver(const std::string& driver) { return driver.compare(0, 6, "nvidia") == 0; }

// [SECTION] The cards

constexpr int kNvidiaCard = -2;  // a card that NVML and the tool have

// The device directories of <sysfs>/class/drm/cardN, each with the device it became (or
// kNvidiaCard); render nodes share their card's device directory.
using CardIndex = std::unordered_map<std::string, int>;

struct Uevent {
  std::string driver, pci, pci_id;
};

Uevent read_uevent(int drm, const std::string& card) {
  const std::string text = read_text(drm, card + "/device/uevent");
  Uevent uevent;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const char* line = text.data() + at;
    const size_t length = end - at;
    if (starts_with(line, length, "DRIVER=", 7)) uevent.driver.assign(line + 7, length - 7);
    if (starts_with(line, length, "PCI_SLOT_NAME=", 14)) uevent.pci.assign(line + 14, length - 14);
    if (starts_with(line, length, "PCI_ID=", 7)) uevent.pci_id.assign(line + 7, length - 7);
    at = end + 1;
  }
  return uevent;
}

// card0, card1, ... in their number's order; not their connectors ("card0-DP-1") nor render
// nodes. False when the directory cannot be read.
bool card_names(const std::string& drm_dir, std::vector<std::string>& names) {
  DIR* dir = opendir(drm_dir.c_str());
  if (!dir) return false;
  std::vector<std::pair<long, std::string>> cards;
  while (dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    if (std::strncmp(name, "card", 4) != 0 || !name[4] || std::strlen(name + 4) > 6) continue;
    if (std::strspn(name + 4, "0123456789") != std::strlen(name + 4)) continue;
    cards.emplace_back(std::atol(name + 4), name);
  }
  closedir(dir);
  std::sort(cards.begin(), cards.end());
  for (auto& card : cards) names.push_back(std::move(card.second));
  return true;
}

// Appends the cards' GPUs; false when sysfs has no drm class to read.
bool read_cards(const SnapshotPaths& paths, std::vector<GpuDevice>& devices, CardIndex& index,
                DrmScan& scan) {
  const std::string drm_dir = paths.sysfs + "/class/drm";
  std::vector<std::string> names;
  if (!card_names(drm_dir, names)) return false;
  const int drm = open(drm_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& card : names) {
    const Uevent uevent = read_uevent(drm, card);
    if (uevent.driver == "amdgpu" ||
        faccessat(drm, (card + "/device/gpu_busy_percent").c_str(), F_OK, 0) == 0)
      scan.amdgpu_present = true;
    if (uevent.driver.empty()) continue;
    const std::string device_dir = resolved(drm_dir, card + "/device");
    if (nvidia_driver(uevent.driver)) {
      if (!device_dir.empty()) index[device_dir] = kNvidiaCard;
      continue;
    }
    GpuDevice device;
    device.index = int(devices.size());
    device.driver = uevent.driver;
    device.pci = uevent.pci;
    device.name = read_text(drm, card + "/device/product_name");
    if (device.name.empty() && !uevent.pci_id.empty())
      device.name = pci_device_name(paths.pci_ids, uevent.pci_id);
    if (device.name.empty()) device.name = uevent.driver;
    if (uevent.driver == "amdgpu") {
      device.memory_total_bytes = read_number(drm, card + "/device/mem_info_vram_total");
      device.memory_used_bytes = read_number(drm, card + "/device/mem_info_vram_used");
    }
    read_card_activity(drm_dir + "/" + card + "/device", device);
    if (!device_dir.empty()) index.emplace(device_dir, device.index);
    devices.push_back(device);
  }
  if (drm >= 0) close(drm);
  return true;
}

// [SECTION] The fd walk

// One DRM client seen in the walk, with every process that holds it and the node it was seen
// through first ("renderD128").
struct Client {
  DrmFdinfo info;
  std::string node;
  std::vector<int32_t> holders;
};

struct Walk {
  std::vector<Client> clients;
  int unreadable = 0;
};

// Whether the process is a kernel thread (PF_KTHREAD in the flags of <pid>/stat, which anyone
// may read): its fd directory is closed to other users too, but it holds no files.
bool kernel_thread(int proc, const char* pid_name) {
  const std::string text = read_text(proc, std::string(pid_name) + "/stat");
  const char* after_name = std::strrchr(text.c_str(), ')');  // a name may hold ") "
  unsigned long flags = 0;
  if (!after_name || std::sscanf(after_name + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1)
    return false;
  return (flags & 0x00200000ul) != 0;
}

// The DRM fds of one process, added to the walk's clients. `by_key` finds a client seen before
// by its node's device, NUL and its id.
class FdWalker {
 public:
  FdWalker(int proc, Walk& walk) : proc_(proc), walk_(walk), text_(16384) {}

  void process(const char* pid_name, int32_t pid) {
    std::snprintf(path_, sizeof path_, "%s/fd", pid_name);
    const int fd_dir = openat(proc_, path_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) {
      // Gone since the listing: nothing to say. Not ours to read: counted.
      if ((errno == EACCES || errno == EPERM) && !kernel_thread(proc_, pid_name))
        ++walk_.unreadable;
      return;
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
        if (!file(fd_dir, pid_name, pid, f->d_name) && !counted) {
          ++walk_.unreadable;
          counted = true;
        }
      }
    }
    close(fd_dir);
  }

 private:
  // False when the fd's fdinfo is not ours to read.
  bool file(int fd_dir, const char* pid_name, int32_t pid, const char* fd_name) {
    static const char kDri[] = "/dev/dri/";
    char target[64];
    const ssize_t n = readlinkat(fd_dir, fd_name, target, sizeof target - 1);
    if (n < ssize_t(sizeof kDri - 1) || std::memcmp(target, kDri, sizeof kDri - 1) != 0)
      return true;
    target[n] = '\0';
    std::snprintf(path_, sizeof path_, "%s/fdinfo/%s", pid_name, fd_name);
    bool cut = false;
    ssize_t length = read_file_at(proc_, path_, text_, kMaxFdinfoBytes, cut);
    if (length < 0) return errno != EACCES && errno != EPERM;  // else closed since the link
    if (cut) length = ssize_t(whole_lines_length(text_.data(), size_t(length)));
    Client client;
    if (!parse_drm_fdinfo(text_.data(), size_t(length), client.info)) return true;
    if (nvidia_driver(client.info.driver)) return true;
    client.node = target + sizeof kDri - 1;
    // Without an id, an fd is a client of its own. With one, the id is unique per device.
    std::string key = client.info.pdev.empty() ? "driver:" + client.info.driver : client.info.pdev;
    key += '\0';
    key += client.info.client_id ? std::to_string(*client.info.client_id)
                                 : "fd" + std::string(pid_name) + "/" + fd_name;
    auto found = by_key_.find(key);
    if (found == by_key_.end()) {
      client.holders.push_back(pid);
      by_key_.emplace(std::move(key), walk_.clients.size());
      walk_.clients.push_back(std::move(client));
    } else {
      std::vector<int32_t>& holders = walk_.clients[found->second].holders;
      if (std::find(holders.begin(), holders.end(), pid) == holders.end()) holders.push_back(pid);
    }
    return true;
  }

  int proc_;
  Walk& walk_;
  std::vector<char> text_;
  char path_[2 * 256 + 16];  // a pid and an fd name
  std::unordered_map<std::string, size_t> by_key_;
};

// False with a sentence when the proc tree cannot be listed.
bool walk_fds(const std::string& procfs, Walk& walk, std::string& error) {
  const int proc = open(procfs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = proc >= 0 ? opendir(procfs.c_str()) : nullptr;
  if (!listing) {
    error = "cannot read the processes in " + procfs + ": " + std::strerror(errno);
    if (proc >= 0) close(proc);
    return false;
  }
  FdWalker walker(proc, walk);
  while (dirent* e = readdir(listing)) {
    const int32_t pid = parse_pid_name(e->d_name);
    if (pid > 0) walker.process(e->d_name, pid);
  }
  closedir(listing);
  close(proc);
  return true;
}

// [SECTION] Each client's card

// The device a client's node opens, by the node's device directory in sysfs; else its card by
// PCI address; else a GPU that only the clients tell of, one per PCI address or driver. -1 for
// an NVIDIA card's client.
class ClientDevices {
 public:
  ClientDevices(const SnapshotPaths& paths, const CardIndex& cards, size_t first_device,
                std::vector<GpuDevice>& devices)
      : drm_dir_(paths.sysfs + "/class/drm"),
        cards_(cards),
        first_(first_device),
        devices_(devices) {}

  int of(const Client& client) {
    auto node = by_node_.find(client.node);
    if (node == by_node_.end()) {
      int index = -3;  // the node tells nothing
      if (client.node.find('/') == std::string::npos) {
        auto card = cards_.find(resolved(drm_dir_, client.node + "/device"));
        if (card != cards_.end()) index = card->second;
      }
      node = by_node_.emplace(client.node, index).first;
    }
    if (node->second == kNvidiaCard) return -1;
    if (node->second >= 0) return node->second;
    return without_node(client.info);
  }

 private:
  int without_node(const DrmFdinfo& info) {
    const std::string key = info.pdev.empty() ? "driver:" + info.driver : info.pdev;
    if (auto known = by_key_.find(key); known != by_key_.end()) return known->second;
    int index = -1;
    for (size_t d = first_; d < devices_.size() && !info.pdev.empty(); ++d)
      if (devices_[d].pci == info.pdev) index = int(d);
    if (index < 0) {
      GpuDevice device;
      device.index = index = int(devices_.size());
      device.name = info.driver;
      device.driver = info.driver;
      device.pci = info.pdev;
      devices_.push_back(device);
    }
    by_key_.emplace(key, index);
    return index;
  }

  std::string drm_dir_;
  const CardIndex& cards_;
  size_t first_;
  std::vector<GpuDevice>& devices_;
  std::unordered_map<std::string, int> by_node_;
  std::unordered_map<std::string, int> by_key_;
};

// [SECTION] The sums per process and card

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

struct Held {
  uint64_t bytes = 0;
  std::optional<uint64_t> system_bytes;
  std::vector<EngineCounters> engines;
};

// One row per process and GPU. A client without a figure says nothing of memory, and one with
// nothing allocated holds none. On a GPU with memory of its own, that memory is the figure and
// the system memory the second one; on one without, everything is the figure.
void sum_per_process(const std::vector<Client>& clients, const std::vector<int>& client_device,
                     const std::string& procfs, std::vector<VramUser>& rows) {
  std::map<int, bool> own_memory;  // device index: some client reports the GPU's own memory
  for (size_t c = 0; c < clients.size(); ++c)
    if (client_device[c] >= 0 && clients[c].info.has_device_memory())
      own_memory[client_device[c]] = true;
  std::map<std::pair<int32_t, int>, Held> held;
  for (size_t c = 0; c < clients.size(); ++c) {
    const DrmFdinfo& info = clients[c].info;
    const int gpu = client_device[c];
    if (gpu < 0 || !info.reports_memory()) continue;
    const bool own = own_memory[gpu];
    const uint64_t bytes = own ? info.device_bytes() : info.all_bytes();
    const uint64_t system = own ? info.system_bytes() : 0;
    if (bytes == 0 && system == 0) continue;
    Held& sum = held[{counting_holder(clients[c].holders, procfs), gpu}];
    sum.bytes = saturating_add(sum.bytes, bytes);
    if (own && info.has_system_memory())
      sum.system_bytes = saturating_add(sum.system_bytes.value_or(0), system);
    add_engine_counters(sum.engines, info.engines);
  }
  for (const auto& [key, sum] : held) {
    VramUser row{};
    row.pid = key.first;
    row.gpu = key.second;
    row.kind = ProcessKind::drm;
    set_memory(row, sum.bytes);
    row.system_mem_bytes = sum.system_bytes;
    row.engine_counters = sum.engines;
    row.gpu_activity_source = !sum.engines.empty();
    rows.push_back(row);
  }
}

}  // namespace

DrmScan scan_drm(const SnapshotPaths& paths, std::vector<GpuDevice>& devices,
                 std::vector<VramUser>& rows) {
  DrmScan scan;
  const size_t first_device = devices.size();

  // The cards first, so that the GPUs keep sysfs's order whatever the processes do.
  CardIndex cards;
  const bool sysfs_known = read_cards(paths, devices, cards, scan);
  scan.devices_present = devices.size() > first_device;
  // No card of a driver that DRM tells of: nothing to look for. Without a readable
  // sysfs nothing is known, so the processes are looked at.
  if (sysfs_known && !scan.devices_present) return scan;

  Walk walk;
  if (!walk_fds(paths.procfs, walk, scan.error)) return scan;
  scan.scanned = true;

  ClientDevices finder(paths, cards, first_device, devices);
  std::vector<int> client_device(walk.clients.size(), -1);
  std::map<int, std::string> silent;  // device index: the driver of its clients, none reporting
  std::map<int, bool> reporting;
  for (size_t c = 0; c < walk.clients.size(); ++c) {
    const DrmFdinfo& info = walk.clients[c].info;
    const int gpu = client_device[c] = finder.of(walk.clients[c]);
    if (gpu < 0) continue;
    if (info.reports_memory()) {
      reporting[gpu] = true;
      if (info.driver == "amdgpu") scan.amdgpu_reports = true;
    } else {
      silent.emplace(gpu, info.driver);
    }
  }
  for (const auto& [gpu, driver] : silent) {
    if (reporting[gpu]) continue;
    scan.unexposed_driver = driver;
    break;
  }
  scan.devices_present = devices.size() > first_device;
  if (scan.devices_present) scan.unreadable_processes = walk.unreadable;

  sum_per_process(walk.clients, client_device, paths.procfs, rows);
  return scan;
}
