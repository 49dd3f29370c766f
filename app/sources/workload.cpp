#include "sources/workload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <istream>
#include <iterator>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "sources/process_info.h"

namespace {

// Calls `f` with each entry's name of a directory ("." and ".." left out).
void for_each_entry(const std::string& dir, const std::function<void(const char*)>& f) {
  DIR* listing = opendir(dir.c_str());
  if (!listing) return;
  while (dirent* e = readdir(listing)) {
    if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
    f(e->d_name);
  }
  closedir(listing);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A Kubernetes object's name: lowercase letters, digits, '-' and '.', beginning and ending
// with a letter or digit, at most 253 bytes. Underscores never occur, so they part the log
// tree's names unambiguously.
bool kube_name(const std::string& s) {
  if (s.empty() || s.size() > 253 || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s)
    if (!alnum(c) && c != '-' && c != '.') return false;
  return true;
}

// A Docker or Podman container's name: [a-zA-Z0-9][a-zA-Z0-9_.-]+, as both runtimes require.
bool runtime_name(const std::string& s) {
  if (s.size() < 2 || s.size() > 255) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && (i == 0 || (c != '_' && c != '.' && c != '-'))) return false;
  }
  return true;
}

std::vector<std::string> split(const std::string& s, char at) {
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == at)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

// The first 12 hex digits of an id, as the runtimes' own tools show one.
std::string short_id(const std::string& id) {
  std::string digits;
  for (char c : id) {
    if (c == '-') continue;
    digits += c;
    if (digits.size() == 12) break;
  }
  return digits;
}

// A regular file of at most `limit` bytes as a stream, read through a small buffer of its own:
// opened so that no open can hang (a FIFO), and nothing else (a device, a directory, a larger
// file) is read. A file that grows past the limit meanwhile is cut there, which no JSON survives.
class BoundedFile : public std::streambuf {
 public:
  BoundedFile(const std::string& path, size_t limit) : left_(limit) {
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return;
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > limit) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~BoundedFile() override {
    if (fd_ >= 0) close(fd_);
  }
  BoundedFile(const BoundedFile&) = delete;
  BoundedFile& operator=(const BoundedFile&) = delete;
  bool is_open() const { return fd_ >= 0; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (fd_ < 0 || left_ == 0) return traits_type::eof();
    ssize_t n;
    do n = read(fd_, buffer_, std::min(sizeof buffer_, left_));
    while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    left_ -= size_t(n);
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_ = -1;
  size_t left_;
  char buffer_[16384];
};

// The runtimes' files nest a few levels; anything deeper is no file of theirs.
constexpr int kJsonDepthMax = 64;

// A JSON document's events, of which a reader keeps the few strings it wants: no value is built,
// so a large file costs a buffer and its longest string.
class JsonReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Whether the whole file was one JSON document, read to its end.
  bool read(const std::string& path, size_t limit) {
    BoundedFile file(path, limit);
    if (!file.is_open()) return false;
    std::istream in(&file);
    return nlohmann::json::sax_parse(in, this);
  }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close_level(); }
  bool end_array() override { return close_level(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 protected:
  virtual void opened() {}
  virtual void closing() {}
  int depth() const { return depth_; }
  bool in_object() const { return object_.size() > 0 && object_.back(); }
  // The key of the innermost object's member being read (of an array's parent, for its items).
  const std::string& key() const { return key_; }

 private:
  bool open(bool object) {
    if (++depth_ > kJsonDepthMax) return false;
    object_.push_back(object);
    opened();
    return true;
  }
  bool close_level() {
    closing();
    --depth_;
    object_.pop_back();
    return true;
  }
  int depth_ = 0;
  std::vector<bool> object_;
  std::string key_;
};

// Docker's config.v2.json: the container's "Name" at the top.
class DockerConfig : public JsonReader {
 public:
  bool string(string_t& value) override {
    if (depth() == 1 && in_object() && key() == "Name") name = value;
    return true;
  }
  std::string name;
};

// Podman's containers.json: an array of {"id": ..., "names": [...]}, each id with its first name.
class PodmanContainers : public JsonReader {
 public:
  bool string(string_t& value) override {
    if (depth() == 2 && in_object() && key() == "id") id_ = value;
    if (depth() == 3 && !in_object() && names_ && !first_name_) first_name_ = value;
    return true;
  }
  std::unordered_map<std::string, std::string> names;

 protected:
  void opened() override {
    if (depth() == 2) {
      id_.clear();
      first_name_.reset();
    }
    names_ = depth() == 3 && !in_object() && key() == "names";
  }
  void closing() override {
    if (depth() == 3) names_ = false;
    if (depth() != 2 || !in_object() || !first_name_) return;
    if (is_container_id(id_) && runtime_name(*first_name_) &&
        names.size() < kContainerListEntriesMax)
      names.emplace(id_, *first_name_);
  }

 private:
  std::string id_;
  std::optional<std::string> first_name_;
  bool names_ = false;
};

}  // namespace

