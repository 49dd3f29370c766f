// Whose each process is: its place in the cgroup tree (from <procfs>/<pid>/cgroup) and the names
// of its container and pod, read from the node's own files under a root directory: the kubelet's
// log tree, Docker's container configs and Podman's container lists. No daemon is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "model.h"
#include "sources/cgroup.h"

// Longer cgroup files are cut to whole lines of this many bytes: a real one is a few hundred.
inline constexpr size_t kCgroupTextMax = 16384;
// Larger files are no runtime's: they are not read. The rest are read as a stream, keeping only
// the few members that name a container.
inline constexpr size_t kContainerJsonMax = 4u << 20;
inline constexpr size_t kContainerListMax = 32u << 20;
// The containers of one Podman list that are remembered, whatever the list holds.
inline constexpr size_t kContainerListEntriesMax = 16384;
// The node's account list, for a rootless Podman user's home directory.
inline constexpr size_t kPasswdMax = 4u << 20;

class ProcessReader;

// The whole lines of <procfs>/<pid>/cgroup, at most kCgroupTextMax bytes; empty when unreadable.
std::string read_cgroup_text(int32_t pid, const std::string& procfs);
// The same through a snapshot's open proc directory.
std::string read_cgroup_text(int32_t pid, const ProcessReader& processes);

// Names for the ids of a run, read from the files under `rootfs`: each id once while it is seen
// (found or not), each Podman list once per change of it. A name is taken only from the store
// that owns the place: a pod's from the kubelet's files, a Docker container's from the system's
// Docker when the system's scope holds it, a Podman container's from the list of the user whose
// subtree holds it (root's for the system's).
class WorkloadNames {
 public:
  explicit WorkloadNames(std::string rootfs);

  // The workload of a place: its unit, runtime and id, and the names of its container and pod
  // (an id without a name gives its first 12 hex digits).
  Workload name(const CgroupPlace& place);
  // Forgets every id, and every list, that no name() asked for since the last call: a snapshot's
  // end, so that ids that churn by do not pile up.
  void forget_unseen();
  // How often the node's files were read; a place whose ids are known adds nothing.
  size_t lookups() const { return lookups_; }
  // The ids and lists remembered.
  size_t remembered() const;

 private:
  template <class T>
  struct Seen {
    T value;
    uint64_t seen = 0;  // the generation that last asked for it
  };
  struct Pod {
    std::string pod_namespace, name;  // empty name: none found
  };
  struct KubeContainer {
    std::string pod, pod_namespace, name;  // empty name: none found
  };
  // A Podman list as last read, and what tells a change of it.
  struct PodmanList {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool read = false;
    std::unordered_map<std::string, std::string> names;  // by id
  };
  const Pod* find_pod(const std::string& uid);
  std::string kube_container_name(const std::string& id, const std::string& uid, const Pod* pod);
  std::string docker_name(const std::string& id);
  std::string podman_name(long long user_uid, const std::string& id);
  std::vector<std::string> podman_lists(long long user_uid);
  std::string home_of(long long user_uid);
  void read_pod_logs();
  void read_container_logs();
  void refresh(const std::string& path, Seen<PodmanList>& list);

  std::string root_;
  uint64_t generation_ = 1;
  std::unordered_map<std::string, Seen<Pod>> pods_;                       // by uid
  std::unordered_map<std::string, Seen<KubeContainer>> kube_containers_;  // by container id
  std::unordered_map<std::string, Seen<std::string>> names_;              // by runtime and id
  std::unordered_map<std::string, Seen<PodmanList>> podman_lists_;        // by path
  std::unordered_map<long long, Seen<std::vector<std::string>>> podman_owners_;  // their lists
  size_t lookups_ = 0;
};

// The workload of one process: its cgroup file read and parsed, its names from `names`.
Workload read_workload(int32_t pid, const std::string& procfs, WorkloadNames& names);
Workload read_workload(int32_t pid, const ProcessReader& processes, WorkloadNames& names);
