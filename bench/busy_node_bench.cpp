// The program on a busy node, each figure beside its floor in the same run, the two timed in
// turns so that the machine's load falls on both alike. Targets:
// - `--once` through the stand-in NVML (100 processes) without DRM cards: at most 2x a bare
//   program that starts, loads NVML and makes a snapshot's calls (`floor nvml`), and under
//   10 ms; beside it `true` and the calls alone, made in this process.
// - The DRM scan of 10,000 and 50,000 fixture processes x 20 fds, one DRM client each: at most
//   1.2x a bare readlinkat walk of the tree; `--once`'s peak memory at 50,000 under 20 MiB.
// - `--once --json --top 100000` over 10,000 rows: at most 1.2x a bare reader of each row's
//   comm and cmdline.
// - The real /proc with 2,000 sleeping processes holding one file that stands for
//   /dev/dri/renderD128, and a sysfs with one amdgpu card (so the walk runs): at most 1.15x the
//   bare walk as a program, and at least 2x faster than `fuser` on that file.
// - A repeating driver's DRM scan on the real /proc with 2,000 sleeping processes, 20 of which
//   hold a file at /dev/dri/renderD128 (a tmpfs of a private mount namespace): CPU time per
//   refresh at --refresh 1 (a full walk every 10 s, the watched scans between) at most 0.3x one
//   full walk, with and without the kernel's client lists (a fixture `clients` file); and
//   `--tui --refresh 1` at 120x40 on the same node below `htop -d 10`'s CPU time a minute.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drm_desktop.h"
#include "figures.h"
#include "floor.h"
#include "live_pids.h"
#include "memory_dir.h"
#include "model.h"
#include "sources/drm.h"
#include "sources/nvml.h"
#include "spawn.h"
#include "temp_dir.h"

namespace {

const char* const kFloor = VRAMTALLY_FLOOR_PROGRAM;
const std::string kNvmlLibrary = VRAMTALLY_NVML_STANDIN "/current/libnvidia-ml.so.1";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? NAN : values[values.size() / 2];
}

