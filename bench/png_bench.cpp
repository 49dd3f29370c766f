// The screenshot's two costs: encoding and writing the PNG, and reading the window's pixels.
#include <benchmark/benchmark.h>

#include <quorvel/png.h>

#include "temp_dir.h"
#include "xvfb.h"

namespace {

constexpr int kWidth = 960, kHeight = 680;  // the default window

std::vector<uint8_t> picture() {
  std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 31 + i / 97);
  return rgb;
}

void BM_WritePng960x680(benchmark::State& state) {
  TempDir dir;
  std::vector<uint8_t> rgb = picture();
  std::string path = dir.file("shot.png"), error;
  for (auto _ : state) {
    if (!qv_write_png_rgb(path, kWidth, kHeight, rgb, error)) state.SkipWithError(error.c_str());
  }
  state.SetLabel("target <= 60 ms");
}
BENCHMARK(BM_WritePng960x680)->Unit(benchmark::kMillisecond);

// One capture as the screenshot takes it, without its 300 ms settle pause.
void BM_CaptureWindow960x680(benchmark::State& state) {
  Display* d = test_display();
  if (!d) {
    state.SkipWithError("no X server");
    return;
  }
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, 0, 0x336699);
  XSelectInput(d, w, ExposureMask);
  XMapWindow(d, w);
  XEvent e;
  XWindowEvent(d, w, ExposureMask, &e);
  std::vector<uint8_t> rgb;
  std::string error;
  for (auto _ : state) {
    if (!qv_capture_window_rgb(d, w, kWidth, kHeight, rgb, error))
      state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetLabel("target <= 30 ms");
  XDestroyWindow(d, w);
  XSync(d, False);
}
BENCHMARK(BM_CaptureWindow960x680)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
