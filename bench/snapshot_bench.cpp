// A snapshot's own work, without the tool: parse the tool's lines, name each pid from /proc, sort.
// Targets: 100 lines well under 1 ms; per-line cost growing no worse than n log n up to 100,000.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "snapshot.h"

namespace {

// Pids of processes that exist now, so every line costs a real /proc read as it would live.
std::vector<int> live_pids() {
  std::vector<int> pids;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir))
      if (std::isdigit(static_cast<unsigned char>(e->d_name[0])))
        pids.push_back(std::atoi(e->d_name));
    closedir(dir);
  }
  if (pids.empty()) pids.push_back(1);
  return pids;
}

std::string tool_output(size_t lines) {
  static const std::vector<int> pids = live_pids();
  std::mt19937 random(7);
  std::string text;
  for (size_t i = 0; i < lines; ++i)
    text += std::to_string(pids[i % pids.size()]) + ", " + std::to_string(random() % 40000) + "\n";
  return text;
}

// Feeds the tool's lines from memory to `read`, then sorts what it collected.
template <class Read>
void time_snapshot(benchmark::State& state, Read read) {
  const size_t lines = static_cast<size_t>(state.range(0));
  std::string text = tool_output(lines);
  std::vector<VramUser> rows;
  rows.reserve(lines);
  for (auto _ : state) {
    rows.clear();
    FILE* in = fmemopen(text.data(), text.size(), "r");
    read(in, rows);
    std::fclose(in);
    std::sort(rows.begin(), rows.end(), cmp_mem);
    benchmark::DoNotOptimize(rows.data());
  }
  if (rows.size() != lines) state.SkipWithError("not every line was parsed");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ParseNameSort(benchmark::State& state) {
  time_snapshot(state, [](FILE* in, std::vector<VramUser>& rows) {
    read_tool_lines(in, rows);
    for (VramUser& row : rows) read_process_name(row.pid, row.comm);
  });
}
BENCHMARK(BM_ParseNameSort)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same without the names, to show what the /proc reads cost.
void BM_ParseSortOnly(benchmark::State& state) {
  time_snapshot(state, [](FILE* in, std::vector<VramUser>& rows) { read_tool_lines(in, rows); });
}
BENCHMARK(BM_ParseSortOnly)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

// One name: the kernel's open, read and close of /proc/<pid>/comm, the floor of a line's cost.
void BM_ReadOneName(benchmark::State& state) {
  char comm[256];
  for (auto _ : state) {
    read_process_name(1, comm);
    benchmark::DoNotOptimize(comm);
  }
}
BENCHMARK(BM_ReadOneName)->Unit(benchmark::kMicrosecond);

// Keeps the real time per iteration, in microseconds, by benchmark name.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> micros;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      micros[r.run_name.str()] = r.GetAdjustedRealTime() *
                                 benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                                 benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
  double get(const std::string& name) const {
    auto it = micros.find(name);
    return it == micros.end() ? NAN : it->second;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double small = reporter.get("BM_ParseNameSort/100");
  double large = reporter.get("BM_ParseNameSort/100000");
  if (std::isnan(small) || std::isnan(large)) return 0;  // filtered out
  double small_line = small / 100, large_line = large / 100000;
  double ratio = large_line / small_line;
  double bound = std::log(100000.0) / std::log(100.0);  // n log n, per line
  std::printf("100 lines: %.1f us per snapshot (target: well under 1000 us) %s\n", small,
              small < 1000 ? "met" : "MISSED");
  std::printf("  of which parse and sort %.1f us; one /proc name read %.2f us\n",
              reporter.get("BM_ParseSortOnly/100"), reporter.get("BM_ReadOneName"));
  std::printf(
      "per line: %.3f us at 100, %.3f us at 100000; ratio %.2f (target <= %.2f, n log n) %s\n",
      small_line, large_line, ratio, bound, ratio <= bound ? "met" : "MISSED");
  return 0;
}
