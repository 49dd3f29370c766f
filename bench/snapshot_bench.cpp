// A snapshot's own work, without the tool: parse the tool's lines, name each pid from /proc, sort.
// Targets: 100 lines well under 1 ms; per-line cost growing no worse than n log n up to 100,000.
// The sources: a snapshot through the stand-in NVML library with 100 processes at least 10 times
// faster than through the stand-in tool; a DRM snapshot of a fixture tree of 1,000 processes with
// 20 fds each (1 in 10 a DRM fd) at most 1.5 times a bare readlink walk of the same tree; the
// attribution of those 1,000 processes (cgroup file, parse, names from a warm cache) at most 10%
// of that snapshot without it.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "drm_desktop.h"
#include "figures.h"
#include "floor.h"
#include "live_pids.h"
#include "memory_dir.h"
#include "snapshot.h"
#include "sources/nvml.h"
#include "sources/process_info.h"
#include "sources/tool_query.h"
#include "sources/workload.h"
#include "temp_dir.h"

namespace {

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
    for (VramUser& row : rows) row.texts.edit().comm = read_process_name(row.pid);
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
  for (auto _ : state) {
    std::string comm = read_process_name(1);
    benchmark::DoNotOptimize(comm);
  }
}
BENCHMARK(BM_ReadOneName)->Unit(benchmark::kMicrosecond);

// 100 live processes in NVML's lists (half of them in both) and in the tool's lines.
struct HundredProcesses {
  TempDir dir;
  std::string sysfs = dir.file("sys");  // DRM cards: none, so nothing more to look at
  std::string lines;
  HundredProcesses() {
    static const std::vector<int> pids = live_pids();
    std::string config = "driver 550.54.14\ndevice GPU-1 85899345920 1073741824 Bench GPU\n";
    for (int i = 0; i < 100; ++i) {
      // Live processes where there are enough, else pids that no process has.
      const size_t k = size_t(i);
      const std::string pid = std::to_string(k < pids.size() ? pids[k] : 4194000 + i);
      config += "compute " + pid + " " + std::to_string((i + 1) * 1048576) + "\n";
      if (i % 2) config += "graphics " + pid + " " + std::to_string((i + 1) * 1048576) + "\n";
      lines += pid + ", " + std::to_string(i + 1) + "\n";
    }
    write_file(dir.file("config"), config);
    write_file(dir.file("lines"), lines);
    std::filesystem::create_directories(sysfs + "/class/drm");
    setenv("NVML_STANDIN_CONFIG", dir.file("config").c_str(), 1);
    setenv("SMI_STANDIN_LINES", dir.file("lines").c_str(), 1);
    const char* path = std::getenv("PATH");
    const std::string tool_path = std::string(VRAMTALLY_FIXTURES "/tool:") + (path ? path : "/bin");
    setenv("PATH", tool_path.c_str(), 1);
  }
};

HundredProcesses& hundred() {
  static HundredProcesses h;
  return h;
}

void time_source(benchmark::State& state, NvmlSession* nvml) {
  SnapshotPaths paths;
  paths.sysfs = hundred().sysfs;
  size_t rows = 0;
  for (auto _ : state) {
    Snapshot snap = collect_snapshot_with(nvml, 10, paths);
    rows = snap.rows.size();
    benchmark::DoNotOptimize(snap.rows.data());
  }
  if (rows != 100) state.SkipWithError("not every process was found");
}

// Opens the stand-in NVML library built for the benchmarks; false (the benchmark skipped) if not.
bool open_standin(NvmlSession& session, benchmark::State& state) {
  std::string error;
  if (session.open_file(VRAMTALLY_NVML_STANDIN "/current/libnvidia-ml.so.1", error)) return true;
  state.SkipWithError(error.c_str());
  return false;
}

void BM_NvmlSnapshot(benchmark::State& state) {
  hundred();
  NvmlSession session;
  if (!open_standin(session, state)) return;
  time_source(state, &session);
  session.close();
}
BENCHMARK(BM_NvmlSnapshot)->Unit(benchmark::kMicrosecond);

void BM_ToolSnapshot(benchmark::State& state) {
  hundred();
  time_source(state, nullptr);
}
BENCHMARK(BM_ToolSnapshot)->Unit(benchmark::kMicrosecond);

// The two sources alone, without the names, owners and the rest of the snapshot.
void BM_NvmlCollect(benchmark::State& state) {
  hundred();
  NvmlSession session;
  if (!open_standin(session, state)) return;
  std::vector<GpuDevice> devices;
  std::vector<VramUser> rows;
  std::string error;
  for (auto _ : state) {
    devices.clear();
    rows.clear();
    session.collect(devices, rows, error);
    benchmark::DoNotOptimize(rows.data());
  }
  session.close();
  if (rows.size() != 100) state.SkipWithError("not every process was found");
}
BENCHMARK(BM_NvmlCollect)->Unit(benchmark::kMicrosecond);