// Runs each of `runs` in turn, `rounds` times over; each one's median in milliseconds.
std::vector<double> paired_medians(const std::vector<std::function<bool()>>& runs, int rounds,
                                   benchmark::State& state) {
  std::vector<std::vector<double>> times(runs.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t r = 0; r < runs.size(); ++r) {
      const auto start = std::chrono::steady_clock::now();
      if (!runs[r]()) {
        state.SkipWithError(("run " + std::to_string(r + 1) + " of the round failed").c_str());
        return {};
      }
      times[r].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  std::vector<double> medians;
  for (const auto& t : times) medians.push_back(median(t));
  return medians;
}

void set_counters(benchmark::State& state, const std::vector<std::string>& names,
                  const std::vector<double>& values) {
  for (size_t i = 0; i < names.size() && i < values.size(); ++i)
    state.counters[names[i]] = values[i];
}

// The environment of a run with the stand-in NVML answering from `config`; no tool on PATH.
std::vector<std::string> nvml_environment(const std::string& config) {
  return run_environment("/nonexistent",
                         {std::string("LD_LIBRARY_PATH=") + VRAMTALLY_NVML_STANDIN + "/current",
                          "NVML_STANDIN_CONFIG=" + config});
}

// Neither NVML nor the tool: only the DRM source answers.
std::vector<std::string> drm_environment() {
  return run_environment("/nonexistent", {"LD_LIBRARY_PATH=/nonexistent"});
}

// [SECTION] --once through NVML without DRM cards

void BM_OnceNvmlWithoutDrm(benchmark::State& state) {
  TempDir dir;
  write_file(dir.file("nvml"), nvml_config_of_live_pids(100));
  mkdir(dir.file("sys").c_str(), 0755);  // a sysfs without a drm class
  const auto env = nvml_environment(dir.file("nvml"));
  setenv("NVML_STANDIN_CONFIG", dir.file("nvml").c_str(), 1);
  NvmlSession session;  // loaded once here, as the program loads it once
  std::string error;
  if (!session.open_file(kNvmlLibrary, error)) return state.SkipWithError(error.c_str());
  session.close();
  std::vector<double> m;
  for (auto _ : state)
    m = paired_medians(
        {[&] {
           return spawn_and_wait({VRAMTALLY_BINARY, "--once", "--sysfs", dir.file("sys")}, env) ==
                  0;
         },
         [&] { return spawn_and_wait({"/bin/true"}, env) == 0; },
         [&] {
           return spawn_and_wait({kFloor, "nvml", "libnvidia-ml.so.1"}, env) == 0;
         },
         [&] {
           std::vector<GpuDevice> devices;
           std::vector<VramUser> rows;
           const bool ok = session.open_file(kNvmlLibrary, error) &&
                           session.collect(devices, rows, error) && rows.size() == 100;
           session.close();
           return ok;
         }},
        41, state);
  set_counters(state, {"once_ms", "true_ms", "floor_ms", "nvml_ms"}, m);
}
BENCHMARK(BM_OnceNvmlWithoutDrm)->Iterations(1)->Unit(benchmark::kMillisecond);

// [SECTION] The DRM scan of a fixture tree

// `count` processes from pid 10000 with 20 fds each: a DRM client (amdgpu, with the common keys)
// at fd 3, and terminals, sockets, pipes and files; each with its comm, cmdline, stat and cgroup
// as the kernel prints them (a service's processes); one amdgpu card in sysfs. Built with plain
// system calls, as a million links would take minutes through std::filesystem.
class BusyTree {
 public:
  explicit BusyTree(int count) : count_(count) {
    tree_.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n",
               {{"mem_info_vram_total", "17163091968\n"}, {"mem_info_vram_used", "1073741824\n"}});
    const int proc = open(tree_.proc().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char path[128], target[64];
    for (int pid = 10000; pid < 10000 + count; ++pid) {
      std::snprintf(path, sizeof path, "%d", pid);
      mkdirat(proc, path, 0755);
      std::snprintf(path, sizeof path, "%d/fd", pid);
      mkdirat(proc, path, 0755);
      std::snprintf(path, sizeof path, "%d/fdinfo", pid);
      mkdirat(proc, path, 0755);
      std::snprintf(path, sizeof path, "%d/comm", pid);
      write_at(proc, path, "worker-" + std::to_string(pid) + "\n");
      std::snprintf(path, sizeof path, "%d/cmdline", pid);
      write_at(proc, path, std::string("python3\0train.py\0--rank\0", 25) + std::to_string(pid));
      std::snprintf(path, sizeof path, "%d/stat", pid);
      write_at(proc, path, stat_line(pid));
      std::snprintf(path, sizeof path, "%d/cgroup", pid);
      write_at(proc, path, "0::/system.slice/trainer.service\n");
      for (int fd = 0; fd < 20; ++fd) {
        const int n = pid * 20 + fd;
        if (fd == 3)
          std::snprintf(target, sizeof target, "/dev/dri/renderD128");
        else if (fd < 3)
          std::snprintf(target, sizeof target, "/dev/pts/%d", fd);
        else if (fd % 3 == 0)
          std::snprintf(target, sizeof target, "socket:[%d]", n);
        else if (fd % 3 == 1)
          std::snprintf(target, sizeof target, "pipe:[%d]", n);
        else
          std::snprintf(target, sizeof target, "/home/user/file%d.bin", n);
        std::snprintf(path, sizeof path, "%d/fd/%d", pid, fd);
        (void)!symlinkat(target, proc, path);
      }
      std::snprintf(path, sizeof path, "%d/fdinfo/3", pid);
      write_at(proc, path, with(kAmdgpuCurrent, "\t11\n", "\t" + std::to_string(pid) + "\n"));
    }
    close(proc);
  }

  int count() const { return count_; }
  const DrmTree& tree() const { return tree_; }

 private:
  // A sleeping worker's stat line: the kernel's 52 fields, its start time in field 22.
  static std::string stat_line(int pid) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "%d (worker-%d) S 1 %d %d 0 -1 4194560 2164 0 0 0 412 57 0 0 20 0 12 0 %d "
                  "18446744073709551615 1932 18446744073709551615 94219385298944 94219385301349 "
                  "140726817310448 0 0 16781312 2 0 0 0 17 3 0 0 0 0 0 94219385312912 "
                  "94219385313984 94219407118336 140726817314527 140726817314557 140726817314557 "
                  "140726817316841 0\n",
                  pid, pid, pid, pid, 4000 + pid);
    return line;
  }

  static void write_at(int dir, const char* path, const std::string& text) {
    const int fd = openat(dir, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, text.data(), text.size());
    close(fd);
  }

  int count_;
  std::unique_ptr<TempDir> dir_ = in_memory_dir();
  DrmTree tree_{dir_->file("tree")};
};

