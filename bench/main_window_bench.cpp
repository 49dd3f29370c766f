// The window's costs: a whole redraw (one frame drawn off screen and presented), the frame that
// follows a refresh (only what changed is redrawn and presented), an expose answered from the last
// frame, and, for the real program, time to the first frame, resident memory and CPU while idle.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_run.h"
#include "app_window.h"
#include "figures.h"
#include "xvfb.h"

namespace {

int built = -1;  // the look set_up_window last built, -1 after the contents were changed
std::unique_ptr<AppWindow> app;  // the window the benchmarks draw
Snapshot machine;                // what the server benchmarks show

MainWindow& win() { return **app; }
void refresh_view() {
  win().show(machine, 100);
  win().draw_all();
}

// Builds the window contents flat (no theme) or themed ("github-dark", the rounded look).
bool set_up_window(bool themed) {
  if (built == int(themed)) return true;
  app.reset();
  const QvTheme* theme = themed ? qv_find_theme("github-dark") : nullptr;
  qv_theme_active_ref() = theme;
  xf::design_ref() = Design{};
  qv_apply_design(theme);
  app = std::make_unique<AppWindow>(theme);
  if (!*app) return false;
  // The example data prints its table; keep it out of the figures.
  std::fflush(stdout);
  int saved = dup(1), null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  win().mock_button->activate();
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
  xf::render_mode_state() = xf::kRenderRetained;
  XEvent expose{};
  expose.type = Expose;
  expose.xexpose.window = app->window();
  expose.xexpose.width = 960;
  expose.xexpose.height = 680;
  win().route_event(expose);  // answered from the frame that the example data's draw left
  XSync(app->display(), False);
  built = int(themed);
  return true;
}

void BM_DrawAllWarm(benchmark::State& state) {
  if (!set_up_window(state.range(0))) return state.SkipWithError("no X server");
  for (auto _ : state) {
    xf::frame_invalidate();  // every pixel, as after a resize
    win().draw_all();
    XSync(app->display(), False);
  }
}
BENCHMARK(BM_DrawAllWarm)->ArgName("themed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One widget drawn alone on the window, as a partial frame redraws it: the selected process's
// graph after a new sample (the example's 90 samples) beside the table after a refresh; the
// panel should cost no more than the table.
template <class Widget>
void draw_widget(benchmark::State& state, Widget& widget) {
  for (auto _ : state) {
    widget.draw(app->window());
    XSync(app->display(), False);
  }
}
void BM_DrawHistoryPanel(benchmark::State& state) {
  if (!set_up_window(state.range(0))) return state.SkipWithError("no X server");
  draw_widget(state, *win().history_panel);
}
BENCHMARK(BM_DrawHistoryPanel)->ArgName("themed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
void BM_DrawTable(benchmark::State& state) {
  if (!set_up_window(state.range(0))) return state.SkipWithError("no X server");
  draw_widget(state, *win().table);
}
BENCHMARK(BM_DrawTable)->ArgName("themed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ExposeFromBackBuffer(benchmark::State& state) {
  if (!set_up_window(state.range(0))) return state.SkipWithError("no X server");
  XEvent expose{};
  expose.type = Expose;
  expose.xexpose.window = app->window();
  expose.xexpose.x = 20;
  expose.xexpose.y = 70;
  expose.xexpose.width = 400;
  expose.xexpose.height = 200;
  for (auto _ : state) {
    win().route_event(expose);
    XSync(app->display(), False);
  }
}
BENCHMARK(BM_ExposeFromBackBuffer)
    ->ArgName("themed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// A busy server: 8 GPUs and 100 processes. An odd `round` moves every figure up (each process by
// 64 MiB, each GPU by 512 MiB), enough to change every figure shown, and keeps the order.
std::vector<GpuDevice> server_devices(int round) {
  std::vector<GpuDevice> devices;
  for (int i = 0; i < 8; ++i) {
    GpuDevice d;
    d.index = i;
    d.name = "NVIDIA Example 80GB";
    d.driver = "nvidia";
    d.memory_total_bytes = 80ull << 30;
    d.memory_used_bytes = (uint64_t(10 + 8 * i) << 30) + (uint64_t(round & 1) << 29);
    devices.push_back(d);
  }
  return devices;
}

std::vector<VramUser> server_rows(int round) {
  std::vector<VramUser> rows;
  for (int i = 0; i < 100; ++i) {
    VramUser u{};
    u.pid = 10000 + 37 * i;
    u.texts.edit().comm = "python3";
    u.mem_mib = 40000 - 300 * unsigned(i) + 64 * unsigned(round & 1);
    u.mem_bytes = u.mem_mib << 20;
    u.texts.edit().user = i % 3 ? "alice" : "bob";
    u.gpu = i % 8;
    rows.push_back(u);
  }
  return rows;
}

// The busy server in a window of the given size.
bool set_up_server_window(bool themed, int width, int height) {
  if (!set_up_window(themed)) return false;
  machine.devices = server_devices(0);
  machine.rows = server_rows(0);
  XResizeWindow(app->display(), app->window(), unsigned(width), unsigned(height));
  XSync(app->display(), False);
  XEvent resize{};  // as the server tells the program: the frame and the places follow
  resize.type = ConfigureNotify;
  resize.xconfigure.window = app->window();
  resize.xconfigure.width = width;
  resize.xconfigure.height = height;
  win().route_event(resize);
  refresh_view();  // warms the caches for this size
  XSync(app->display(), False);
  built = -1;
  return true;
}

// The busy server's window for a benchmark with the arguments (themed, width).
bool set_up_server_window(benchmark::State& state) {
  const int width = int(state.range(1)), height = width == 1920 ? 1080 : 680;
  if (set_up_server_window(state.range(0), width, height)) return true;
  state.SkipWithError("no X server");
  return false;
}

// The frame after a refresh in which every process's and every GPU's figure changed.
void BM_DrawAllServer(benchmark::State& state) {
  if (!set_up_server_window(state)) return;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    machine.devices = server_devices(round);
    machine.rows = server_rows(round);
    win().show(machine, 100);
    state.ResumeTiming();
    win().draw_all();
    XSync(app->display(), False);
  }
}
// Flat and themed, at 960x680 and 1920x1080.
void server_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"themed", "width"})
      ->Args({0, 960})
      ->Args({0, 1920})
      ->Args({1, 960})
      ->Args({1, 1920});
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_DrawAllServer)->Apply(server_sizes);

