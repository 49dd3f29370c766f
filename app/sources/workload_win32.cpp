#include "sources/workload.h"

// Windows has no cgroups and no container runtimes of these kinds: no process has a workload.
std::string read_cgroup_text(int32_t, const std::string&) { return ""; }
std::string read_cgroup_text(int32_t, const ProcessReader&) { return ""; }

WorkloadNames::WorkloadNames(std::string rootfs) : root_(std::move(rootfs)) {}

Workload WorkloadNames::name(const CgroupPlace& place) {
  Workload w;
  w.unit = place.unit;
  w.container_runtime = place.runtime;
  w.container_id = place.container_id;
  return w;
}

void WorkloadNames::forget_unseen() {}
size_t WorkloadNames::remembered() const { return 0; }

Workload read_workload(int32_t, const std::string&, WorkloadNames&) { return Workload(); }
Workload read_workload(int32_t, const ProcessReader&, WorkloadNames&) { return Workload(); }
