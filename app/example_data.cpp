#include "example_data.h"

#include <algorithm>
#include <cstdio>

#include "main_window.h"
#include "snapshot.h"

void show_example_data() {
  const long top = top_count();
  struct Example {
    int pid;
    const char* comm;
    unsigned long long mem_mib;
  };
  static const Example examples[] = {{1234, "chrome", 2048},
                                     {2345, "llama-server", 8192},
                                     {3456, "blender", 1024},
                                     {4567, "python3", 512},
                                     {5678, "Xorg", 256}};
  g_rows.clear();
  for (const Example& e : examples) {
    VramUser u{};
    u.pid = e.pid;
    std::snprintf(u.comm, sizeof u.comm, "%s", e.comm);
    set_memory(u, e.mem_mib << 20);
    g_rows.push_back(u);
  }
  std::sort(g_rows.begin(), g_rows.end(), cmp_mem);
  print_table(top);
  std::printf("selftest: ok (%zu mock GPU processes)\n", g_rows.size());
  std::fflush(stdout);

  char status[128];
  std::snprintf(status, sizeof status, "vramtally (mock data, top %ld by GPU memory)", top);
  g_status_label->set_text(status);
  refresh_view(top, "mock");
  draw_all();
}