std::string read_cgroup_text(int32_t pid, const std::string& procfs) {
  return read_cgroup_text(pid, ProcessReader(procfs));
}

std::string read_cgroup_text(int32_t pid, const ProcessReader& processes) {
  // The proc file's size says 0: read up to the limit, and keep whole lines only.
  char text[kCgroupTextMax + 1];
  const long got = processes.read(pid, "cgroup", text, sizeof text);
  size_t used = got > 0 ? size_t(got) : 0;
  if (used > kCgroupTextMax) {
    const std::string_view kept(text, kCgroupTextMax);
    const size_t last = kept.rfind('\n');
    used = last == std::string_view::npos ? 0 : last + 1;
  }
  return std::string(text, used);
}

WorkloadNames::WorkloadNames(std::string rootfs) : root_(std::move(rootfs)) {
  if (root_.empty()) root_ = "/";
  if (root_.back() != '/') root_ += '/';
}

// var/log/pods/<namespace>_<pod>_<uid>: every pod the kubelet keeps logs of. Those not asked for
// are forgotten at the snapshot's end.
void WorkloadNames::read_pod_logs() {
  ++lookups_;
  for_each_entry(root_ + "var/log/pods", [this](const char* entry) {
    const std::vector<std::string> parts = split(entry, '_');
    if (parts.size() != 3 || !kube_name(parts[0]) || !kube_name(parts[1]) || !is_pod_uid(parts[2]))
      return;
    Seen<Pod>& pod = pods_[parts[2]];
    if (pod.value.name.empty()) pod.value = Pod{parts[0], parts[1]};
  });
}

// var/log/containers/<pod>_<namespace>_<container>-<id>.log: every container's name.
void WorkloadNames::read_container_logs() {
  ++lookups_;
  for_each_entry(root_ + "var/log/containers", [this](const char* entry) {
    std::string name = entry;
    const size_t tail = 1 + 64 + 4;  // "-<id>.log"
    if (name.size() <= tail || name.compare(name.size() - 4, 4, ".log") != 0 ||
        name[name.size() - tail] != '-')
      return;
    const std::string id = name.substr(name.size() - tail + 1, 64);
    if (!is_container_id(id)) return;
    const std::vector<std::string> parts = split(name.substr(0, name.size() - tail), '_');
    if (parts.size() != 3 || !kube_name(parts[0]) || !kube_name(parts[1]) || !kube_name(parts[2]))
      return;
    Seen<KubeContainer>& known = kube_containers_[id];
    if (known.value.name.empty()) known.value = KubeContainer{parts[0], parts[1], parts[2]};
  });
}

const WorkloadNames::Pod* WorkloadNames::find_pod(const std::string& uid) {
  auto found = pods_.find(uid);
  if (found == pods_.end()) {
    read_pod_logs();
    found = pods_.try_emplace(uid).first;  // remembered when not found too
  }
  found->second.seen = generation_;
  return found->second.value.name.empty() ? nullptr : &found->second.value;
}

