#include "example_data.h"

#include <algorithm>
#include <cstdio>

#include "main_window.h"
#include "snapshot.h"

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

std::string example_command_line(int pid) {
  for (const Example& e : kExamples)
    if (e.pid == pid) return e.command_line;
  return "?";
}

void show_example_data() {
  const long top = top_count();
  g_rows.clear();
  for (const Example& e : kExamples) {
    VramUser u{};
    u.pid = e.pid;
    std::snprintf(u.comm, sizeof u.comm, "%s", e.comm);
    set_memory(u, e.mem_mib << 20);
    u.user = e.user;
    u.gpu = e.gpu;
    u.kind = e.kind;
    g_rows.push_back(u);
  }
  g_devices = example_devices();
  std::sort(g_rows.begin(), g_rows.end(), cmp_mem);
  print_table(top);
  std::printf("selftest: ok (%zu mock GPU processes)\n", g_rows.size());
  std::fflush(stdout);

  char status[128];
  std::snprintf(status, sizeof status, "vramtally (mock data, top %ld by GPU memory)", top);
  set_label_text(g_status_label, status);
  refresh_view(top, "mock");
  draw_all();
}