void BM_ToolQuery(benchmark::State& state) {
  hundred();
  std::vector<VramUser> rows;
  for (auto _ : state) {
    rows.clear();
    run_tool_query(rows);
    benchmark::DoNotOptimize(rows.data());
  }
  if (rows.size() != 100) state.SkipWithError("not every process was found");
}
BENCHMARK(BM_ToolQuery)->Unit(benchmark::kMicrosecond);

// 1,000 processes with 20 open files each: sockets, pipes, files and, at fds 3 and 13, a DRM
// client each (amdgpu, with the common keys).
struct ThousandProcesses {
  std::unique_ptr<TempDir> dir = in_memory_dir();
  DrmTree tree{dir->file("tree")};
  ThousandProcesses() {
    tree.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n",
              {{"mem_info_vram_total", "17163091968\n"}, {"mem_info_vram_used", "1073741824\n"}});
    int client = 100;
    for (int pid = 1000; pid < 2000; ++pid) {
      tree.process(pid, "worker-" + std::to_string(pid));
      place(pid);
      for (int fd = 0; fd < 20; ++fd) {
        if (fd % 10 == 3) {
          std::string text = with(kAmdgpuCurrent, "\t11\n", "\t" + std::to_string(client++) + "\n");
          tree.open_file(pid, fd, fd == 3 ? "/dev/dri/renderD128" : "/dev/dri/card0", text.c_str());
        } else if (fd < 3) {
          tree.open_file(pid, fd, "/dev/pts/" + std::to_string(fd), kFdinfoHead);
        } else {
          const std::string n = std::to_string(pid * 20 + fd);
          const std::string target = fd % 3 == 0   ? "socket:[" + n + "]"
                                     : fd % 3 == 1 ? "pipe:[" + n + "]"
                                                   : "/home/user/file" + n + ".bin";
          tree.open_file(pid, fd, target, kFdinfoHead);
        }
      }
    }
  }

  // A quarter each: Docker containers, containers of pods (four to a pod), services, sessions;
  // with the node's files that name them under <root>/node.
  void place(int pid) {
    char id[65];
    std::snprintf(id, sizeof id, "%064x", pid);
    char uid[37];
    std::snprintf(uid, sizeof uid, "%08x-0000-4000-8000-%012x", pid / 16, pid / 16);
    std::string uid_ = uid;
    for (char& c : uid_)
      if (c == '-') c = '_';
    const std::string pod = "job-" + std::to_string(pid / 16);
    std::string cgroup;
    switch (pid % 4) {
      case 0:
        cgroup = std::string("0::/system.slice/docker-") + id + ".scope\n";
        tree.file("node/var/lib/docker/containers/" + std::string(id) + "/config.v2.json",
                  "{\"ID\":\"" + std::string(id) + "\",\"Name\":\"/web-" + std::to_string(pid) +
                      "\",\"Config\":{\"Env\":[\"A=1\"]}}");
        break;
      case 1:
        cgroup = "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + uid_ +
                 ".slice/cri-containerd-" + id + ".scope\n";
        tree.file("node/var/log/pods/ml_" + pod + "_" + uid + "/c" + std::to_string(pid) + "/0.log",
                  "");
        tree.file(
            "node/var/log/containers/" + pod + "_ml_c" + std::to_string(pid) + "-" + id + ".log",
            "");
        break;
      case 2:
        cgroup = "0::/system.slice/worker-" + std::to_string(pid) + ".service\n";
        break;
      default:
        cgroup = "0::/user.slice/user-1000.slice/session-" + std::to_string(pid) + ".scope\n";
    }
    tree.file("proc/" + std::to_string(pid) + "/cgroup", cgroup);
  }
};

ThousandProcesses& thousand() {
  static ThousandProcesses t;
  return t;
}

// The attribution alone, as a snapshot of 1,000 rows does it: each process's cgroup file read
// and parsed, its names from a cache that has seen every id before.
void BM_Attribution(benchmark::State& state) {
  const std::string& proc = thousand().tree.proc();
  WorkloadNames names(thousand().dir->file("tree/node"));
  for (int pid = 1000; pid < 2000; ++pid) read_workload(pid, proc, names);
  const size_t lookups = names.lookups();
  size_t named = 0;
  for (auto _ : state) {
    named = 0;
    for (int pid = 1000; pid < 2000; ++pid)
      named += read_workload(pid, proc, names).container.empty() ? 0 : 1;
    benchmark::DoNotOptimize(named);
  }
  if (names.lookups() != lookups) state.SkipWithError("a known id was looked up again");
  if (named != 500) state.SkipWithError("not every container was named");
  state.counters["lookups_when_cold"] = double(lookups);
}
BENCHMARK(BM_Attribution)->Unit(benchmark::kMillisecond);

