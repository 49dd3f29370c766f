#include "sources/cgroup.h"

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A name that can stand in a table and a label: 1..limit bytes, no control characters.
bool plain_name(std::string_view text, size_t limit) {
  if (text.empty() || text.size() > limit) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// systemd's own limit on a unit's name.
constexpr size_t kUnitNameMax = 255;
// LXC's names are host names.
constexpr size_t kLxcNameMax = 253;

struct RuntimePrefix {
  std::string_view prefix;
  const char* runtime;
};

// The scopes (or cgroupfs directories) the runtimes make for a container: prefix, 64 hex digits,
// and ".scope" under systemd.
const RuntimePrefix kRuntimePrefixes[] = {
    {"docker-", "docker"}, {"cri-containerd-", "containerd"}, {"crio-", "cri-o"},
    {"libpod-", "podman"}, {"nerdctl-", "containerd"},
};

// A container's runtime and id from one component; false when the component is none.
bool container_component(std::string_view part, std::string_view parent, CgroupPlace& place) {
  std::string_view base = ends_with(part, ".scope") ? part.substr(0, part.size() - 6) : part;
  for (const RuntimePrefix& p : kRuntimePrefixes) {
    if (starts_with(base, p.prefix) && is_container_id(base.substr(p.prefix.size()))) {
      place.runtime = p.runtime;
      place.container_id = std::string(base.substr(p.prefix.size()));
      return true;
    }
  }
  if (starts_with(part, "lxc.payload.") && plain_name(part.substr(12), kLxcNameMax)) {
    place.runtime = "lxc";
    place.container_id = std::string(part.substr(12));
    return true;
  }
  if (parent == "lxc" && plain_name(part, kLxcNameMax) && !starts_with(part, "lxc.")) {
    place.runtime = "lxc";  // LXC before 4.0: /lxc/<name>
    place.container_id = std::string(part);
    return true;
  }
  // cgroupfs drivers: /docker/<id>, and Kubernetes' /kubepods/<qos>/pod<uid>/<id>, whose runtime
  // the path does not tell.
  if (is_container_id(part) && (parent == "docker" || !place.pod_uid.empty())) {
    if (parent == "docker") place.runtime = "docker";
    place.container_id = std::string(part);
    return true;
  }
  return false;
}

// A pod's uid from one component below a "kubepods" one: the systemd driver's
// "kubepods-<qos>-pod<uid with _ for ->.slice", or cgroupfs's "pod<uid>".
bool pod_component(std::string_view part, CgroupPlace& place) {
  std::string uid;
  if (starts_with(part, "kubepods-") && ends_with(part, ".slice")) {
    const std::string_view inner = part.substr(0, part.size() - 6);
    const size_t at = inner.rfind("-pod");
    if (at == std::string_view::npos) return false;
    uid = std::string(inner.substr(at + 4));
    for (char& c : uid)
      if (c == '_') c = '-';
  } else if (starts_with(part, "pod")) {
    uid = std::string(part.substr(3));
  } else {
    return false;
  }
  if (!is_pod_uid(uid)) return false;
  place.pod_uid = uid;
  return true;
}

// The uid of a user's own service manager, "user@1000.service": everything below it is that
// user's to make. -1 for any other part.
long long user_manager_uid(std::string_view part) {
  if (!starts_with(part, "user@") || !ends_with(part, ".service")) return -1;
  const std::string_view digits = part.substr(5, part.size() - 5 - 8);
  if (digits.empty() || digits.size() > 10) return -1;
  long long uid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    uid = uid * 10 + (c - '0');
  }
  return uid <= 0xffffffffLL ? uid : -1;
}

bool unit_component(std::string_view part) {
  return (ends_with(part, ".service") || ends_with(part, ".scope")) && part.find('.') != 0 &&
         plain_name(part, kUnitNameMax);
}

}  // namespace

bool is_container_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_hex(c)) return false;
  return true;
}

bool is_pod_uid(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text)
      if (!is_hex(c)) return false;
    return true;
  }
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

CgroupPlace parse_cgroup_path(std::string_view path) {
  CgroupPlace place;
  bool container = false, climbing = true, relative = false;
  // Whether the part at hand may be a pod: right below a kubepods part (or a QoS class below one,
  // as cgroupfs lays them out), or first in a path relative to the reader's namespace, whose own
  // place is a container's in a pod.
  bool pod_may_follow = false;
  std::string_view parent;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty()) continue;
    if (part == "..") {
      if (!climbing) return CgroupPlace();  // no path the kernel writes
      relative = true;
      continue;
    }
    if (part == ".") return CgroupPlace();
    if (climbing) pod_may_follow = relative;
    climbing = false;
    const bool may_be_pod = pod_may_follow;
    pod_may_follow = false;
    if (!container) {
      const bool systems = place.user_uid < 0;
      if (systems && place.pod_uid.empty()) {
        place.user_uid = user_manager_uid(part);
        if (may_be_pod && pod_component(part, place)) {
          parent = part;
          continue;
        }
        pod_may_follow = starts_with(part, "kubepods") ||
                         (may_be_pod && (part == "burstable" || part == "besteffort"));
      }
      if (container_component(part, parent, place)) {
        container = true;
        place.unit.clear();  // a unit above the container is the runtime's, not the process's
        parent = part;
        continue;
      }
    }
    if (unit_component(part)) place.unit = std::string(part);
    parent = part;
  }
  if (!place.pod_uid.empty() && !container) place.unit.clear();
  return place;
}

CgroupPlace parse_cgroup_file(std::string_view text) {
  enum { kUnified, kSystemd, kMemory, kKinds };
  std::string_view paths[kKinds];
  bool found[kKinds] = {false, false, false};
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    int kind = -1;
    if (id == "0" && controllers.empty()) {
      kind = kUnified;
    } else {
      // A comma-separated list: "name=systemd", "memory", or "cpu,memory" when mounted together.
      for (std::string_view rest = controllers; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string_view c = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (c == "name=systemd") kind = kSystemd;
        if (c == "memory" && kind < 0) kind = kMemory;
      }
    }
    if (kind < 0 || found[kind]) continue;
    found[kind] = true;
    paths[kind] = path;
  }
  CgroupPlace with_unit;
  bool have_unit = false;
  for (int kind = 0; kind < kKinds; ++kind) {
    if (!found[kind]) continue;
    CgroupPlace place = parse_cgroup_path(paths[kind]);
    if (place.in_container()) return place;
    if (!have_unit && !place.unit.empty()) {
      with_unit = place;
      have_unit = true;
    }
  }
  return with_unit;
}