// One tree at a time: the one of 50,000 processes holds a million links.
const BusyTree& busy_tree(int count) {
  static std::unique_ptr<BusyTree> tree;
  if (!tree || tree->count() != count) {
    tree.reset();
    tree = std::make_unique<BusyTree>(count);
  }
  return *tree;
}

void BM_DrmScanBesideFloor(benchmark::State& state) {
  const int count = int(state.range(0));
  const BusyTree& busy = busy_tree(count);
  SnapshotPaths paths;
  paths.procfs = busy.tree().proc();
  paths.sysfs = busy.tree().sys();
  size_t rows_found = 0, links = 0;
  std::vector<double> m;
  for (auto _ : state)
    m = paired_medians({[&] {
                          std::vector<GpuDevice> devices;
                          std::vector<VramUser> rows;
                          scan_drm(paths, devices, rows);
                          rows_found = rows.size();
                          return true;
                        },
                        [&] {
                          links = floor_walk(paths.procfs.c_str());
                          return true;
                        }},
                       count > 20000 ? 5 : 11, state);
  if (rows_found != size_t(count) || links != size_t(count) * 20)
    return state.SkipWithError("the tree is not as built");
  // The whole program's peak memory over the same tree, with only the DRM source answering.
  TempDir dir;
  spawn_and_wait({kFloor, "peak", VRAMTALLY_BINARY, "--once", "--procfs", paths.procfs, "--sysfs",
                  paths.sysfs},
                 drm_environment(), dir.file("peak").c_str());
  m.push_back(std::atof(read_file(dir.file("peak")).c_str()) / 1024);
  set_counters(state, {"scan_ms", "floor_ms", "once_peak_MiB"}, m);
}
BENCHMARK(BM_DrmScanBesideFloor)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// [SECTION] --once --json over 10,000 rows

void BM_OnceJsonBesideReader(benchmark::State& state) {
  const BusyTree& busy = busy_tree(10000);
  TempDir dir;
  std::string config = "driver 550.54.14\ndevice GPU-a 85899345920 1073741824 NVIDIA A100\n";
  for (int pid = 10000; pid < 20000; ++pid)
    config += "compute " + std::to_string(pid) + " " + std::to_string((pid % 977 + 1) << 20) + "\n";
  write_file(dir.file("nvml"), config);
  mkdir(dir.file("sys").c_str(), 0755);
  const auto env = nvml_environment(dir.file("nvml"));
  const std::string proc = busy.tree().proc();
  auto once = [&](const char* top) {
    return spawn_and_wait({VRAMTALLY_BINARY, "--once", "--json", "--top", top, "--procfs", proc,
                           "--sysfs", dir.file("sys")},
                          env) == 0;
  };
  std::vector<double> m;
  for (auto _ : state)
    m = paired_medians({[&] { return once("100000"); },
                        [&] {
                          return spawn_and_wait({kFloor, "read", proc}, env) == 0;
                        },
                        [&] { return once("1"); },
                        [&] {
                          return spawn_and_wait({kFloor, "read-needed", proc}, env) == 0;
                        }},
                       15, state);
  set_counters(state, {"once_json_ms", "reader_ms", "top1_ms", "reader_needed_ms"}, m);
}
BENCHMARK(BM_OnceJsonBesideReader)->Iterations(1)->Unit(benchmark::kMillisecond);

