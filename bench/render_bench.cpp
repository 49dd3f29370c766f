// Card rendering and drawing on a private Xvfb, with the figures printed beside their targets:
// a warm control card at most 0.3 ms, a cold 920 x 460 panel render at most 15 ms, and a warm
// panel draw at least 5 times cheaper than a cold one. Beside each warm draw stands the plain
// whole-rectangle blend it replaces (card_reference.h), timed on the same cached bitmap.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <card_reference.h>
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

void whole_rectangle(benchmark::State& state, Face f) {
  Canvas& c = canvas();
  if (!c.d) {
    state.SkipWithError("no private X server");
    return;
  }
  const CachedCard& card = xf::cached_card(spec_of(f));
  for (auto _ : state) {
    benchmark::DoNotOptimize(draw_card_whole_rectangle(c.d, c.win, c.gc, card, 40, 40));
    XSync(c.d, False);
  }
}

// The application's table headers (its three columns, 20 pixels high) as the list view draws
// them: through draw_polished, or the same cached cards through the whole-rectangle blend.
struct Header {
  int x, w;
};
constexpr Header kHeaders[] = {{40, 90}, {130, 140}, {270, 660}};
constexpr int kHeaderY1 = 40, kHeaderY2 = 60;

SStyle header_style() {
  SStyle style;
  style.bg = 0x161b22;
  style.border = 0x30363d;
  style.bg_rgb = {22, 27, 34};
  style.border_rgb = {48, 54, 61};
  style.has_rgb = true;
  style.radius = 6;
  return style;
}

void headers(benchmark::State& state, bool whole) {
  Canvas& c = canvas();
  if (!c.d) {
    state.SkipWithError("no private X server");
    return;
  }
  const SStyle style = header_style();
  // Draw once to fill the cache, then find each header's bitmap by its size.
  xf::card_cache().clear();
  for (const Header& h : kHeaders)
    xf::draw_polished(c.d, c.win, c.gc, style, h.x, kHeaderY1, h.x + h.w, kHeaderY2);
  std::vector<const CachedCard*> cards;
  for (const Header& h : kHeaders)
    for (const auto& entry : xf::card_cache())
      if (entry.first.w == h.w && entry.first.h == kHeaderY2 - kHeaderY1)
        cards.push_back(&entry.second);
  if (cards.size() != 3) {
    state.SkipWithError("the headers were not drawn as cards");
    return;
  }
  for (auto _ : state) {
    for (size_t i = 0; i < 3; ++i) {
      const Header& h = kHeaders[i];
      if (whole)
        draw_card_whole_rectangle(c.d, c.win, c.gc, *cards[i], h.x, kHeaderY1);
      else
        xf::draw_polished(c.d, c.win, c.gc, style, h.x, kHeaderY1, h.x + h.w, kHeaderY2);
    }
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
  auto verdict = [](bool ok) { return ok ? "ok" : "MISSED"; };
  const double warm_control = get("WarmDraw/control"), cold_panel = get("ColdRender/panel");
  const double warm_panel = get("WarmDraw/panel"), cold_draw_panel = get("ColdDraw/panel");
  const double whole_control = get("WholeRectangle/control");
  const double whole_panel = get("WholeRectangle/panel");
  std::printf("\n");
  std::printf(
      "warm draw_card, 120 x 34 control: %.3f ms (target <= 0.3 ms) %s; "
      "whole-rectangle blend %.3f ms\n",
      warm_control, verdict(warm_control >= 0 && warm_control <= 0.3), whole_control);
  std::printf("cold render_card_rgba, 920 x 460 panel: %.3f ms (target <= 15 ms) %s\n", cold_panel,
              verdict(cold_panel >= 0 && cold_panel <= 15));
  const double ratio = warm_panel > 0 ? cold_draw_panel / warm_panel : 0;
  std::printf(
      "panel 920 x 460, cold draw / warm draw: %.1fx (target >= 5x) %s; cold %.3f ms, warm "
      "%.3f ms, warm whole-rectangle blend %.3f ms\n",
      ratio, verdict(ratio >= 5), cold_draw_panel, warm_panel, whole_panel);
  std::printf(
      "warm table headers 90/140/660 x 20 through draw_polished: %.3f ms; "
      "whole-rectangle blend %.3f ms (part of the table's 1 ms, see bench_widgets_bench)\n",
      get("Headers/polished"), get("Headers/whole_rectangle"));
  std::printf(
      "for reference: panel bare read back + put %.3f ms; cold render / warm draw %.1fx; flat "
      "control %.3f ms\n",
      get("RoundTrip/panel"), warm_panel > 0 ? cold_panel / warm_panel : 0, get("Flat/control"));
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
BENCHMARK_CAPTURE(whole_rectangle, control, kControl)
    ->Name("WholeRectangle/control")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(whole_rectangle, panel, kPanel)
    ->Name("WholeRectangle/panel")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(headers, polished, false)
    ->Name("Headers/polished")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(headers, whole_rectangle, true)
    ->Name("Headers/whole_rectangle")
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
