// The scan of every process's DRM fds under the proc root, and the cards under the sys root, in
// four stages: the cards, each client's card, the walk over the processes' fds, the sums per
// process and card.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <unordered_map>

#include "model.h"
#include "sources/drm.h"
#include "sources/pci_ids.h"
#include "sources/process_info.h"
#include "sources/tree_file.h"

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
  const int fd = open_tree_file(dir, path);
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

// Appends the cards' GPUs, and the DRM minors of those that are not NVIDIA's (cardN is minor N);
// none when sysfs has no drm class to read.
void read_cards(const SnapshotPaths& paths, std::vector<GpuDevice>& devices, CardIndex& index,
                std::vector<int>& minors, DrmScan& scan) {
  const std::string drm_dir = paths.sysfs + "/class/drm";
  std::vector<std::string> names;
  if (!card_names(drm_dir, names)) return;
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
    minors.push_back(std::atoi(card.c_str() + 4));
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
}

// [SECTION] Each client's card

// The device a client's node opens, by the node's device directory in sysfs; else its card by
// PCI address; else a GPU that only the clients tell of, one per PCI address or driver. -1 for
// an NVIDIA card's client. Both look-ups are kept per node and per address: a machine has a few
// of each, however many clients it has.
class ClientDevices {
 public:
  ClientDevices(const SnapshotPaths& paths, const CardIndex& cards, size_t first_device,
                std::vector<GpuDevice>& devices)
      : drm_dir_(paths.sysfs + "/class/drm"),
        cards_(cards),
        first_(first_device),
        devices_(devices) {}

