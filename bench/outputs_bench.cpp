// The modes without a window: the real `vramtally --once` from process start to exit, beside
// `true` (the floor of any process start), and the outputs of one snapshot of 100 processes.
// Targets: --once with the stand-in NVML answering 100 processes at most 10 ms; the metrics file
// for 100 processes (text, temporary file, rename) at most 1 ms.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "figures.h"
#include "live_pids.h"
#include "output/json.h"
#include "output/metrics.h"
#include "snapshot.h"
#include "spawn.h"
#include "temp_dir.h"
#include "tool_lines.h"

namespace {

// The stand-in tool first on PATH, answering with `lines_file`.
std::vector<std::string> tool_environment(const std::string& lines_file) {
  const char* path = std::getenv("PATH");
  return run_environment(std::string(kStandInToolDir) + ":" + (path ? path : "/usr/bin:/bin"),
                         {"SMI_STANDIN_LINES=" + lines_file});
}

std::string hundred_lines() {
  std::string text;
  int mib = 100;
  for (int pid : live_pids(100)) text += std::to_string(pid) + ", " + std::to_string(mib++) + "\n";
  return text;
}

void time_program(benchmark::State& state, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env) {
  for (auto _ : state)
    if (spawn_and_wait(argv, env) != 0) return state.SkipWithError("the program failed");
}

void time_program(benchmark::State& state, const std::vector<std::string>& argv) {
  ToolLines lines(hundred_lines());
  time_program(state, argv, tool_environment(lines.file()));
}

// The stand-in NVML library answering 100 compute processes on one GPU; no tool on PATH.
void BM_OnceNvmlStartToExit(benchmark::State& state) {
  TempDir dir;
  write_file(dir.file("nvml"), nvml_config_of_live_pids(100));
  time_program(state, {VRAMTALLY_BINARY, "--once"},
               run_environment("/nonexistent", {std::string("LD_LIBRARY_PATH=") +
                                                    VRAMTALLY_NVML_STANDIN + "/current",
                                                "NVML_STANDIN_CONFIG=" + dir.file("nvml")}));
}
BENCHMARK(BM_OnceNvmlStartToExit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrueStartToExit(benchmark::State& state) { time_program(state, {"/bin/true"}); }
BENCHMARK(BM_TrueStartToExit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OnceStartToExit(benchmark::State& state) {
  time_program(state, {VRAMTALLY_BINARY, "--once"});
}
BENCHMARK(BM_OnceStartToExit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OnceJsonStartToExit(benchmark::State& state) {
  time_program(state, {VRAMTALLY_BINARY, "--once", "--json", "--top", "100"});
}
BENCHMARK(BM_OnceJsonStartToExit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stand-in tool alone (a shell script printing 100 lines): what --once waits for.
void BM_StandInTool(benchmark::State& state) {
  time_program(state,
               {std::string(kStandInToolDir) + "/nvidia-smi",
                "--query-compute-apps=pid,used_memory,gpu_uuid", "--format=csv,noheader,nounits"});
}
BENCHMARK(BM_StandInTool)->Unit(benchmark::kMillisecond)->UseRealTime();

Snapshot hundred_processes() {
  Snapshot s;
  for (int i = 0; i < 2; ++i) {
    GpuDevice d;
    d.index = i;
    d.name = "NVIDIA A100-SXM4-80GB";
    d.driver = "nvidia";
    d.memory_total_bytes = 85899345920ull;
    d.memory_used_bytes = 4294967296ull;
    s.devices.push_back(d);
  }
  for (int i = 0; i < 100; ++i) {
    VramUser row{};
    row.pid = 10000 + i;
    row.mem_bytes = uint64_t(1000 - i) << 20;
    row.mem_mib = *row.mem_bytes >> 20;
    row.texts.edit().comm = "python3-w" + std::to_string(i) + "\"x\"";
    row.texts.edit().user = "alice";
    row.gpu = i % 2;
    s.rows.push_back(row);
  }
  s.status = "vramtally: 100 GPU processes (top 100 by GPU memory)";
  s.answered = true;
  return s;
}

void BM_MetricsFile100(benchmark::State& state) {
  const Snapshot s = hundred_processes();
  TempDir dir;
  const std::string path = dir.file("vramtally.prom");
  std::string error;
  for (auto _ : state)
    if (!replace_file(path, snapshot_metrics(s, 100), error))
      return state.SkipWithError(error.c_str());
}
BENCHMARK(BM_MetricsFile100)->Unit(benchmark::kMicrosecond);

void BM_MetricsText100(benchmark::State& state) {
  const Snapshot s = hundred_processes();
  for (auto _ : state) benchmark::DoNotOptimize(snapshot_metrics(s, 100));
}
BENCHMARK(BM_MetricsText100)->Unit(benchmark::kMicrosecond);

// The document, with each process's command line read from /proc (here: not found).
void BM_JsonDocument100(benchmark::State& state) {
  const Snapshot s = hundred_processes();
  JsonContext context;
  context.time = "2024-05-01T12:00:00Z";
  context.host = "node";
  for (auto _ : state) benchmark::DoNotOptimize(snapshot_json(s, 100, context));
}
BENCHMARK(BM_JsonDocument100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double floor = reporter.get("BM_TrueStartToExit/real_time") / 1000;
  const double nvml = reporter.get("BM_OnceNvmlStartToExit/real_time") / 1000;
  const double once = reporter.get("BM_OnceStartToExit/real_time") / 1000;
  const double tool = reporter.get("BM_StandInTool/real_time") / 1000;
  const double file = reporter.get("BM_MetricsFile100");
  if (!std::isnan(nvml))
    std::printf(
        "--once, stand-in NVML answering 100 processes, start to exit: %.2f ms (target <= 10 ms) "
        "%s; floor `true` %.2f ms\n",
        nvml, verdict(nvml <= 10), floor);
  if (!std::isnan(once))
    std::printf("  through the stand-in tool instead: %.2f ms, of which the tool alone %.2f ms\n",
                once, tool);
  if (!std::isnan(file))
    std::printf("metrics file for 100 processes: %.1f us (target <= 1000 us) %s\n", file,
                verdict(file <= 1000));
  return 0;
}