// The same window redrawn whole (after a resize or a theme change), and, for scale, the one copy
// that presents a whole frame.
void BM_DrawAllServerWhole(benchmark::State& state) {
  if (!set_up_server_window(state)) return;
  for (auto _ : state) {
    xf::frame_invalidate();
    win().draw_all();
    XSync(app->display(), False);
  }
}
BENCHMARK(BM_DrawAllServerWhole)->Apply(server_sizes);

void BM_PresentWholeFrame(benchmark::State& state) {
  const int width = int(state.range(0)), height = width == 1920 ? 1080 : 680;
  if (!set_up_server_window(false, width, height)) return state.SkipWithError("no X server");
  int w = 0, h = 0;
  const Pixmap frame = xf::frame_last_complete(app->display(), app->window(), w, h);
  if (!frame) return state.SkipWithError("no frame");
  for (auto _ : state) {
    XCopyArea(app->display(), frame, app->window(), xf::frame_state().gc, 0, 0, unsigned(w),
              unsigned(h), 0, 0);
    XSync(app->display(), False);
  }
}
BENCHMARK(BM_PresentWholeFrame)
    ->ArgName("width")
    ->Arg(960)
    ->Arg(1920)
    ->Unit(benchmark::kMillisecond);

// Themed whole redraws with the cards blended on the server (blend 0) and, as before, on the
// client over pixels read back (blend 1), beside the one copy that presents a frame of the size.
int height_for(int width) { return width == 3840 ? 2160 : width == 1920 ? 1080 : 680; }

