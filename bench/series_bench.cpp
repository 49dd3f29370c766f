// How many series the metrics make Prometheus keep: an hour of snapshots, one every 15 s, of a
// node whose processes are born and end all the time (200 alive at once, living 1 to 20 minutes,
// each the worker of one of 24 workloads on 4 GPUs), served with --top 100. The distinct series
// of the hour must stay within the budget the README gives:
//   8 G + 9 + 3 min(N, W)
// for G GPUs, --top N and W workloads (GPU, namespace, pod, container, unit, user, name); with
// --metrics-pids every process that reached the top N is three series of its own instead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "figures.h"
#include "output/metrics.h"

namespace {

constexpr int kGpus = 4, kWorkloads = 24, kAlive = 200, kSnapshots = 240;
constexpr long kTop = 100;

struct Live {
  int32_t pid;
  int workload;
  int ends;  // the snapshot it is gone in
};

Workload workload_of(int w) {
  Workload workload;
  if (w % 3 == 0) {
    workload.unit = "svc-" + std::to_string(w) + ".service";
  } else {
    workload.container_runtime = "containerd";
    workload.container = "worker";
    workload.pod = "job-" + std::to_string(w) + "-7d9f8b6c4-x2v9k";
    workload.pod_namespace = "team-" + std::to_string(w % 4);
  }
  return workload;
}

// The distinct series of an hour of churn, and how many processes lived in it.
struct Hour {
  size_t series = 0, processes = 0;
};

Hour simulate(const MetricsSeries& options) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> lifetime(4, 80), which(0, kWorkloads - 1);
  int32_t next_pid = 1000;
  std::vector<Live> alive;
  for (int i = 0; i < kAlive; ++i) alive.push_back({next_pid++, which(random), lifetime(random)});
  std::unordered_set<std::string> series;
  Snapshot snapshot;
  for (int g = 0; g < kGpus; ++g) {
    GpuDevice d;
    d.index = g;
    d.name = "NVIDIA A100-SXM4-80GB";
    d.driver = "nvidia";
    d.uuid = "GPU-" + std::to_string(g);
    d.pci = "00000000:" + std::to_string(10 + g) + ":00.0";
    d.memory_total_bytes = 80ull << 30;
    d.memory_used_bytes = 40ull << 30;
    d.utilization_percent = 50;
    d.temperature_celsius = 60;
    d.power_watts = 300;
    d.power_limit_watts = 400;
    snapshot.devices.push_back(d);
  }
  snapshot.sources = {{"nvml", true, true, ""}, {"drm", false, false, ""}};
  snapshot.answered = true;
  for (int at = 0; at < kSnapshots; ++at) {
    for (Live& p : alive)
      if (p.ends <= at) p = {next_pid++, which(random), at + lifetime(random)};
    snapshot.rows.clear();
    for (const Live& p : alive) {
      VramUser row;
      row.pid = p.pid;
      row.gpu = p.workload % kGpus;
      set_memory(row, uint64_t(1 + p.pid % 997) << 20);
      row.gpu_percent = p.pid % 100;
      ProcessTexts texts;
      texts.comm = p.workload % 2 ? "python3" : "tritonserver";
      texts.user = std::to_string(1000 + p.workload % 5);
      texts.workload = workload_of(p.workload);
      row.texts.assign(texts);
      snapshot.rows.push_back(std::move(row));
    }
    std::sort(snapshot.rows.begin(), snapshot.rows.end(), cmp_mem);
    snapshot.taken_at = 1.7e9 + 15.0 * at;
    snapshot.duration_seconds = 0.01;
    const std::string text = snapshot_metrics(snapshot, kTop, options);
    for (size_t line = 0; line < text.size();) {
      const size_t end = text.find('\n', line);
      if (text[line] != '#') series.insert(text.substr(line, text.rfind(' ', end) - line));
      line = end + 1;
    }
  }
  return {series.size(), size_t(next_pid - 1000)};
}

void BM_SeriesOverAnHour(benchmark::State& state) {
  MetricsSeries options;
  options.pids = state.range(0) != 0;
  Hour hour;
  for (auto _ : state) hour = simulate(options);
  state.counters["series"] = double(hour.series);
  state.counters["processes"] = double(hour.processes);
}
BENCHMARK(BM_SeriesOverAnHour)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double by_workload = reporter.counter("BM_SeriesOverAnHour/0/iterations:1", "series");
  const double by_pid = reporter.counter("BM_SeriesOverAnHour/1/iterations:1", "series");
  const double processes = reporter.counter("BM_SeriesOverAnHour/1/iterations:1", "processes");
  const double budget = 8 * kGpus + 9 + 3 * std::min<long>(kTop, kWorkloads);
  std::printf(
      "distinct series in an hour of churn (%d GPUs, %d workloads, %.0f processes): %.0f "
      "(target <= budget 8 G + 9 + 3 min(N, W) = %.0f) %s; with --metrics-pids %.0f\n",
      kGpus, kWorkloads, processes, by_workload, budget, verdict(by_workload <= budget), by_pid);
  return 0;
}
