// Full repaints with warm caches: the application's table (24 rows of three cells) must draw in
// at most 1 ms on Xvfb; the entry with 40 bytes measures a prefix per glyph.
#include <benchmark/benchmark.h>

#include "widget_scene.h"
#include "xvfb.h"

namespace {

struct AppWindow {
  Display* d = test_display();
  int screen = QVXDefaultScreen(d);
  Window win = XCreateSimpleWindow(d, QVXRootWindow(d, screen), 0, 0, 960, 640, 0, 0,
                                   QVXWhitePixel(d, screen));
  GC gc = XCreateGC(d, win, 0, nullptr);
  SStyle_Manager styles{{}, d, win, screen, gc, 0};
  AppWidgets* scene = nullptr;

  explicit AppWindow(const char* theme) {
    xf::design_ref() = Design{};
    qv_theme_active_ref() = qv_find_theme(theme);
    qv_apply_design(qv_theme_active_ref());
    XMapWindow(d, win);
    styles.add_style_ex("default", {230, 230, 230}, {200, 210, 230}, {150, 150, 150}, {20, 20, 20},
                        6, 1, "-misc-fixed-medium-r-normal--13-*");
    scene = new AppWidgets(d, screen, win, gc, &styles);
    scene->top.set_text(std::string(40, '7'));
    scene->top.max_length = 0;
    scene->top.focused = true;
    scene->draw_all();  // warm the caches
    XSync(d, False);
  }
  ~AppWindow() {
    delete scene;
    XFreeGC(d, gc);
    XDestroyWindow(d, win);
    XSync(d, False);
  }
};

// Arg 0: flat look without a theme; 1: the rounded look of "github-dark".
const char* theme_for(const benchmark::State& state) { return state.range(0) ? "github-dark" : ""; }

void BM_DrawAppTable(benchmark::State& state) {
  AppWindow w(theme_for(state));
  for (auto _ : state) {
    w.scene->table.draw();
    XSync(w.d, False);
  }
  state.SetLabel(std::string(state.range(0) ? "rounded" : "flat") + "; target <= 1 ms");
}
BENCHMARK(BM_DrawAppTable)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DrawEntry40(benchmark::State& state) {
  AppWindow w(theme_for(state));
  for (auto _ : state) {
    w.scene->top.draw();
    XSync(w.d, False);
  }
  state.SetLabel(state.range(0) ? "rounded" : "flat");
}
BENCHMARK(BM_DrawEntry40)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DrawAllEightWidgets(benchmark::State& state) {
  AppWindow w(theme_for(state));
  for (auto _ : state) {
    w.scene->draw_all();
    XSync(w.d, False);
  }
  state.SetLabel(state.range(0) ? "rounded" : "flat");
}
BENCHMARK(BM_DrawAllEightWidgets)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
