#include "example_data.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;

struct Example {
  int pid;
  const char* comm;
  unsigned long long mem_mib;
  const char* user;
  int gpu;
  ProcessKind kind;
  const char* command_line;
};

const Example kExamples[] = {
    {1234, "chrome", 2048, "bob", 1, ProcessKind::drm, "chrome --type=gpu-process --enable-gpu"},
    {2345, "llama-server", 8192, "alice", 0, ProcessKind::compute,
     "llama-server -m models/example-8b.gguf --n-gpu-layers 99 --port 8080"},
    {3456, "blender", 1024, "carol", 0, ProcessKind::both,
     "blender --background scenes/city.blend --render-anim"},
    {4567, "python3", 512, "alice", 0, ProcessKind::compute, "python3 train.py --epochs 40"},
    {5678, "Xorg", 256, "root", 1, ProcessKind::drm, "/usr/lib/xorg/Xorg :0 -nolisten tcp vt7"},
};

std::vector<GpuDevice> example_devices() {
  GpuDevice nvidia;
  nvidia.index = 0;
  nvidia.name = "NVIDIA Example 48GB";
  nvidia.driver = "nvidia";
  nvidia.pci = "0000:01:00.0";
  nvidia.memory_total_bytes = 48 * 1024 * kMiB;
  nvidia.memory_used_bytes = 10240 * kMiB;
  GpuDevice radeon;
  radeon.index = 1;
  radeon.name = "Radeon Example 24GB";
  radeon.driver = "amdgpu";
  radeon.pci = "0000:03:00.0";
  radeon.memory_total_bytes = 24 * 1024 * kMiB;
  radeon.memory_used_bytes = 2560 * kMiB;
  return {nvidia, radeon};
}

}  // namespace

Snapshot example_snapshot(long top) {
  Snapshot snapshot;
  for (const Example& e : kExamples) {
    VramUser u{};
    u.pid = e.pid;
    std::snprintf(u.comm, sizeof u.comm, "%s", e.comm);
    set_memory(u, e.mem_mib << 20);
    u.user = e.user;
    u.gpu = e.gpu;
    u.kind = e.kind;
    u.command = e.command_line;
    snapshot.rows.push_back(u);
  }
  snapshot.devices = example_devices();
  std::sort(snapshot.rows.begin(), snapshot.rows.end(), cmp_mem);
  char status[128];
  std::snprintf(status, sizeof status, "vramtally (mock data, top %ld by GPU memory)", top);
  snapshot.status = status;
  snapshot.answered = true;
  snapshot.origin = SnapshotOrigin::example;
  return snapshot;
}
