#include "sources/workload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "sources/process_info.h"

namespace {

// At most `limit` bytes of a regular file; false for anything else (a FIFO, a device, a
// directory, a file larger than the limit), so no read can hang or fill the memory.
bool read_bounded(const std::string& path, size_t limit, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= limit;
  text.clear();
  if (ok) {
    text.resize(limit + 1);
    size_t used = 0;
    for (;;) {
      const ssize_t n = read(fd, &text[used], text.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      used += size_t(n);
      if (used == text.size()) break;
    }
    ok = ok && used <= limit;  // a file that grew past the limit since fstat
    text.resize(ok ? used : 0);
  }
  close(fd);
  return ok;
}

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

// Whether no array or object of a JSON text lies deeper than `limit`. The library's values
// nest on the stack, so a document of brackets alone could exhaust it.
bool nesting_within(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The runtimes' files nest a few levels; anything deeper is no file of theirs.
constexpr int kJsonDepthMax = 64;

// A JSON document with only the members named `keep` (at any depth): everything else is
// skipped while parsing, so a large config costs no memory. Null when it is not JSON.
nlohmann::json parse_members(const std::string& text, std::initializer_list<const char*> keep) {
  if (!nesting_within(text, kJsonDepthMax)) return nlohmann::json();
  auto wanted = [&keep](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event != nlohmann::json::parse_event_t::key) return true;
    if (!parsed.is_string()) return false;
    for (const char* k : keep)
      if (parsed.get_ref<const std::string&>() == k) return true;
    return false;
  };
  nlohmann::json document = nlohmann::json::parse(text, wanted, /*allow_exceptions=*/false);
  return document.is_discarded() ? nlohmann::json() : document;
}

std::string string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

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

// var/log/pods/<namespace>_<pod>_<uid>: every pod the kubelet keeps logs of.
void WorkloadNames::read_pod_logs() {
  ++lookups_;
  for_each_entry(root_ + "var/log/pods", [this](const char* entry) {
    const std::vector<std::string> parts = split(entry, '_');
    if (parts.size() != 3 || !kube_name(parts[0]) || !kube_name(parts[1]) || !is_pod_uid(parts[2]))
      return;
    Pod& pod = pods_[parts[2]];
    if (pod.name.empty()) pod = Pod{parts[0], parts[1]};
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
    KubeContainer& known = kube_containers_[id];
    if (known.name.empty()) known = KubeContainer{parts[0], parts[1], parts[2]};
  });
}

const WorkloadNames::Pod* WorkloadNames::find_pod(const std::string& uid) {
  auto found = pods_.find(uid);
  if (found == pods_.end()) {
    read_pod_logs();
    found = pods_.emplace(uid, Pod{}).first;  // remembered when not found too
  }
  return found->second.name.empty() ? nullptr : &found->second;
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
      found = kube_containers_.emplace(id, none).first;
    }
  }
  const KubeContainer& c = found->second;
  // A link of another pod (a file left from a pod of the same id) names nothing.
  if (pod && (c.pod != pod->name || c.pod_namespace != pod->pod_namespace)) return "";
  return c.name;
}

std::string WorkloadNames::docker_name(const std::string& id) {
  const std::string key = "docker/" + id;
  auto found = names_.find(key);
  if (found != names_.end()) return found->second;
  ++lookups_;
  std::string text, name;
  if (read_bounded(root_ + "var/lib/docker/containers/" + id + "/config.v2.json", kContainerJsonMax,
                   text)) {
    name = string_member(parse_members(text, {"Name"}), "Name");
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    if (!runtime_name(name)) name.clear();
  }
  names_.emplace(key, name);
  return name;
}

// Podman's lists of containers, root's and each user's (rootless), under every storage driver:
// <storage>/<driver>-containers/containers.json, an array of {"id", "names"}.
void WorkloadNames::read_podman_lists() {
  ++lookups_;
  std::vector<std::string> stores = {root_ + "var/lib/containers/storage",
                                     root_ + "root/.local/share/containers/storage"};
  for_each_entry(root_ + "home", [&](const char* user) {
    stores.push_back(root_ + "home/" + user + "/.local/share/containers/storage");
  });
  for (const std::string& store : stores) {
    for_each_entry(store, [&](const char* entry) {
      const std::string dir = entry;
      if (dir.size() <= 11 || dir.compare(dir.size() - 11, 11, "-containers") != 0) return;
      std::string text;
      if (!read_bounded(store + "/" + dir + "/containers.json", kContainerListMax, text)) return;
      const nlohmann::json list = parse_members(text, {"id", "names"});
      if (!list.is_array()) return;
      for (const nlohmann::json& container : list) {
        const std::string id = string_member(container, "id");
        if (!is_container_id(id)) continue;
        const auto names = container.find("names");
        std::string name;
        if (names != container.end() && names->is_array() && !names->empty() &&
            names->front().is_string())
          name = names->front().get<std::string>();
        if (!runtime_name(name)) continue;
        names_.emplace("podman/" + id, name);
      }
    });
  }
}

std::string WorkloadNames::podman_name(const std::string& id) {
  const std::string key = "podman/" + id;
  auto found = names_.find(key);
  if (found != names_.end()) return found->second;
  read_podman_lists();
  found = names_.emplace(key, "").first;  // the lists may have named it meanwhile
  return found->second;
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
  } else if (place.runtime == "docker") {
    w.container = docker_name(place.container_id);
  } else if (place.runtime == "podman") {
    w.container = podman_name(place.container_id);
  } else if (place.runtime == "lxc") {
    w.container = place.container_id;  // an LXC container's id is its name
  }
  if (w.container.empty() && !place.container_id.empty())
    w.container = short_id(place.container_id);
  return w;
}

Workload read_workload(int32_t pid, const std::string& procfs, WorkloadNames& names) {
  return read_workload(pid, ProcessReader(procfs), names);
}

Workload read_workload(int32_t pid, const ProcessReader& processes, WorkloadNames& names) {
  return names.name(parse_cgroup_file(read_cgroup_text(pid, processes)));
}