  int of(const char* node_name, const DrmFdinfo& info) {
    auto node = by_node_.find(node_name);
    if (node == by_node_.end()) {
      int index = -3;  // the node tells nothing
      if (!std::strchr(node_name, '/')) {
        auto card = cards_.find(resolved(drm_dir_, std::string(node_name) + "/device"));
        if (card != cards_.end()) index = card->second;
      }
      node = by_node_.emplace(node_name, index).first;
    }
    if (node->second == kNvidiaCard) return -1;
    if (node->second >= 0) return node->second;
    return without_node(info);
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

// [SECTION] The fd walk

// One DRM client as the walk keeps it: its GPU, the process first seen holding it and the
// figures its fdinfo gave (its engines' counters among them), without the fdinfo's strings, so
// that a node with tens of thousands of clients keeps some dozens of bytes for each.
struct Client {
  uint64_t device_bytes = 0;  // over the GPU's own memory regions
  uint64_t system_bytes = 0;  // over the other regions
  uint64_t all_bytes = 0;     // over every region
  int32_t device = -1;
  int32_t holder = 0;
  bool reports = false;  // some region gives a figure
  bool has_device_memory = false;
  bool has_system_memory = false;
  bool tells_engines = false;           // the driver prints engine keys
  std::vector<EngineCounters> engines;  // their counters, where the scan keeps them
};

struct Walk {
  std::vector<Client> clients;
  // Further holders of a client held by more than one process: (client index, pid). A service
  // manager's copies of a session's fds are the usual case, so this stays short.
  std::vector<std::pair<uint32_t, int32_t>> shared;
  // Per device: the driver of its first client that tells no memory, and whether one tells.
  std::map<int, std::string> silent;
  std::map<int, bool> reporting;
  bool amdgpu_reports = false;
  int unreadable = 0;
  std::vector<int32_t> dri_holders;  // the processes with a file under /dev/dri/, in walk order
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

// A client's identity: its device and drm-client-id, which the kernel keeps unique per device.
struct ClientKey {
  int32_t device;
  uint64_t id;
  bool operator==(const ClientKey& other) const { return device == other.device && id == other.id; }
};

struct ClientKeyHash {
  size_t operator()(const ClientKey& key) const {
    return std::hash<uint64_t>()(key.id * 0x9e3779b97f4a7c15ull ^ uint64_t(key.device));
  }
};

// The DRM fds of one process, added to the walk's clients.
class FdWalker {
 public:
  FdWalker(int proc, Walk& walk, ClientDevices& devices, bool keep_engines)
      : proc_(proc), walk_(walk), devices_(devices), keep_engines_(keep_engines), text_(16384) {}

  // False when the process's files are not ours to read (counted in the walk).
  bool process(const char* pid_name, int32_t pid) {
    std::snprintf(path_, sizeof path_, "%s/fd", pid_name);
    const int fd_dir = openat(proc_, path_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) {
      // Gone since the listing: nothing to say. Not ours to read: counted.
      if ((errno == EACCES || errno == EPERM) && !kernel_thread(proc_, pid_name)) {
        ++walk_.unreadable;
        return false;
      }
      return true;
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
    return !counted;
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
    if (walk_.dri_holders.empty() || walk_.dri_holders.back() != pid)
      walk_.dri_holders.push_back(pid);
    std::snprintf(path_, sizeof path_, "%s/fdinfo/%s", pid_name, fd_name);
    bool cut = false;
    ssize_t length = read_file_at(proc_, path_, text_, kMaxFdinfoBytes, cut);
    if (length < 0) return errno != EACCES && errno != EPERM;  // else closed since the link
    if (cut) length = ssize_t(whole_lines_length(text_.data(), size_t(length)));
    if (!parse_drm_fdinfo(text_.data(), size_t(length), info_)) return true;
    if (nvidia_driver(info_.driver)) return true;
    const int device = devices_.of(target + sizeof kDri - 1, info_);
    if (device < 0) return true;
    // Without an id, an fd is a client of its own.
    if (info_.client_id) {
      const auto seen =
          by_key_.emplace(ClientKey{device, *info_.client_id}, uint32_t(walk_.clients.size()));
      if (!seen.second) {
        const uint32_t known = seen.first->second;
        if (walk_.clients[known].holder != pid) walk_.shared.emplace_back(known, pid);
        return true;
      }
    }
    add_client(device, pid);
    return true;
  }

  void add_client(int device, int32_t pid) {
    Client client;
    client.device = device;
    client.holder = pid;
    client.reports = info_.reports_memory();
    client.has_device_memory = info_.has_device_memory();
    client.has_system_memory = info_.has_system_memory();
    client.device_bytes = info_.device_bytes();
    client.system_bytes = info_.system_bytes();
    client.all_bytes = info_.all_bytes();
    client.tells_engines = !info_.engines.empty();
    if (keep_engines_) client.engines = std::move(info_.engines);
    walk_.clients.push_back(std::move(client));
    if (client.reports) {
      walk_.reporting[device] = true;
      if (info_.driver == "amdgpu") walk_.amdgpu_reports = true;
    } else if (walk_.silent.find(device) == walk_.silent.end()) {
      walk_.silent.emplace(device, info_.driver);
    }
  }

  int proc_;
  Walk& walk_;
  ClientDevices& devices_;
  bool keep_engines_;
  std::vector<char> text_;
  DrmFdinfo info_;           // the fd's fdinfo, kept only until its client is recorded
  char path_[2 * 256 + 16];  // a pid and an fd name
  std::unordered_map<ClientKey, uint32_t, ClientKeyHash> by_key_;
};

// The processes of the proc tree as (pid, inode of its directory), sorted: a pid that a new
// process took has another inode. False with a sentence when the tree cannot be listed.
bool list_processes(int proc, const std::string& procfs,
                    std::vector<std::pair<int32_t, uint64_t>>& listed, std::string& error) {
  const int dir = openat(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    error = "cannot read the processes in " + procfs + ": " + std::strerror(errno);
    return false;
  }
  listed.clear();
  alignas(8) char entries[32768];
  for (ssize_t got; (got = getdents64(dir, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(entries + at);
      at += e->d_reclen;
      const int32_t pid = parse_pid_name(e->d_name);
      if (pid > 0) listed.emplace_back(pid, uint64_t(e->d_ino));
    }
  }
  close(dir);
  std::sort(listed.begin(), listed.end());
  return true;
}

// The pids the kernel's client lists of the cards name, sorted; false when a card's list cannot
// be read (debugfs not mounted, not root), so that the listing has to tell instead.
bool client_list_pids(const std::string& debugfs, const std::vector<int>& minors,
                      std::vector<int32_t>& pids) {
  if (minors.empty()) return false;
  std::vector<char> buffer(16384);
  for (int minor : minors) {
    const std::string path = debugfs + "/dri/" + std::to_string(minor) + "/clients";
    bool cut = false;
    const ssize_t n = read_file_at(AT_FDCWD, path.c_str(), buffer, 4 << 20, cut);
    if (n < 0 || cut || !parse_drm_clients(std::string(buffer.data(), size_t(n)), pids))
      return false;
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return true;
}

bool contains(const std::vector<int32_t>& sorted, int32_t pid) {
  return std::binary_search(sorted.begin(), sorted.end(), pid);
}

// Walks the processes' fds into `walk`: every process, or with a watch that has walked them all
// lately only those that may have changed since; the watch then knows this snapshot's holders.
// False with a sentence when the proc tree cannot be listed.
bool walk_fds(const SnapshotPaths& paths, const std::vector<int>& minors, ClientDevices& devices,
              bool keep_engines, DrmWatch* watch, double now, Walk& walk, DrmScan& scan) {
  const std::string& procfs = paths.procfs;
  const int proc = open(procfs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) {
    scan.error = "cannot read the processes in " + procfs + ": " + std::strerror(errno);
    return false;
  }
  FdWalker walker(proc, walk, devices, keep_engines);
  char name[16];
  auto visit = [&](int32_t pid) {
    std::snprintf(name, sizeof name, "%d", pid);
    ++scan.processes_read;
    return walker.process(name, pid);
  };
  const bool full = !watch || watch->full_walk_at < 0 ||
                    now - watch->full_walk_at >= DrmWatch::kFullWalkSeconds ||
                    now < watch->full_walk_at;
  std::vector<std::pair<int32_t, uint64_t>> listed;
  std::vector<int32_t> unreadable;
  std::vector<int32_t> named;  // by the kernel's client lists
  const std::string debugfs = paths.debugfs.empty() ? paths.sysfs + "/kernel/debug" : paths.debugfs;
  bool ok = true;
  if (full) {
    ok = list_processes(proc, procfs, listed, scan.error);
    for (const auto& [pid, inode] : listed)
      if (!visit(pid)) unreadable.push_back(pid);
    scan.full_walk = ok;
  } else if (client_list_pids(debugfs, minors, named)) {
    // Every process that opened a client is named: those and the last holders (a client handed
    // on or inherited is held by a process the list does not name) are all there is to read.
    std::vector<int32_t> pids;
    std::set_union(named.begin(), named.end(), watch->holders.begin(), watch->holders.end(),
                   std::back_inserter(pids));
    for (int32_t pid : pids) visit(pid);
    unreadable = watch->unreadable;
    walk.unreadable = int(unreadable.size());
  } else {
    // The last holders, and the processes that are new since the last listing (a pid taken by
    // a new process has a new inode); the rest held no client and are not read again until the
    // next full walk.
    ok = list_processes(proc, procfs, listed, scan.error);
    const auto& before = watch->listed;
    walk.unreadable = 0;
    for (const auto& entry : listed) {
      const int32_t pid = entry.first;
      const bool known =
          watch->listed_valid && std::binary_search(before.begin(), before.end(), entry);
      if (!known || contains(watch->holders, pid)) {
        if (!visit(pid)) unreadable.push_back(pid);
      } else if (contains(watch->unreadable, pid)) {
        unreadable.push_back(pid);
      }
    }
    std::sort(unreadable.begin(), unreadable.end());
    walk.unreadable = int(unreadable.size());
  }
  close(proc);
  if (!ok) return false;
  if (watch) {
    if (full) watch->full_walk_at = now;
    if (!listed.empty() || full) {
      watch->listed = std::move(listed);
      watch->listed_valid = true;
    }
    watch->unreadable = std::move(unreadable);
    // Every process with a device node open, a client or not (a card node without memory keys
    // is read again as cheaply as a render node with them).
    std::vector<int32_t>& holders = watch->holders;
    holders = std::move(walk.dri_holders);
    std::sort(holders.begin(), holders.end());
    holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
  }
  return true;
}

// [SECTION] The sums per process and card

// Where one client counts when several processes hold it: a service manager keeps copies of
// a session's device fds, so the holder that is neither pid 1 nor systemd-something has it,
// else the lowest pid.
int32_t counting_holder(std::vector<int32_t> holders, const std::string& procfs) {
  std::sort(holders.begin(), holders.end());
  holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
  if (holders.size() == 1) return holders[0];
  for (int32_t pid : holders) {
    if (pid == 1) continue;
    if (read_process_name(pid, procfs).compare(0, 7, "systemd") != 0) return pid;
  }
  return holders[0];
}

// The holder each shared client counts at.
void settle_shared_holders(Walk& walk, const std::string& procfs) {
  std::sort(walk.shared.begin(), walk.shared.end());
  for (size_t at = 0; at < walk.shared.size();) {
    const uint32_t c = walk.shared[at].first;
    std::vector<int32_t> holders{walk.clients[c].holder};
    for (; at < walk.shared.size() && walk.shared[at].first == c; ++at)
      holders.push_back(walk.shared[at].second);
    walk.clients[c].holder = counting_holder(std::move(holders), procfs);
  }
}

// One process's memory on one GPU.
struct Held {
  int32_t pid;
  int32_t device;
  uint64_t bytes;
  uint64_t system_bytes;
  bool has_system;
  bool tells_engines;
  std::vector<EngineCounters> engines;
};

// One row per process and GPU, in that order. A client without a figure says nothing of
// memory, and one with nothing allocated holds none. On a GPU with memory of its own, that
// memory is the figure and the system memory the second one; on one without, everything is the
// figure.
void sum_per_process(Walk& walk, std::vector<VramUser>& rows) {
  std::vector<bool> own_memory;  // by device: some client reports the GPU's own memory
  for (const Client& c : walk.clients) {
    if (size_t(c.device) >= own_memory.size()) own_memory.resize(size_t(c.device) + 1);
    if (c.has_device_memory) own_memory[size_t(c.device)] = true;
  }
  std::vector<Held> held;
  held.reserve(walk.clients.size());
  for (Client& c : walk.clients) {
    if (!c.reports) continue;
    const bool own = own_memory[size_t(c.device)];
    const uint64_t bytes = own ? c.device_bytes : c.all_bytes;
    const uint64_t system = own ? c.system_bytes : 0;
    if (bytes == 0 && system == 0) continue;
    held.push_back({c.holder, c.device, bytes, system, own && c.has_system_memory, c.tells_engines,
                    std::move(c.engines)});
  }
  // The walk's state grew in many steps in the heap and is free now: given back before the
  // rows are made, so that the peak is the rows and not the rows beside the walk's leavings.
  std::vector<Client>().swap(walk.clients);
  malloc_trim(0);
  // Stable: a process's clients keep the walk's order, in which their engines are listed.
  std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.device < b.device;
  });
  size_t distinct = 0;
  for (size_t i = 0; i < held.size(); ++i)
    if (i == 0 || held[i].pid != held[i - 1].pid || held[i].device != held[i - 1].device)
      ++distinct;
  rows.reserve(rows.size() + distinct);
  for (size_t i = 0; i < held.size();) {
    VramUser row{};
    row.pid = held[i].pid;
    row.gpu = held[i].device;
    row.kind = ProcessKind::drm;
    uint64_t bytes = 0, system = 0;
    bool has_system = false;
    for (; i < held.size() && held[i].pid == row.pid && held[i].device == row.gpu; ++i) {
      bytes = saturating_add(bytes, held[i].bytes);
      row.gpu_activity_source = row.gpu_activity_source || held[i].tells_engines;
      if (row.engine_counters.empty())
        row.engine_counters = std::move(held[i].engines);  // a process's only client, mostly
      else
        add_engine_counters(row.engine_counters, held[i].engines);
      if (!held[i].has_system) continue;
      system = saturating_add(system, held[i].system_bytes);
      has_system = true;
    }
    set_memory(row, bytes);
    if (has_system) row.system_mem_bytes = system;
    rows.push_back(std::move(row));
  }
}

}  // namespace

bool parse_drm_clients(const std::string& text, std::vector<int32_t>& pids) {
  // "%20s %5s %3s master a %5s %10s" and then one line per client: the command in its 20
  // columns (a name may hold blanks), then the tgid.
  const size_t header_end = text.find('\n');
  if (header_end == std::string::npos || text.find("command", 0) >= header_end) return false;
  for (size_t at = header_end + 1; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end - at > 21) {
      const char* tgid = text.c_str() + at + 21;
      char* after = nullptr;
      const long pid = std::strtol(tgid, &after, 10);
      if (after != tgid && pid > 0 && pid <= kMaxPid) pids.push_back(int32_t(pid));
    }
    at = end + 1;
  }
  return true;
}

DrmScan scan_drm(const SnapshotPaths& paths, std::vector<GpuDevice>& devices,
                 std::vector<VramUser>& rows, bool engine_counters, DrmWatch* watch, double now) {
  DrmScan scan;
  const size_t first_device = devices.size();

  // The cards first, so that the GPUs keep sysfs's order whatever the processes do.
  CardIndex cards;
  std::vector<int> minors;
  read_cards(paths, devices, cards, minors, scan);
  scan.devices_present = devices.size() > first_device;
  // No card of a driver that DRM tells of (or no drm class at all): no client to look for, so
  // the processes' files are not walked. That walk is most of a busy node's snapshot.
  if (!scan.devices_present) return scan;

  ClientDevices finder(paths, cards, first_device, devices);
  Walk walk;
  if (!walk_fds(paths, minors, finder, engine_counters, watch, now, walk, scan)) return scan;
  scan.scanned = true;
  scan.amdgpu_reports = walk.amdgpu_reports;
  for (const auto& [gpu, driver] : walk.silent) {
    if (walk.reporting.count(gpu)) continue;
    scan.unexposed_driver = driver;
    break;
  }
  scan.devices_present = devices.size() > first_device;
  if (scan.devices_present) scan.unreadable_processes = walk.unreadable;

  settle_shared_holders(walk, paths.procfs);
  sum_per_process(walk, rows);
  return scan;
}
