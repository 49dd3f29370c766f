// The window's costs: a full redraw (one frame drawn off screen and presented), an expose
// answered from the last frame, and, for the real program, time to the first frame, resident
// memory and CPU while idle.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "app.h"
#include "app_run.h"
#include "app_window.h"
#include "example_data.h"
#include "main_window.h"
#include "snapshot.h"
#include "xvfb.h"

namespace {

// Builds the window contents flat (no theme) or themed ("github-dark", the rounded look).
bool set_up_window(bool themed) {
  static int built = -1;
  if (built == int(themed)) return true;
  if (g_display && g_window) XDestroyWindow(g_display, g_window);
  g_theme = themed ? qv_find_theme("github-dark") : nullptr;
  qv_theme_active_ref() = g_theme;
  xf::design_ref() = Design{};
  qv_apply_design(g_theme);
  if (!open_app_window()) return false;
  // The example data prints its table; keep it out of the figures.
  std::fflush(stdout);
  int saved = dup(1), null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  show_example_data();
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
  xf::render_mode_state() = xf::kRenderRetained;
  XEvent expose{};
  expose.type = Expose;
  expose.xexpose.window = g_window;
  expose.xexpose.width = 960;
  expose.xexpose.height = 680;
  route_event(expose);  // answered from the frame that the example data's draw left
  XSync(g_display, False);
  built = int(themed);
  return true;
}

void BM_DrawAllWarm(benchmark::State& state) {
  if (!set_up_window(state.range(0))) return state.SkipWithError("no X server");
  for (auto _ : state) {
    draw_all();
    XSync(g_display, False);
  }
}
BENCHMARK(BM_DrawAllWarm)->ArgName("themed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ExposeFromBackBuffer(benchmark::State& state) {
  if (!set_up_window(state.range(0))) return state.SkipWithError("no X server");
  XEvent expose{};
  expose.type = Expose;
  expose.xexpose.window = g_window;
  expose.xexpose.x = 20;
  expose.xexpose.y = 70;
  expose.xexpose.width = 400;
  expose.xexpose.height = 200;
  for (auto _ : state) {
    route_event(expose);
    XSync(g_display, False);
  }
}
BENCHMARK(BM_ExposeFromBackBuffer)
    ->ArgName("themed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

long field_kib(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The real program with an instant stand-in tool: start to the first drawn table header.
void measure_program() {
  using clock = std::chrono::steady_clock;
  AppRun app;
  auto start = clock::now();
  if (!app.start({}, {}, std::string(VRAMTALLY_FIXTURES) + "/tool")) return;
  Window w = 0;
  double first_frame_ms = -1;
  while (clock::now() - start < std::chrono::seconds(10)) {
    if (!w) w = wait_for_window(app.display(), kWindowTitle, 0);
    // The header of the PID column is drawn with the style's border colour at its left edge.
    if (w && window_pixel(app.display(), w, 20, 80) != window_pixel(app.display(), w, 5, 5)) {
      first_frame_ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss = field_kib(app.process().pid(), "VmRSS:");
  double cpu_before = cpu_seconds(app.process().pid());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double idle_cpu = cpu_seconds(app.process().pid()) - cpu_before;
  app.close();
  std::printf("start to first frame: %.1f ms (target <= 100 ms) %s\n", first_frame_ms,
              verdict(first_frame_ms >= 0 && first_frame_ms <= 100));
  std::printf("resident memory after the first frame: %.1f MiB (target <= 12 MiB) %s\n",
              rss / 1024.0, verdict(rss > 0 && rss <= 12 * 1024));
  std::printf("CPU while idle for 10 s: %.3f s (target: none beyond noise)\n", idle_cpu);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Figures : benchmark::ConsoleReporter {
    double draw_ms[2] = {0, 0}, expose_ms[2] = {0, 0};
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& r : runs) {
        double ms =
            r.GetAdjustedRealTime() / (r.time_unit == benchmark::kMillisecond ? 1.0 : 1000.0);
        const std::string name = r.benchmark_name();
        const int themed = name.back() == '1';
        if (name.rfind("BM_DrawAllWarm", 0) == 0) draw_ms[themed] = ms;
        if (name.rfind("BM_ExposeFromBackBuffer", 0) == 0) expose_ms[themed] = ms;
      }
    }
  } figures;
  benchmark::RunSpecifiedBenchmarks(&figures);
  for (int themed : {0, 1}) {
    const char* look = themed ? "themed" : "flat";
    const double draw = figures.draw_ms[themed], expose = figures.expose_ms[themed];
    const double cheaper = expose > 0 ? draw / expose : 0;
    std::printf("draw_all, warm caches, %s: %.3f ms (target <= 3 ms) %s\n", look, draw,
                verdict(draw <= 3));
    std::printf(
        "expose from the back buffer, %s: %.3f ms (target <= 0.3 ms) %s; %.1fx cheaper "
        "than draw_all (target >= 10x) %s\n",
        look, expose, verdict(expose <= 0.3), cheaper, verdict(cheaper >= 10));
  }
  measure_program();
  return 0;
}
