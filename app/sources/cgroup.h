// Where a process sits in the cgroup tree, read from the text of /proc/<pid>/cgroup: its systemd
// unit, its container (runtime and id) and its Kubernetes pod. Pure: no file is read here.
#pragma once

#include <string>
#include <string_view>

struct CgroupPlace {
  std::string unit;          // the deepest service or scope: "ollama.service"
  std::string runtime;       // "docker", "containerd", "cri-o", "podman", "lxc"; empty: unknown
  std::string container_id;  // 64 lowercase hex digits, or an LXC container's name
  std::string pod_uid;       // "0b9e8a2c-1f3d-4c5e-9a7b-2d4e6f8a0c1e", dashes restored
  // The user whose own subtree (user@<uid>.service) holds the place, -1 for the system's: what a
  // user makes there is named only from that user's files.
  long long user_uid = -1;
  bool in_container() const { return !container_id.empty() || !pod_uid.empty(); }
};

// The place one path tells ("/kubepods.slice/.../cri-containerd-<id>.scope"). The outermost
// container counts: its names are the node's. A unit counts only below the container (the
// container's own services), or anywhere when there is none. Parts that do not have the form
// of a real id, uid or unit name are no place. A path that begins with ".." is written relative
// to the reader's cgroup namespace (a container's own): what follows is read as usual, and a
// pod may be its first part. No pod lies inside a user's subtree.
CgroupPlace parse_cgroup_path(std::string_view path);

// The place the whole file tells: the cgroup v2 line ("0::/..."), else the v1 name=systemd
// line, else the v1 memory line; the first of them that names a container or pod, else the
// first that names a unit. Only whole lines count (each ends in a line feed, or is the last).
CgroupPlace parse_cgroup_file(std::string_view text);

// Whether `text` is a container id as the runtimes make them: 64 lowercase hex digits.
bool is_container_id(std::string_view text);
// Whether `text` is a pod uid: a UUID, or the 32 hex digits of a static pod's hash.
bool is_pod_uid(std::string_view text);