void BM_ThemedWholeRedraw(benchmark::State& state) {
  const int width = int(state.range(1));
  if (!set_up_server_window(true, width, height_for(width)))
    return state.SkipWithError("no X server");
  xf::card_blend_ref() = state.range(0) ? xf::CardBlend::kReadBack : xf::CardBlend::kServer;
  for (auto _ : state) {
    xf::frame_invalidate();
    win().draw_all();
    XSync(app->display(), False);
  }
  xf::card_blend_ref() = xf::CardBlend::kServer;
}
BENCHMARK(BM_ThemedWholeRedraw)
    ->ArgNames({"blend", "width"})
    ->ArgsProduct({{0, 1}, {960, 1920, 3840}})
    ->Unit(benchmark::kMillisecond);

// The copy of a whole frame of the size; into a pixmap of its own, as the test server's screen
// (1280x1024) would clip a copy to a larger window.
void BM_PresentCopy(benchmark::State& state) {
  const int width = int(state.range(0));
  if (!set_up_server_window(true, width, height_for(width)))
    return state.SkipWithError("no X server");
  int w = 0, h = 0;
  const Pixmap frame = xf::frame_last_complete(app->display(), app->window(), w, h);
  if (!frame) return state.SkipWithError("no frame");
  Display* d = app->display();
  const Pixmap target = XCreatePixmap(d, app->window(), unsigned(w), unsigned(h),
                                      unsigned(QVXDefaultDepth(d, QVXDefaultScreen(d))));
  for (auto _ : state) {
    XCopyArea(d, frame, target, xf::frame_state().gc, 0, 0, unsigned(w), unsigned(h), 0, 0);
    XSync(d, False);
  }
  XFreePixmap(d, target);
}
BENCHMARK(BM_PresentCopy)
    ->ArgName("width")
    ->Arg(960)
    ->Arg(1920)
    ->Arg(3840)
    ->Unit(benchmark::kMillisecond);

// A text width asked again: answered from the cache, without a request to the server.
void BM_TextWidthCached(benchmark::State& state) {
  if (!set_up_window(false)) return state.SkipWithError("no X server");
  const SStyle style = win().styles->resolve("");
  const std::string text = "llama-server -m models/example-8b.gguf --n-gpu-layers 99";
  xf::text_width_cached(style.font, text);
  const unsigned long before = XNextRequest(app->display());
  for (auto _ : state) benchmark::DoNotOptimize(xf::text_width_cached(style.font, text));
  state.counters["requests"] = double(XNextRequest(app->display()) - before);
}
BENCHMARK(BM_TextWidthCached);

// The layout of every widget after a size change, without drawing.
void BM_Relayout(benchmark::State& state) {
  if (!set_up_server_window(true, 1920, 1080)) return state.SkipWithError("no X server");
  int k = 0;
  for (auto _ : state) {
    ++k;
    win().apply_layout(1920 - (k & 1) * 40, 1080 - (k & 1) * 30);
  }
}
BENCHMARK(BM_Relayout)->Unit(benchmark::kMicrosecond);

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

