// The history's cost: 1,000 stand-in processes (the stand-in NVML library answering them on one
// GPU) recorded for 2,000 snapshots. Targets: a sample costs at most 5% of the snapshot it
// records, and the history holds at most 4 MiB (resident memory measured as it fills).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "figures.h"
#include "history.h"
#include "snapshot.h"
#include "sources/nvml.h"
#include "temp_dir.h"

namespace {

constexpr int kProcesses = 1000;
constexpr int kSnapshots = 2000;
constexpr double kBoundMiB = 4;

// The stand-in library's answer: 1,000 compute processes with pids no process has.
struct ThousandProcesses {
  TempDir dir;
  std::string sysfs = dir.file("sys");
  ThousandProcesses() {
    std::string config = "driver 550.54.14\ndevice GPU-1 85899345920 1073741824 Bench GPU\n";
    for (int i = 0; i < kProcesses; ++i)
      config +=
          "compute " + std::to_string(4000000 + i) + " " + std::to_string((i + 1) * 1048576) + "\n";
    write_file(dir.file("config"), config);
    std::filesystem::create_directories(sysfs + "/class/drm");
    setenv("NVML_STANDIN_CONFIG", dir.file("config").c_str(), 1);
  }
};

ThousandProcesses& thousand() {
  static ThousandProcesses t;
  return t;
}

bool take(NvmlSession& session, Snapshot& snapshot, std::string& error) {
  if (!session.open_file(VRAMTALLY_NVML_STANDIN "/current/libnvidia-ml.so.1", error)) return false;
  SnapshotPaths paths;
  paths.sysfs = thousand().sysfs;
  snapshot = collect_snapshot_with(&session, 10, paths);
  return true;
}

// The snapshot with every figure moved by `step` MiB, so the samples differ.
Snapshot varied(const Snapshot& base, int step) {
  Snapshot s = base;
  for (size_t i = 0; i < s.rows.size(); ++i)
    set_memory(s.rows[i], *s.rows[i].mem_bytes + uint64_t((step * 7 + int(i)) % 64) * 1048576);
  return s;
}

void BM_Snapshot(benchmark::State& state) {
  thousand();
  NvmlSession session;
  Snapshot snapshot;
  std::string error;
  if (!take(session, snapshot, error)) return state.SkipWithError(error.c_str());
  SnapshotPaths paths;
  paths.sysfs = thousand().sysfs;
  for (auto _ : state) {
    snapshot = collect_snapshot_with(&session, 10, paths);
    benchmark::DoNotOptimize(snapshot.rows.data());
  }
  session.close();
  if (snapshot.rows.size() != size_t(kProcesses)) state.SkipWithError("not every process found");
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

// A full history (every ring at its limit), so each sample also drops the oldest.
void BM_RecordSample(benchmark::State& state) {
  thousand();
  NvmlSession session;
  Snapshot base;
  std::string error;
  if (!take(session, base, error)) return state.SkipWithError(error.c_str());
  session.close();
  std::vector<Snapshot> samples;
  for (int i = 0; i < 16; ++i) samples.push_back(varied(base, i));
  History history;
  double t = 0;
  for (size_t i = 0; i < history.capacity(); ++i) history.record(samples[i % 16], t += 2);
  size_t i = 0;
  for (auto _ : state) history.record(samples[i++ % 16], t += 2);
  if (history.process_count() != size_t(kProcesses)) state.SkipWithError("processes were lost");
}
BENCHMARK(BM_RecordSample)->Unit(benchmark::kMicrosecond);

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = -1;
  while (status >> key)
    if (key == "VmRSS:" && status >> value) break;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double snapshot = reporter.get("BM_Snapshot"), sample = reporter.get("BM_RecordSample");
  if (!std::isnan(snapshot) && !std::isnan(sample))
    std::printf(
        "1,000 processes: a snapshot %.0f us, recording it %.1f us: %.1f%% (target <= 5%%) %s\n",
        snapshot, sample, 100 * sample / snapshot, verdict(sample <= 0.05 * snapshot));

  NvmlSession session;
  Snapshot base;
  std::string error;
  if (!take(session, base, error)) {
    std::printf("memory: skipped (%s)\n", error.c_str());
    return 0;
  }
  session.close();
  std::vector<Snapshot> samples;
  for (int i = 0; i < 16; ++i) samples.push_back(varied(base, i));
  const long before = resident_kib();
  {
    History history;
    for (int i = 0; i < kSnapshots; ++i) history.record(samples[size_t(i) % 16], 2.0 * i);
    const double grown = (resident_kib() - before) / 1024.0;
    const double held = double(history.storage_bytes()) / (1024.0 * 1024.0);
    std::printf(
        "1,000 processes x 2,000 snapshots (%zu kept): resident memory grew %.2f MiB, the "
        "history holds %.2f MiB (target <= %.0f MiB) %s\n",
        history.size(), grown, held, kBoundMiB, verdict(grown <= kBoundMiB && held <= kBoundMiB));
  }
  return 0;
}
