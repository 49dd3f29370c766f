// Option parsing cost: it runs once per start, so it only has to stay negligible.
#include <benchmark/benchmark.h>

#include <quorvel/options.h>

static void BM_ParseTypicalCommandLine(benchmark::State& state) {
  const char* args[] = {"vramtally", "--theme",    "nord", "--geometry",
                        "800x600",   "--interval", "2.5"};
  std::vector<std::string> fields = {"process_count", "procs_running"};
  for (auto _ : state) {
    QvOptions o;
    benchmark::DoNotOptimize(
        qv_options_parse(7, const_cast<char**>(args), "vramtally", "1.0.0", "", {}, fields, o));
  }
}
BENCHMARK(BM_ParseTypicalCommandLine);

BENCHMARK_MAIN();