// The real program with an instant stand-in tool: start to the first drawn table header.
void measure_program() {
  using clock = std::chrono::steady_clock;
  AppRun app;
  auto start = clock::now();
  // --refresh 0: the idle figure below is the window with no timer at all.
  if (!app.start({"--refresh", "0"}, {}, std::string(VRAMTALLY_FIXTURES) + "/tool")) return;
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
    double server_ms[2][2] = {{0, 0}, {0, 0}};  // [themed][0: 960x680, 1: 1920x1080]
    double whole_ms[2][2] = {{0, 0}, {0, 0}};   // the same, redrawn whole
    double present_ms[2] = {0, 0};              // [0: 960x680, 1: 1920x1080]
    double relayout_ms = 0;
    double themed_ms[2][3] = {}, copy_ms[3] = {};  // [blend: server, read-back][960, 1920, 3840]
    double width_requests = -1;
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& r : runs) {
        double ms =
            r.GetAdjustedRealTime() / (r.time_unit == benchmark::kMillisecond ? 1.0 : 1000.0);
        const std::string name = r.benchmark_name();
        const int themed = name.back() == '1';
        if (name.rfind("BM_DrawAllWarm", 0) == 0) draw_ms[themed] = ms;
        if (name.rfind("BM_ExposeFromBackBuffer", 0) == 0) expose_ms[themed] = ms;
        const bool big = name.find("width:1920") != std::string::npos;
        const bool look = name.find("themed:1") != std::string::npos;
        if (name.rfind("BM_DrawAllServer/", 0) == 0) server_ms[look][big] = ms;
        if (name.rfind("BM_DrawAllServerWhole/", 0) == 0) whole_ms[look][big] = ms;
        if (name.rfind("BM_PresentWholeFrame/", 0) == 0) present_ms[big] = ms;
        if (name.rfind("BM_Relayout", 0) == 0) relayout_ms = ms;
        const int size = name.find("3840") != std::string::npos   ? 2
                         : name.find("1920") != std::string::npos ? 1
                                                                  : 0;
        if (name.rfind("BM_ThemedWholeRedraw/", 0) == 0)
          themed_ms[name.find("blend:1") != std::string::npos][size] = ms;
        if (name.rfind("BM_PresentCopy/", 0) == 0) copy_ms[size] = ms;
        if (name.rfind("BM_TextWidthCached", 0) == 0 && r.counters.count("requests"))
          width_requests = r.counters.at("requests");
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
  for (int themed : {0, 1}) {
    const char* look = themed ? "themed" : "flat";
    const double small = figures.server_ms[themed][0], big = figures.server_ms[themed][1];
    const double ratio = small > 0 ? big / small : 0;
    std::printf(
        "draw_all after a refresh that changed every figure, 8 GPUs and 100 rows at 1920x1080, "
        "%s: %.3f ms (target <= 3 ms) %s; %.2fx the 960x680 figure %.3f ms (target <= 2x) %s\n",
        look, big, verdict(big <= 3), ratio, small, verdict(ratio <= 2));
    const double whole_small = figures.whole_ms[themed][0], whole_big = figures.whole_ms[themed][1];
    std::printf(
        "  the same window redrawn whole (after a resize), %s: %.3f ms at 1920x1080, %.3f ms at "
        "960x680 (%.2fx)\n",
        look, whole_big, whole_small, whole_small > 0 ? whole_big / whole_small : 0);
  }
  std::printf(
      "  of which the one copy that presents a whole frame: %.3f ms at 1920x1080, %.3f ms at "
      "960x680 (%.2fx)\n",
      figures.present_ms[1], figures.present_ms[0],
      figures.present_ms[0] > 0 ? figures.present_ms[1] / figures.present_ms[0] : 0);
  std::printf("relayout on a size change: %.4f ms (target <= 1 ms) %s\n", figures.relayout_ms,
              verdict(figures.relayout_ms <= 1));
  const char* sizes[] = {"960x680", "1920x1080", "3840x2160"};
  for (int k = 0; k < 3; ++k) {
    const double server = figures.themed_ms[0][k], read_back = figures.themed_ms[1][k];
    const double copy = figures.copy_ms[k], ratio = copy > 0 ? server / copy : 0;
    std::printf(
        "themed whole redraw at %s, cards composited on the server: %.3f ms, %.2fx the present "
        "copy %.3f ms (target <= 3x) %s; read back and blended on the client: %.3f ms (%.2fx)\n",
        sizes[k], server, ratio, copy, verdict(ratio > 0 && ratio <= 3), read_back,
        copy > 0 ? read_back / copy : 0);
  }
  std::printf("text width asked again: %.0f requests to the server (target 0) %s\n",
              figures.width_requests, verdict(figures.width_requests == 0));
  measure_program();
  return 0;
}