// `--once --json --top 100000` over 10,000 and 50,000 rows beside the reader of the files a row
// needs, in CPU time and wall time (in turns, medians), the same two pinned to one CPU, and the
// program's peak memory.
void BM_OnceJsonCostBesideReader(benchmark::State& state) {
  const int count = int(state.range(0));
  const BusyTree& busy = busy_tree(count);
  TempDir dir;
  std::string config = "driver 550.54.14\ndevice GPU-a 85899345920 1073741824 NVIDIA A100\n";
  for (int pid = 10000; pid < 10000 + count; ++pid)
    config += "compute " + std::to_string(pid) + " " + std::to_string((pid % 977 + 1) << 20) + "\n";
  write_file(dir.file("nvml"), config);
  mkdir(dir.file("sys").c_str(), 0755);
  const auto env = nvml_environment(dir.file("nvml"));
  const std::string proc = busy.tree().proc();
  const std::vector<std::string> once = {VRAMTALLY_BINARY, "--once",   "--json", "--top",
                                         "100000",         "--procfs", proc,     "--sysfs",
                                         dir.file("sys")};
  const std::vector<std::string> reader = {kFloor, "read-needed", proc};
  auto pinned = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", "0"});
    return argv;
  };
  const std::vector<std::vector<std::string>> runs = {once, reader, pinned(once), pinned(reader)};
  std::vector<std::vector<double>> cpu(runs.size()), wall(runs.size());
  double peak = 0;
  for (auto _ : state)
    for (int round = 0; round < (count > 20000 ? 5 : 11); ++round)
      for (size_t r = 0; r < runs.size(); ++r) {
        const auto start = std::chrono::steady_clock::now();
        const RunCost cost = spawn_and_measure(runs[r], env);
        if (cost.status != 0) return state.SkipWithError("a run failed");
        wall[r].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        cpu[r].push_back(cost.cpu_ms);
        if (r == 0) peak = std::max(peak, cost.peak_mib);
      }
  set_counters(state,
               {"json_cpu_ms", "reader_cpu_ms", "json_ms", "reader_ms", "json_one_cpu_ms",
                "reader_one_cpu_ms", "json_peak_MiB"},
               {median(cpu[0]), median(cpu[1]), median(wall[0]), median(wall[1]), median(wall[2]),
                median(wall[3]), peak});
}
BENCHMARK(BM_OnceJsonCostBesideReader)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// [SECTION] The real /proc with 2,000 sleeping processes

// Children of the benchmark that sleep holding `file` open, ended with it.
class Sleepers {
 public:
  Sleepers(int count, const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CREAT, 0644);
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (;;) pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
    if (fd >= 0) close(fd);
  }
  ~Sleepers() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

void BM_RealProcBesideFloorAndFuser(benchmark::State& state) {
  TempDir dir;
  DrmTree sys(dir.file("tree"));
  sys.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n");
  const std::string node = dir.file("renderD128");  // stands for /dev/dri/renderD128
  Sleepers sleepers(2000, node);
  if (sleepers.size() != 2000) return state.SkipWithError("could not start the processes");
  const auto env = drm_environment();
  const char* fuser = access("/usr/bin/fuser", X_OK) == 0 ? "/usr/bin/fuser" : "/bin/fuser";
  std::vector<double> m;
  for (auto _ : state)
    m = paired_medians(
        {[&] {
           return spawn_and_wait({VRAMTALLY_BINARY, "--once", "--sysfs", sys.sys()}, env) >= 0;
         },
         [&] {
           return spawn_and_wait({kFloor, "walk", "/proc"}, env) == 0;
         },
         [&] {
           return spawn_and_wait({fuser, node}, env) == 0;
         }},
        15, state);
  set_counters(state, {"once_ms", "floor_ms", "fuser_ms"}, m);
}
BENCHMARK(BM_RealProcBesideFloorAndFuser)->Iterations(1)->Unit(benchmark::kMillisecond);

