// Card rendering and drawing on a private Xvfb, with the figures printed beside their targets:
// a warm control card at most 0.3 ms, a cold 920 x 460 panel render at most 15 ms, and a warm
// panel draw at least 5 times cheaper than a cold one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <quorvel/quorvel.h>
#include <xvfb.h>

namespace {

struct Face {
  int w, h, radius;
};
constexpr Face kControl{120, 34, 8};
constexpr Face kPanel{920, 460, 18};

CardSpec spec_of(Face f) {
  const Design& d = xf::design_ref();
  CardSpec s;
  s.w = f.w;
  s.h = f.h;
  s.radius = f.radius;
  s.border = d.card_border;
  s.shadow_dy = d.shadow_dy;
  s.shadow_blur = d.shadow_blur;
  s.shadow_alpha = d.shadow_alpha;
  s.top = {34, 39, 46};
  s.bottom = {21, 26, 33};
  s.border_color = {48, 54, 61};
  s.backdrop = d.bg;
  return s;
}

// One window big enough for the panel and its shadow, shared by every benchmark.
struct Canvas {
  Display* d = test_display();
  Window win = 0;
  GC gc = nullptr;
  Canvas() {
    if (!d) return;
    const int screen = QVXDefaultScreen(d);
    win = XCreateSimpleWindow(d, QVXRootWindow(d, screen), 0, 0, 1000, 540, 0, 0, 0x0d1117);
    gc = XCreateGC(d, win, 0, nullptr);
    XMapWindow(d, win);
    XSync(d, False);
  }
};

Canvas& canvas() {
  static Canvas c;
  return c;
}

void cold_render(benchmark::State& state, Face f) {
  const CardSpec s = spec_of(f);
  for (auto _ : state) {
    int w, h;
    benchmark::DoNotOptimize(xf::render_card_rgba(s, w, h));
  }
}

// Each iteration waits for the server, so the figure includes its share of the work.
void draw(benchmark::State& state, Face f, bool warm) {
  Canvas& c = canvas();
  if (!c.d) {
    state.SkipWithError("no private X server");
    return;
  }
  const CardSpec s = spec_of(f);
  for (auto _ : state) {
    if (!warm) xf::card_cache().clear();
    benchmark::DoNotOptimize(xf::draw_card(c.d, c.win, c.gc, 40, 40, 40 + f.w, 40 + f.h, f.radius,
                                           s.top, s.bottom, s.border_color, 1.0, nullptr));
    XSync(c.d, False);
  }
}

void flat(benchmark::State& state, Face f) {
  Canvas& c = canvas();
  if (!c.d) {
    state.SkipWithError("no private X server");
    return;
  }
  SStyle style;
  style.bg = 0x161b22;
  style.border = 0x30363d;
  style.radius = 6;
  for (auto _ : state) {
    xf::fill_rounded_rect(c.d, c.win, c.gc, style, 40, 40, 40 + f.w, 40 + f.h);
    xf::draw_rounded_outline(c.d, c.win, c.gc, style, 40, 40, 40 + f.w, 40 + f.h);
    XSync(c.d, False);
  }
}

// The floor under every draw of a face: reading its bitmap rectangle back and putting it again.
void round_trip(benchmark::State& state, Face f) {
  Canvas& c = canvas();
  if (!c.d) {
    state.SkipWithError("no private X server");
    return;
  }
  const int m = xf::card_margin(spec_of(f)), w = f.w + 2 * m, h = f.h + 2 * m;
  std::vector<uint32_t> words(size_t(w) * size_t(h), 0x161b22);
  for (auto _ : state) {
    XImage* image =
        XGetImage(c.d, c.win, 40 - m, 40 - m, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (image) XDestroyImage(image);
    xf::card_detail::put_words(c.d, c.win, c.gc, words, w, h, 40 - m, 40 - m);
    XSync(c.d, False);
  }
}

// Keeps each benchmark's wall time per iteration (ms) for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_summary(const std::map<std::string, double>& ms) {
  auto get = [&ms](const char* name) {
    auto it = ms.find(name);
    return it == ms.end() ? -1.0 : it->second;
  };
  const double warm_control = get("WarmDraw/control"), cold_panel = get("ColdRender/panel");
  const double warm_panel = get("WarmDraw/panel"), cold_draw_panel = get("ColdDraw/panel");
  std::printf("\n%-44s %10s   %s\n", "figure", "measured", "target");
  std::printf("%-44s %8.3f ms   <= 0.3 ms  %s\n", "warm draw_card, 120 x 34 control", warm_control,
              warm_control >= 0 && warm_control <= 0.3 ? "ok" : "MISSED");
  std::printf("%-44s %8.3f ms   <= 15 ms   %s\n", "cold render_card_rgba, 920 x 460 panel",
              cold_panel, cold_panel >= 0 && cold_panel <= 15 ? "ok" : "MISSED");
  const double ratio = warm_panel > 0 ? cold_draw_panel / warm_panel : 0;
  std::printf("%-44s %8.1f x    >= 5 x     %s\n", "panel: cold draw / warm draw", ratio,
              ratio >= 5 ? "ok" : "MISSED");
  const double render_ratio = warm_panel > 0 ? cold_panel / warm_panel : 0;
  std::printf("%-44s %8.1f x    (for reference)\n", "panel: cold render / warm draw", render_ratio);
  std::printf("%-44s %8.3f ms   (for reference)\n", "panel: image read back + put, no blend",
              get("RoundTrip/panel"));
  std::printf("%-44s %8.3f ms   (for reference)\n", "flat fill + outline, control",
              get("Flat/control"));
}

}  // namespace

BENCHMARK_CAPTURE(cold_render, control, kControl)
    ->Name("ColdRender/control")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cold_render, panel, kPanel)
    ->Name("ColdRender/panel")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(draw, warm_control, kControl, true)
    ->Name("WarmDraw/control")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(draw, warm_panel, kPanel, true)
    ->Name("WarmDraw/panel")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(draw, cold_panel, kPanel, false)
    ->Name("ColdDraw/panel")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(round_trip, panel, kPanel)
    ->Name("RoundTrip/panel")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(flat, control, kControl)->Name("Flat/control")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(flat, panel, kPanel)->Name("Flat/panel")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  qv_apply_design(qv_find_theme("github-dark"));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  print_summary(recorder.ms);
  benchmark::Shutdown();
  return 0;
}
