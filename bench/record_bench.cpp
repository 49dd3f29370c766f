// Recording's cost and size, and how fast a recording answers. Targets: appending a snapshot of
// 1,000 rows costs at most 2 ms and at most 5% of taking that snapshot; a day at 2 s with 50
// steady processes grows the file by at most 10 MiB (beside the same day as CSV of every field,
// and a day with a process born and ended every minute); --at over 7 days answers in at most
// 50 ms and --between over one hour in at most 200 ms (the whole program, from start to exit).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "figures.h"
#include "history.h"
#include "record/recorder.h"
#include "record/recording.h"
#include "snapshot.h"
#include "sources/nvml.h"
#include "spawn.h"
#include "temp_dir.h"

namespace {

constexpr int kProcesses = 1000;
constexpr double kT0 = 1799110800;  // 2027-01-05T01:00:00Z
constexpr double kRefresh = 2;
constexpr int kDay = int(86400 / kRefresh);
constexpr uint64_t kMiB = 1048576;

// The stand-in library's answer: 1,000 compute processes with pids no process has.
struct ThousandProcesses {
  TempDir dir;
  std::string sysfs = dir.file("sys");
  ThousandProcesses() {
    std::string config = "driver 550.54.14\ndevice GPU-1 85899345920 1073741824 Bench GPU\n";
    for (int i = 0; i < kProcesses; ++i)
      config +=
          "compute " + std::to_string(4000000 + i) + " " + std::to_string((i + 1) * kMiB) + "\n";
    write_file(dir.file("config"), config);
    std::filesystem::create_directories(sysfs + "/class/drm");
    setenv("NVML_STANDIN_CONFIG", dir.file("config").c_str(), 1);
  }
};

ThousandProcesses& thousand() {
  static ThousandProcesses t;
  return t;
}

// A snapshot as a recording driver takes it: every row it keeps named.
Snapshot take(NvmlSession& session) {
  SnapshotPaths paths;
  paths.sysfs = thousand().sysfs;
  return collect_snapshot_with(&session, 10, paths, long(kTimedRows));
}

// Rows as a busy server's: each with its own name, owner and command line.
void name_rows(Snapshot& s) {
  for (size_t i = 0; i < s.rows.size(); ++i) {
    ProcessTexts& t = s.rows[i].texts.edit();
    t.comm = "worker-" + std::to_string(i % 97);
    t.user = "user" + std::to_string(i % 13);
    t.command = "/usr/bin/python3 -m serve --shard " + std::to_string(i) + " --port 8" +
                std::to_string(i % 1000);
    s.rows[i].start_time = 100000 + i;
  }
}

void BM_Snapshot(benchmark::State& state) {
  thousand();
  NvmlSession session;
  std::string error;
  if (!session.open_file(VRAMTALLY_NVML_STANDIN "/current/libnvidia-ml.so.1", error))
    return state.SkipWithError(error.c_str());
  Snapshot snapshot;
  for (auto _ : state) {
    snapshot = take(session);
    benchmark::DoNotOptimize(snapshot.rows.data());
  }
  session.close();
  if (snapshot.rows.size() != size_t(kProcesses)) state.SkipWithError("not every process found");
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

// Appending 1,000 rows: all the same as the snapshot before (a steady server), or every one's
// memory changed (the most an append writes).
void BM_Append(benchmark::State& state) {
  const bool changing = state.range(0) != 0;
  thousand();
  NvmlSession session;
  std::string error;
  if (!session.open_file(VRAMTALLY_NVML_STANDIN "/current/libnvidia-ml.so.1", error))
    return state.SkipWithError(error.c_str());
  Snapshot base = take(session);
  session.close();
  name_rows(base);
  TempDir dir;
  Recorder recorder;
  if (!recorder.open(dir.file("r.db"), 7 * 86400, error)) return state.SkipWithError(error.c_str());
  std::vector<Snapshot> samples(changing ? 16 : 1, base);
  for (size_t k = 0; k < samples.size(); ++k)
    for (size_t i = 0; i < samples[k].rows.size(); ++i)
      set_memory(samples[k].rows[i], *samples[k].rows[i].mem_bytes + (k * 7 + i) % 64 * kMiB);
  double t = kT0;
  size_t n = 0;
  for (auto _ : state)
    if (!recorder.append(samples[n++ % samples.size()], t += kRefresh, nullptr, error))
      return state.SkipWithError(error.c_str());
}
BENCHMARK(BM_Append)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

VramUser steady_row(int i) {
  VramUser row;
  row.pid = 1000 + i;
  row.gpu = i % 2;
  row.start_time = 5000 + uint64_t(i);
  ProcessTexts& t = row.texts.edit();
  t.comm = "python3";
  t.user = "user" + std::to_string(i % 7);
  t.command = "/usr/bin/python3 train.py --run " + std::to_string(i) + " --data /srv/data";
  set_memory(row, (1024 + uint64_t(i) * 37) * kMiB);
  return row;
}

// Two GPUs whose utilisation moves every snapshot, `steady` processes that hold still, and with
// `churn` one more process born every minute that lives ten minutes.
Snapshot server_at(int k, int steady, bool churn) {
  Snapshot s;
  for (int g = 0; g < 2; ++g) {
    GpuDevice d;
    d.index = g;
    d.name = "NVIDIA A100-SXM4-80GB";
    d.driver = "nvidia";
    d.uuid = "GPU-" + std::to_string(g);
    d.memory_total_bytes = 81920 * kMiB;
    d.memory_used_bytes = 40000 * kMiB;
    d.utilization_percent = double((k * 7 + g * 13) % 100);
    s.devices.push_back(d);
  }
  for (int i = 0; i < steady; ++i) s.rows.push_back(steady_row(i));
  if (churn) {
    const int minute = k / int(60 / kRefresh);
    for (int m = std::max(0, minute - 9); m <= minute; ++m) {
      VramUser row = steady_row(100000 + m);
      row.texts.edit().command = "/usr/bin/python3 job.py --id " + std::to_string(m);
      s.rows.push_back(row);
    }
  }
  std::sort(s.rows.begin(), s.rows.end(), cmp_mem);
  s.answered = true;
  s.status =
      "vramtally: " + std::to_string(s.rows.size()) + " GPU processes (top 10 by GPU memory)";
  return s;
}

// One snapshot as CSV of every recorded field, a line per row.
size_t csv_bytes(const Snapshot& s, double time) {
  size_t bytes = 0;
  char line[1024];
  for (const VramUser& r : s.rows)
    bytes += size_t(std::snprintf(
        line, sizeof line, "%.3f,%d,%llu,%d,%d,%llu,%llu,%s,%s,%s,,,,,,\n", time, r.pid,
        (unsigned long long)r.start_time, r.gpu, int(r.kind),
        (unsigned long long)r.mem_bytes.value_or(0), (unsigned long long)r.mem_bytes.value_or(0),
        r.texts->user.c_str(), r.texts->comm.c_str(), r.texts->command.c_str()));
  for (const GpuDevice& d : s.devices)
    bytes += size_t(std::snprintf(
        line, sizeof line, "%.3f,gpu,%d,%s,%s,%s,%llu,%llu,%.0f\n", time, d.index, d.name.c_str(),
        d.driver.c_str(), d.uuid.c_str(), (unsigned long long)*d.memory_used_bytes,
        (unsigned long long)*d.memory_total_bytes, *d.utilization_percent));
  return bytes;
}

double file_mib(const std::string& path) {
  double bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    struct stat st;
    if (stat((path + suffix).c_str(), &st) == 0) bytes += double(st.st_size);
  }
  return bytes / (1024.0 * 1024.0);
}

// Records `snapshots` at the default refresh; false with a sentence.
bool record_days(const std::string& path, int snapshots, bool churn, double& csv_mib,
                 std::string& error) {
  Recorder recorder;
  if (!recorder.open(path, 7 * 86400 + 3600, error)) return false;
  History history;
  double csv = 0;
  for (int k = 0; k < snapshots; ++k) {
    const Snapshot s = server_at(k, 50, churn);
    const double t = kT0 + k * kRefresh;
    history.record(s, t);
    if (!recorder.append(s, t, &history, error)) return false;
    csv += double(csv_bytes(s, t));
  }
  csv_mib = csv / (1024.0 * 1024.0);
  return true;
}

double seconds_of(const std::function<void()>& f, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double snapshot = reporter.get("BM_Snapshot");
  for (const char* name : {"BM_Append/0", "BM_Append/1"}) {
    const double append = reporter.get(name);
    if (std::isnan(snapshot) || std::isnan(append)) continue;
    std::printf(
        "append 1,000 rows, %s: %.0f us (target <= 2000 us), %.1f%% of the %.0f us "
        "snapshot (target <= 5%%) %s\n",
        name[10] == '0' ? "all steady" : "every row changed", append, 100 * append / snapshot,
        snapshot, verdict(append <= 2000 && append <= 0.05 * snapshot));
  }

  TempDir dir;
  std::string error;
  for (const bool churn : {false, true}) {
    const std::string path = dir.file(churn ? "churn.db" : "day.db");
    double csv = 0;
    if (!record_days(path, kDay, churn, csv, error)) {
      std::printf("a day: skipped (%s)\n", error.c_str());
      return 1;
    }
    const double mib = file_mib(path);
    std::printf(
        "a day at 2 s, 50 steady processes%s: the file grew %.2f MiB (target <= 10 MiB) "
        "%s; the same day as CSV of every field: %.1f MiB\n",
        churn ? " and one born and ended every minute" : "", mib, verdict(churn || mib <= 10), csv);
  }

  // A week at 2 s with churn, asked by the program itself as a user would.
  const std::string week = dir.file("week.db");
  double csv = 0;
  const auto made = std::chrono::steady_clock::now();
  if (!record_days(week, 7 * kDay, true, csv, error)) {
    std::printf("a week: skipped (%s)\n", error.c_str());
    return 1;
  }
  std::printf("a week recorded in %.0f s: %.1f MiB\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count(),
              file_mib(week));
  const std::vector<std::string> env = run_environment("/usr/bin:/bin", {"TZ=UTC"});
  const std::string at = "2027-01-08T13:12:07Z";  // three and a half days in
  int status = 0;
  const double at_s = seconds_of(
      [&] {
        status |= spawn_and_wait({VRAMTALLY_BINARY, "--once", "--replay", week, "--at", at}, env);
      },
      20);
  std::printf("--once --replay --at over 7 days: %.1f ms, start to exit (target <= 50 ms) %s\n",
              at_s * 1000, verdict(status == 0 && at_s <= 0.05));
  const double between_s = seconds_of(
      [&] {
        status |= spawn_and_wait({VRAMTALLY_BINARY, "--replay", week, "--between",
                                  "2027-01-08T13:00:00Z", "2027-01-08T14:00:00Z"},
                                 env);
      },
      10);
  std::printf("--between over one hour of 7 days: %.1f ms, start to exit (target <= 200 ms) %s\n",
              between_s * 1000, verdict(status == 0 && between_s <= 0.2));
  Recording recording;
  RecordedMoment moment;
  Snapshot out;
  if (recording.open(week, error)) {
    const double in_process = seconds_of(
        [&] {
          if (recording.moment_at(kT0 + 3.5 * 86400, moment, error))
            recording.load(moment, out, error);
        },
        100);
    std::printf("  of which finding and reading the snapshot: %.2f ms (%zu rows)\n",
                in_process * 1000, out.rows.size());
  }
  return status == 0 ? 0 : 1;
}