// [SECTION] A repeating driver on the real /proc

double thread_cpu_ms() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

constexpr double kPaneSeconds = 20;

// The CPU time (ms) `argv` costs over `seconds` on a 120x40 pseudo-terminal, its output read and
// dropped; NAN when it could not run.
double pane_cpu_ms(const std::vector<std::string>& argv, double seconds) {
  winsize size{};
  size.ws_col = 120;
  size.ws_row = 40;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return NAN;
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("PATH", "/usr/bin:/bin", 1);
    unsetenv("DISPLAY");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 100) == 1 && read(master, buffer, sizeof buffer) <= 0) break;
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 20; ++i) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 50) != 1 || read(master, buffer, sizeof buffer) <= 0) break;
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  close(master);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// In a child of its own mount namespace (a tmpfs over /dev holding dri/renderD128), 2,000
// sleepers of which 20 keep that file open, and the scans a repeating driver makes: one full
// walk, and the watched scans between two full walks, with and without a client list naming
// the 20. Writes the medians (ms of CPU) to `out`: full, watched, watched with the list.
bool measure_watched_scans(int out) {
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0)
    return false;
  mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
  mkdir("/dev/dri", 0755);
  const int node = open("/dev/dri/renderD128", O_RDWR | O_CREAT, 0666);
  if (node < 0) return false;
  close(node);
  std::vector<pid_t> sleepers;
  for (int i = 0; i < 2000; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (i % 100 == 0) (void)!open("/dev/dri/renderD128", O_RDWR);
      for (;;) pause();
    }
    if (pid > 0) sleepers.push_back(pid);
  }
  TempDir dir;
  DrmTree sys(dir.file("tree"));
  sys.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n");
  std::string clients = "             command   tgid dev master a   uid      magic\n";
  for (size_t i = 0; i < sleepers.size(); i += 100) {
    char line[128];
    std::snprintf(line, sizeof line, "%20s %5d %3d   n    n     0          0\n", "sleeper",
                  int(sleepers[i]), 128);
    clients += line;
  }
  sys.file("debug/dri/0/clients", clients);
  SnapshotPaths paths;
  paths.sysfs = sys.sys();
  auto scan_ms = [&](DrmWatch* watch, double now) {
    std::vector<GpuDevice> devices;
    std::vector<VramUser> rows;
    const double start = thread_cpu_ms();
    scan_drm(paths, devices, rows, true, watch, now);
    return thread_cpu_ms() - start;
  };
  std::vector<double> figures;
  std::vector<double> full;
  for (int i = 0; i < 11; ++i) full.push_back(scan_ms(nullptr, 0));
  figures.push_back(median(full));
  for (const char* debugfs : {"/nonexistent", "tree/debug"}) {
    paths.debugfs = debugfs[0] == '/' ? debugfs : dir.file(debugfs);
    DrmWatch watch;
    scan_ms(&watch, 0);
    std::vector<double> watched;
    for (int round = 0; round < 3; ++round)
      for (int second = 1; second < 10; ++second) watched.push_back(scan_ms(&watch, second));
    figures.push_back(median(watched));
  }
  // The terminal interface and htop, each refreshing every second on a terminal of their own.
  if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") == 0 ||
      (mkdir("/dev/pts", 0755) == 0 &&
       mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") == 0)) {
    (void)!symlink("pts/ptmx", "/dev/ptmx");
    figures.push_back(pane_cpu_ms(
        {VRAMTALLY_BINARY, "--tui", "--refresh", "1", "--sysfs", paths.sysfs}, kPaneSeconds));
    figures.push_back(pane_cpu_ms({"/usr/bin/htop", "-d", "10"}, kPaneSeconds));
  } else {
    figures.push_back(NAN);
    figures.push_back(NAN);
  }
  for (pid_t pid : sleepers) kill(pid, SIGKILL);
  for (pid_t pid : sleepers) waitpid(pid, nullptr, 0);
  return write(out, figures.data(), figures.size() * sizeof(double)) ==
         ssize_t(figures.size() * sizeof(double));
}