std::string WorkloadNames::kube_container_name(const std::string& id, const std::string& uid,
                                               const Pod* pod) {
  auto found = kube_containers_.find(id);
  if (found == kube_containers_.end()) {
    read_container_logs();
    found = kube_containers_.find(id);
    if (found == kube_containers_.end()) {
      KubeContainer none;
      // A pod whose log directory holds one container's: that is the one.
      if (pod) {
        std::vector<std::string> dirs;
        const std::string dir =
            root_ + "var/log/pods/" + pod->pod_namespace + "_" + pod->name + "_" + uid;
        for_each_entry(dir, [&](const char* entry) {
          if (kube_name(entry) && is_directory(dir + "/" + entry)) dirs.push_back(entry);
        });
        if (dirs.size() == 1) none = KubeContainer{pod->name, pod->pod_namespace, dirs[0]};
      }
      found = kube_containers_.emplace(id, Seen<KubeContainer>{none, 0}).first;
    }
  }
  found->second.seen = generation_;
  const KubeContainer& c = found->second.value;
  // A link of another pod (a file left from a pod of the same id) names nothing.
  if (pod && (c.pod != pod->name || c.pod_namespace != pod->pod_namespace)) return "";
  return c.name;
}

std::string WorkloadNames::docker_name(const std::string& id) {
  const std::string key = "docker/" + id;
  auto found = names_.find(key);
  if (found == names_.end()) {
    ++lookups_;
    DockerConfig config;
    std::string name;
    if (config.read(root_ + "var/lib/docker/containers/" + id + "/config.v2.json",
                    kContainerJsonMax)) {
      name = config.name;
      if (!name.empty() && name[0] == '/') name.erase(0, 1);
      if (!runtime_name(name)) name.clear();
    }
    found = names_.emplace(key, Seen<std::string>{name, 0}).first;
  }
  found->second.seen = generation_;
  return found->second.value;
}

// A user's home directory on the node: the account list's, else the one directory of home/ that
// the user owns. Empty when neither tells.
std::string WorkloadNames::home_of(long long user_uid) {
  std::string text;
  {
    BoundedFile file(root_ + "etc/passwd", kPasswdMax);
    if (file.is_open()) {
      std::istream in(&file);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (const std::string& line : split(text, '\n')) {
    const std::vector<std::string> fields = split(line, ':');
    if (fields.size() < 7 || fields[2] != std::to_string(user_uid)) continue;
    const std::string& home = fields[5];
    if (home.size() < 2 || home[0] != '/' || home.find("/..") != std::string::npos) return "";
    return root_ + home.substr(1);
  }
  std::vector<std::string> owned;
  for_each_entry(root_ + "home", [&](const char* entry) {
    struct stat st;
    const std::string dir = root_ + "home/" + entry;
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid_t(user_uid))
      owned.push_back(dir);
  });
  return owned.size() == 1 ? owned[0] : "";
}

// The Podman lists of a place's owner, under every storage driver:
// <storage>/<driver>-containers/containers.json. The system's are root's own
// (var/lib/containers/storage); a user's, those under the user's home.
std::vector<std::string> WorkloadNames::podman_lists(long long user_uid) {
  std::string store = root_ + "var/lib/containers/storage";
  if (user_uid >= 0) {
    const std::string home = home_of(user_uid);
    if (home.empty()) return {};
    store = home + "/.local/share/containers/storage";
  }
  std::vector<std::string> lists;
  for_each_entry(store, [&](const char* entry) {
    const std::string dir = entry;
    if (dir.size() > 11 && dir.compare(dir.size() - 11, 11, "-containers") == 0)
      lists.push_back(store + "/" + dir + "/containers.json");
  });
  return lists;
}

// Reads a list again when it changed since it was read (or was never read).
void WorkloadNames::refresh(const std::string& path, Seen<PodmanList>& list) {
  list.seen = generation_;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    list.value = PodmanList();
    return;
  }
  PodmanList& l = list.value;
  if (l.read && l.device == uint64_t(st.st_dev) && l.inode == uint64_t(st.st_ino) &&
      l.size == uint64_t(st.st_size) &&
      l.mtime_ns == int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec &&
      l.ctime_ns == int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec)
    return;
  ++lookups_;
  PodmanContainers containers;
  const bool ok = containers.read(path, kContainerListMax);
  // Told by the status before the read: a change meanwhile is read at the next lookup.
  l = PodmanList();
  l.read = true;  // a list that is no list stays unread until it changes too
  l.device = uint64_t(st.st_dev);
  l.inode = uint64_t(st.st_ino);
  l.size = uint64_t(st.st_size);
  l.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  l.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  if (ok) l.names = std::move(containers.names);
}