// The floor: every process's fd directory listed and each link read, as simply as it goes.
void BM_ReadlinkWalk(benchmark::State& state) {
  const std::string& proc = thousand().tree.proc();
  size_t links = 0;
  for (auto _ : state) benchmark::DoNotOptimize(links = floor_walk(proc.c_str()));
  if (links != 20000) state.SkipWithError("the tree is not as built");
}
BENCHMARK(BM_ReadlinkWalk)->Unit(benchmark::kMillisecond);

// A whole snapshot of the tree: NVML answers with no GPU (as beside an AMD card), then the scan.
void BM_DrmSnapshot(benchmark::State& state) {
  SnapshotPaths paths;
  paths.procfs = thousand().tree.proc();
  paths.sysfs = thousand().tree.sys();
  TempDir dir;
  write_file(dir.file("config"), "driver 550.54.14\n");
  setenv("NVML_STANDIN_CONFIG", dir.file("config").c_str(), 1);
  NvmlSession session;
  if (!open_standin(session, state)) return;
  size_t rows = 0;
  for (auto _ : state) {
    Snapshot snap = collect_snapshot_with(&session, 10, paths);
    rows = snap.rows.size();
    benchmark::DoNotOptimize(snap.rows.data());
  }
  session.close();
  if (rows != 1000) state.SkipWithError("not every process was found");
}
BENCHMARK(BM_DrmSnapshot)->Unit(benchmark::kMillisecond);

// The same snapshot with all 1,000 rows named and attributed, from the node's files.
void BM_DrmSnapshotNamingAll(benchmark::State& state) {
  SnapshotPaths paths;
  paths.procfs = thousand().tree.proc();
  paths.sysfs = thousand().tree.sys();
  paths.rootfs = thousand().dir->file("tree/node");
  TempDir dir;
  write_file(dir.file("config"), "driver 550.54.14\n");
  setenv("NVML_STANDIN_CONFIG", dir.file("config").c_str(), 1);
  NvmlSession session;
  if (!open_standin(session, state)) return;
  size_t named = 0;
  for (auto _ : state) {
    Snapshot snap = collect_snapshot_with(&session, 1000, paths);
    named = 0;
    for (const VramUser& row : snap.rows) named += row.texts->workload.container.empty() ? 0 : 1;
    benchmark::DoNotOptimize(snap.rows.data());
  }
  session.close();
  if (named != 500) state.SkipWithError("not every container was named");
}
BENCHMARK(BM_DrmSnapshotNamingAll)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double nvml = reporter.get("BM_NvmlSnapshot"), tool = reporter.get("BM_ToolSnapshot");
  if (!std::isnan(nvml) && !std::isnan(tool))
    std::printf(
        "100 processes: NVML %.1f us, the tool %.1f us per snapshot: %.1fx (target >= 10x) %s\n",
        nvml, tool, tool / nvml, verdict(tool >= 10 * nvml));
  const double collect = reporter.get("BM_NvmlCollect"), query = reporter.get("BM_ToolQuery");
  if (!std::isnan(collect) && !std::isnan(query))
    std::printf(
        "  the sources alone: NVML %.1f us, the tool's query %.1f us; the rest is naming\n"
        "  the 100 processes from /proc, which both pay\n",
        collect, query);
  const double drm = reporter.get("BM_DrmSnapshot"), walk = reporter.get("BM_ReadlinkWalk");
  if (!std::isnan(drm) && !std::isnan(walk))
    std::printf(
        "1,000 processes x 20 fds: DRM snapshot %.0f us, readlink walk %.0f us: %.2fx "
        "(target <= 1.5x) %s\n",
        drm, walk, drm / walk, verdict(drm <= 1.5 * walk));
  const double attribution = reporter.get("BM_Attribution");
  const double naming_all = reporter.get("BM_DrmSnapshotNamingAll");
  if (!std::isnan(attribution) && !std::isnan(naming_all))
    std::printf(
        "1,000 processes attributed from a warm cache: %.0f us, the snapshot naming them all "
        "%.0f us without it: %.1f%% (target <= 10%%) %s\n",
        attribution, naming_all - attribution, 100 * attribution / (naming_all - attribution),
        verdict(attribution <= 0.1 * (naming_all - attribution)));
  double small = reporter.get("BM_ParseNameSort/100");
  double large = reporter.get("BM_ParseNameSort/100000");
  if (std::isnan(small) || std::isnan(large)) return 0;  // filtered out
  double small_line = small / 100, large_line = large / 100000;
  double ratio = large_line / small_line;
  double bound = std::log(100000.0) / std::log(100.0);  // n log n, per line
  std::printf("100 lines: %.1f us per snapshot (target: well under 1000 us) %s\n", small,
              verdict(small < 1000));
  std::printf("  of which parse and sort %.1f us; one /proc name read %.2f us\n",
              reporter.get("BM_ParseSortOnly/100"), reporter.get("BM_ReadOneName"));
  std::printf(
      "per line: %.3f us at 100, %.3f us at 100000; ratio %.2f (target <= %.2f, n log n) %s\n",
      small_line, large_line, ratio, bound, verdict(ratio <= bound));
  return 0;
}