void BM_RepeatingDriverBesideAFullWalk(benchmark::State& state) {
  std::vector<double> m(5, NAN);
  for (auto _ : state) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return state.SkipWithError("no pipe");
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_fds[0]);
      _exit(measure_watched_scans(pipe_fds[1]) ? 0 : 1);
    }
    close(pipe_fds[1]);
    const ssize_t got = read(pipe_fds[0], m.data(), m.size() * sizeof(double));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != ssize_t(m.size() * sizeof(double)))
      return state.SkipWithError("the scans could not run (a private mount needs root)");
  }
  // At --refresh 1: a full walk and nine watched scans every 10 s.
  set_counters(
      state,
      {"full_walk_cpu_ms", "watched_cpu_ms", "watched_with_list_cpu_ms", "per_refresh_cpu_ms",
       "per_refresh_with_list_cpu_ms", "tui_cpu_ms_per_min", "htop_cpu_ms_per_min"},
      {m[0], m[1], m[2], (m[0] + 9 * m[1]) / 10, (m[0] + 9 * m[2]) / 10, m[3] * 60 / kPaneSeconds,
       m[4] * 60 / kPaneSeconds});
}
BENCHMARK(BM_RepeatingDriverBesideAFullWalk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto c = [&](const char* run, const char* name) { return reporter.counter(run, name); };
  const double once = c("BM_OnceNvmlWithoutDrm/iterations:1", "once_ms");
  const double start = c("BM_OnceNvmlWithoutDrm/iterations:1", "true_ms");
  const double nvml = c("BM_OnceNvmlWithoutDrm/iterations:1", "nvml_ms");
  const double bare = c("BM_OnceNvmlWithoutDrm/iterations:1", "floor_ms");
  if (!std::isnan(once)) {
    std::printf(
        "--once, stand-in NVML, no DRM card: %.2f ms; a bare program that starts, loads NVML and "
        "makes the same calls %.2f ms: %.2fx (target <= 2x, and < 10 ms) %s\n",
        once, bare, once / bare, verdict(once <= 2 * bare && once < 10));
    std::printf(
        "  beside `true` %.2f ms and the calls alone in a running process %.2f ms: %.2fx their "
        "sum\n",
        start, nvml, once / (start + nvml));
  }
  for (int count : {10000, 50000}) {
    const std::string run = "BM_DrmScanBesideFloor/" + std::to_string(count) + "/iterations:1";
    const double scan = c(run.c_str(), "scan_ms"), walk = c(run.c_str(), "floor_ms");
    const double peak = c(run.c_str(), "once_peak_MiB");
    if (std::isnan(scan)) continue;
    std::printf(
        "DRM scan, %d processes x 20 fds: %.0f ms, readlinkat walk %.0f ms: %.2fx (target <= "
        "1.2x) %s\n",
        count, scan, walk, scan / walk, verdict(scan <= 1.2 * walk));
    if (count == 50000)
      std::printf("  --once's peak memory at 50,000 processes: %.1f MiB (target < 20 MiB) %s\n",
                  peak, verdict(peak < 20));
    else
      std::printf("  --once's peak memory at %d processes: %.1f MiB\n", count, peak);
  }
  const double json = c("BM_OnceJsonBesideReader/iterations:1", "once_json_ms");
  const double reader = c("BM_OnceJsonBesideReader/iterations:1", "reader_ms");
  const double top1 = c("BM_OnceJsonBesideReader/iterations:1", "top1_ms");
  const double needed = c("BM_OnceJsonBesideReader/iterations:1", "reader_needed_ms");
  if (!std::isnan(json)) {
    std::printf(
        "--once --json --top 100000, 10,000 rows: %.1f ms, bare reader of the files a row needs "
        "(stat, cmdline, cgroup) %.1f ms: %.2fx (target <= 1.2x) %s\n",
        json, needed, json / needed, verdict(json <= 1.2 * needed));
    std::printf(
        "  beside a bare reader of comm and cmdline alone %.1f ms: %.2fx (the owner, start time\n"
        "  and workload that a row shows too take the stat and cgroup files)\n",
        reader, json / reader);
    std::printf(
        "  of which --top 1 (start, NVML's 10,000 processes, sort, one row) %.1f ms; the rest,\n"
        "  naming and printing 10,000 rows, %.1f ms: %.2fx the reader of the files a row needs\n",
        top1, json - top1, (json - top1) / needed);
  }
  for (int count : {10000, 50000}) {
    const std::string run =
        "BM_OnceJsonCostBesideReader/" + std::to_string(count) + "/iterations:1";
    const double cpu = c(run.c_str(), "json_cpu_ms"), floor_cpu = c(run.c_str(), "reader_cpu_ms");
    if (std::isnan(cpu)) continue;
    const double wall = c(run.c_str(), "json_ms"), floor_wall = c(run.c_str(), "reader_ms");
    const double one = c(run.c_str(), "json_one_cpu_ms");
    const double floor_one = c(run.c_str(), "reader_one_cpu_ms");
    const double peak = c(run.c_str(), "json_peak_MiB");
    std::printf(
        "--once --json, %d rows: CPU %.0f ms, reader %.0f ms: %.2fx (target <= 1.5x) %s; wall "
        "%.0f ms, reader %.0f ms: %.2fx (target <= 1.0x) %s\n",
        count, cpu, floor_cpu, cpu / floor_cpu, verdict(cpu <= 1.5 * floor_cpu), wall, floor_wall,
        wall / floor_wall, verdict(wall <= floor_wall));
    std::printf(
        "  on one CPU %.0f ms, reader %.0f ms: %.2fx (target <= 1.3x) %s; peak %.1f MiB%s\n", one,
        floor_one, one / floor_one, verdict(one <= 1.3 * floor_one), peak,
        count == 50000 ? (peak < 24 ? " (target < 24 MiB) met" : " (target < 24 MiB) MISSED") : "");
  }
  const char* repeating = "BM_RepeatingDriverBesideAFullWalk/iterations:1";
  const double full_walk = c(repeating, "full_walk_cpu_ms");
  if (!std::isnan(full_walk)) {
    for (const char* with : {"", "_with_list"}) {
      const double watched = c(repeating, (std::string("watched") + with + "_cpu_ms").c_str());
      const double refresh = c(repeating, (std::string("per_refresh") + with + "_cpu_ms").c_str());
      std::printf(
          "repeating driver, real /proc + 2,000 sleepers, 20 GPU clients%s: %.2f ms CPU per "
          "refresh at --refresh 1 (watched scan %.2f ms), full walk %.2f ms: %.2fx (target <= "
          "0.3x) %s\n",
          *with ? ", client list" : ", no client list", refresh, watched, full_walk,
          refresh / full_walk, verdict(refresh <= 0.3 * full_walk));
    }
    const double tui = c(repeating, "tui_cpu_ms_per_min");
    const double htop = c(repeating, "htop_cpu_ms_per_min");
    if (!std::isnan(tui))
      std::printf(
          "  --tui --refresh 1 at 120x40 on that node: %.0f ms CPU a minute, htop -d 10 %.0f ms: "
          "%.2fx (target < 1x) %s\n",
          tui, htop, tui / htop, verdict(tui < htop));
  }
  const char* real = "BM_RealProcBesideFloorAndFuser/iterations:1";
  const double live = c(real, "once_ms"), floor = c(real, "floor_ms"), fuser = c(real, "fuser_ms");
  if (!std::isnan(live)) {
    std::printf(
        "real /proc + 2,000 sleepers, one amdgpu card: --once %.1f ms, bare walk %.1f ms: %.2fx "
        "(target <= 1.15x) %s\n",
        live, floor, live / floor, verdict(live <= 1.15 * floor));
    std::printf("  fuser on the same file %.1f ms: %.2fx faster (target >= 2x) %s\n", fuser,
                fuser / live, verdict(fuser >= 2 * live));
  }
  return 0;
}