std::string WorkloadNames::podman_name(long long user_uid, const std::string& id) {
  // The owner's lists are kept, and not read again, while a process of the owner is seen.
  auto owner = podman_owners_.find(user_uid);
  if (owner == podman_owners_.end())
    owner =
        podman_owners_.emplace(user_uid, Seen<std::vector<std::string>>{podman_lists(user_uid), 0})
            .first;
  owner->second.seen = generation_;
  for (const std::string& path : owner->second.value) {
    const auto list = podman_lists_.find(path);
    if (list != podman_lists_.end()) list->second.seen = generation_;
  }
  const std::string key = "podman/" + std::to_string(user_uid) + "/" + id;
  auto found = names_.find(key);
  if (found != names_.end()) {
    found->second.seen = generation_;
    return found->second.value;
  }
  // An id not named yet is looked for again in each snapshot: its list may be written after the
  // container started. A list is read again only when it changed.
  for (const std::string& path : owner->second.value) {
    Seen<PodmanList>& list = podman_lists_[path];
    refresh(path, list);
    const auto named = list.value.names.find(id);
    if (named == list.value.names.end()) continue;
    names_.emplace(key, Seen<std::string>{named->second, generation_});
    return named->second;
  }
  return "";
}

Workload WorkloadNames::name(const CgroupPlace& place) {
  Workload w;
  w.unit = place.unit;
  w.container_runtime = place.runtime;
  w.container_id = place.container_id;
  if (!place.pod_uid.empty()) {
    const Pod* pod = find_pod(place.pod_uid);
    w.pod = pod ? pod->name : short_id(place.pod_uid);
    if (pod) w.pod_namespace = pod->pod_namespace;
    if (!place.container_id.empty())
      w.container = kube_container_name(place.container_id, place.pod_uid, pod);
  } else if (place.runtime == "docker" && place.user_uid < 0) {
    w.container = docker_name(place.container_id);  // a rootless Docker's are not the system's
  } else if (place.runtime == "podman") {
    w.container = podman_name(place.user_uid, place.container_id);
  } else if (place.runtime == "lxc") {
    w.container = place.container_id;  // an LXC container's id is its name
  }
  if (w.container.empty() && !place.container_id.empty())
    w.container = short_id(place.container_id);
  return w;
}

namespace {

template <class Map>
void forget_before(Map& map, uint64_t generation) {
  for (auto it = map.begin(); it != map.end();)
    it = it->second.seen < generation ? map.erase(it) : std::next(it);
}

}  // namespace

void WorkloadNames::forget_unseen() {
  forget_before(pods_, generation_);
  forget_before(kube_containers_, generation_);
  forget_before(names_, generation_);
  forget_before(podman_lists_, generation_);
  forget_before(podman_owners_, generation_);
  ++generation_;
}

size_t WorkloadNames::remembered() const {
  size_t entries = pods_.size() + kube_containers_.size() + names_.size() + podman_owners_.size();
  for (const auto& [path, list] : podman_lists_) entries += 1 + list.value.names.size();
  return entries;
}

Workload read_workload(int32_t pid, const std::string& procfs, WorkloadNames& names) {
  return read_workload(pid, ProcessReader(procfs), names);
}

Workload read_workload(int32_t pid, const ProcessReader& processes, WorkloadNames& names) {
  return names.name(parse_cgroup_file(read_cgroup_text(pid, processes)));
}
