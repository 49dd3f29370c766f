// Whose each process is: its place in the cgroup tree (from <procfs>/<pid>/cgroup) and the names
// of its container and pod, read from the node's own files under a root directory: the kubelet's
// log tree, Docker's container configs and Podman's container lists. No daemon is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "model.h"
#include "sources/cgroup.h"

// Longer cgroup files are cut to whole lines of this many bytes: a real one is a few hundred.
inline constexpr size_t kCgroupTextMax = 16384;
// Larger JSON files are no container's config: they are not read.
inline constexpr size_t kContainerJsonMax = 4u << 20;
inline constexpr size_t kContainerListMax = 32u << 20;

class ProcessReader;

// The whole lines of <procfs>/<pid>/cgroup, at most kCgroupTextMax bytes; empty when unreadable.
std::string read_cgroup_text(int32_t pid, const std::string& procfs);
// The same through a snapshot's open proc directory.
std::string read_cgroup_text(int32_t pid, const ProcessReader& processes);

// Names for the ids of a run, read from the files under `rootfs` once per id never seen before
// and remembered, found or not.
class WorkloadNames {
 public:
  explicit WorkloadNames(std::string rootfs);

  // The workload of a place: its unit, runtime and id, and the names of its container and pod
  // (an id without a name gives its first 12 hex digits).
  Workload name(const CgroupPlace& place);
  // How often the node's files were looked at; a place whose ids are known adds nothing.
  size_t lookups() const { return lookups_; }

 private:
  struct Pod {
    std::string pod_namespace, name;
  };
  struct KubeContainer {
    std::string pod, pod_namespace, name;  // empty name: none found
  };
  const Pod* find_pod(const std::string& uid);
  std::string kube_container_name(const std::string& id, const std::string& uid, const Pod* pod);
  std::string docker_name(const std::string& id);
  std::string podman_name(const std::string& id);
  void read_pod_logs();
  void read_container_logs();
  void read_podman_lists();

  std::string root_;
  std::unordered_map<std::string, Pod> pods_;                       // by uid; empty name: none
  std::unordered_map<std::string, KubeContainer> kube_containers_;  // by container id
  std::unordered_map<std::string, std::string> names_;              // by runtime and id
  size_t lookups_ = 0;
};

// The workload of one process: its cgroup file read and parsed, its names from `names`.
Workload read_workload(int32_t pid, const std::string& procfs, WorkloadNames& names);
Workload read_workload(int32_t pid, const ProcessReader& processes, WorkloadNames& names);
