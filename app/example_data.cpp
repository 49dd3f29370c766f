#include "example_data.h"

#include <algorithm>
#include <cmath>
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
  Workload workload;
};

const Example kExamples[] = {
    {1234,
     "chrome",
     2048,
     "bob",
     1,
     ProcessKind::drm,
     "chrome --type=gpu-process --enable-gpu",
     {}},
    {2345,
     "llama-server",
     8192,
     "alice",
     0,
     ProcessKind::compute,
     "llama-server -m models/example-8b.gguf --n-gpu-layers 99 --port 8080",
     {"", "containerd", "", "server", "llama-0", "ml"}},
    {3456,
     "blender",
     1024,
     "carol",
     0,
     ProcessKind::both,
     "blender --background scenes/city.blend --render-anim",
     {}},
    {4567,
     "python3",
     512,
     "alice",
     0,
     ProcessKind::compute,
     "python3 train.py --epochs 40",
     {"", "docker", "", "trainer", "", ""}},
    {5678,
     "Xorg",
     256,
     "root",
     1,
     ProcessKind::drm,
     "/usr/lib/xorg/Xorg :0 -nolisten tcp vt7",
     {"display-manager.service", "", "", "", "", ""}},
};

constexpr int kExampleSamples = 90;
constexpr double kExampleStep = 10;
// What the drivers and the desktop hold beside the listed processes, per GPU.
constexpr unsigned long long kUnlistedMib[] = {512, 256};

// The memory of example `pid` at `t`, from 0 (the first sample) to 1 (now, the example's own
// figure).
unsigned long long example_mib(int pid, unsigned long long now_mib, double t) {
  switch (pid) {
    case 2345:  // loads its model, then its cache grows
      return (unsigned long long)(2048 + (now_mib - 2048) * std::min(1.0, std::sqrt(t * 1.15)));
    case 3456: {  // renders, peaking at 3.5 GiB, then frees what the frames held
      const double peak = 0.45, height = 3584.0 - double(now_mib);
      const double shape = t < peak ? t / peak : std::max(0.0, 1 - (t - peak) * 4);
      return now_mib + (unsigned long long)(height * shape);
    }
    case 1234:  // tabs come and go
      return (unsigned long long)(double(now_mib) + 160 * std::sin(t * 17) * (1 - t));
    default:
      return now_mib;
  }
}

std::vector<GpuDevice> example_devices() {
  GpuDevice nvidia;
  nvidia.index = 0;
  nvidia.name = "NVIDIA Example 48GB";
  nvidia.driver = "nvidia";
  nvidia.pci = "0000:01:00.0";
  nvidia.memory_total_bytes = 48 * 1024 * kMiB;
  GpuDevice radeon;
  radeon.index = 1;
  radeon.name = "Radeon Example 24GB";
  radeon.driver = "amdgpu";
  radeon.pci = "0000:03:00.0";
  radeon.memory_total_bytes = 24 * 1024 * kMiB;
  return {nvidia, radeon};
}

}  // namespace

namespace {

// The example with every figure at `t` of its made-up history.
Snapshot example_at(long top, double t) {
  Snapshot snapshot;
  for (const Example& e : kExamples) {
    VramUser u{};
    u.pid = e.pid;
    u.texts.edit().comm = e.comm;
    set_memory(u, example_mib(e.pid, e.mem_mib, t) << 20);
    u.texts.edit().user = e.user;
    u.gpu = e.gpu;
    u.kind = e.kind;
    u.texts.edit().command = e.command_line;
    u.texts.edit().workload = e.workload;
    u.start_time = 1000 + uint64_t(e.pid);
    snapshot.rows.push_back(u);
  }
  snapshot.devices = example_devices();
  for (GpuDevice& device : snapshot.devices) {
    unsigned long long used = kUnlistedMib[device.index];
    for (const VramUser& u : snapshot.rows)
      if (u.gpu == device.index) used += u.mem_mib;
    device.memory_used_bytes = used * kMiB;
  }
  std::sort(snapshot.rows.begin(), snapshot.rows.end(), cmp_mem);
  char status[128];
  std::snprintf(status, sizeof status, "vramtally (mock data, top %ld by GPU memory)", top);
  snapshot.status = status;
  snapshot.answered = true;
  snapshot.origin = SnapshotOrigin::example;
  return snapshot;
}

}  // namespace

Snapshot example_snapshot(long top) { return example_at(top, 1); }

History example_history(long top, double now) {
  History history(kExampleSamples);
  for (int i = 0; i < kExampleSamples; ++i) {
    const double t = double(i) / (kExampleSamples - 1);
    history.record(example_at(top, t), now - (kExampleSamples - 1 - i) * kExampleStep);
  }
  return history;
}
