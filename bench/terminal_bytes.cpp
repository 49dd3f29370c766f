// What the terminal interface costs a terminal and the machine: the bytes it writes per refresh
// at 132x43 with 40 rows and two GPUs (targets: none when nothing changed, at most 2 KiB when
// every figure changed: each process's memory and peak, each GPU's memory, activity and
// sparkline, the total), and its CPU time and wake-ups in an idle minute between refreshes
// (target none). The real program runs on a pseudo-terminal of that size with the stand-in tool
// and 40 fixture processes; each refresh is asked for with F5 and read until the screen is still.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "figures.h"
#include "temp_dir.h"
#include "tool_lines.h"

namespace {

constexpr int kProcesses = 40;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

class Pane {
 public:
  Pane(const TempDir& dir, const char* refresh) {
    winsize size{};
    size.ws_col = 132;
    size.ws_row = 43;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      setenv("TERM", "xterm-256color", 1);
      setenv("LANG", "C.UTF-8", 1);
      unsetenv("DISPLAY");
      setenv("PATH", (std::string(kStandInToolDir) + ":/usr/bin:/bin").c_str(), 1);
      setenv("SMI_STANDIN_LINES", dir.file("lines").c_str(), 1);
      setenv("SMI_STANDIN_GPUS", dir.file("gpus").c_str(), 1);
      setenv("SMI_STANDIN_LOG", dir.file("queries").c_str(), 1);
      const std::string proc = dir.file("proc");
      execl(VRAMTALLY_BINARY, VRAMTALLY_BINARY, "--tui", "--theme", "github-dark", "--top", "40",
            "--refresh", refresh, "--procfs", proc.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Pane() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      drain(0.5);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  // Reads what the program writes for `seconds`; returns the byte count.
  long drain(double seconds) {
    long total = 0;
    const double end = now_seconds() + seconds;
    for (double left; (left = end - now_seconds()) > 0;) total += read_for(left);
    return total;
  }
  // Reads until nothing has come for `quiet` seconds; returns the byte count.
  long drain_until_still(double quiet = 0.15) {
    long total = 0;
    for (long n; (n = read_for(quiet)) > 0;) total += n;
    return total;
  }
  void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
  pid_t pid() const { return pid_; }

 private:
  long read_for(double seconds) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, int(seconds * 1000) + 1) <= 0) return 0;
    char buffer[65536];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    return n > 0 ? long(n) : 0;
  }
  pid_t pid_ = -1;
  int master_ = -1;
};

// The processes' and the GPUs' figures at step `k`: every one shown differs from the step before
// (16 MiB more is a new last digit in GiB), and the order of the rows stays (the processes grow,
// so each peak moves too).
void write_figures(const TempDir& dir, int k) {
  std::string lines;
  for (int i = 0; i < kProcesses; ++i)
    lines += std::to_string(4194000 + i) + ", " + std::to_string(80000 - i * 1000 + k * 16) + "\n";
  write_file(dir.file("lines"), lines);
  std::string gpus;
  for (int g = 0; g < 2; ++g)
    gpus += std::to_string(g) + ", GPU-" + std::to_string(g) + ", 00000000:4" + std::to_string(g) +
            ":00.0, NVIDIA A100-SXM4-80GB, " + std::to_string(20000 + g * 30000 + k * 250) +
            ", 81920, " + std::to_string(10 + k % 80) + ", " + std::to_string(40 + k % 40) + ", " +
            std::to_string(100 + k) + ".0, 400.0\n";
  write_file(dir.file("gpus"), gpus);
}

int queries(const TempDir& dir) { return int(split_lines(read_file(dir.file("queries"))).size()); }

// CPU time in clock ticks and voluntary context switches (each one a wake-up) so far.
void usage(pid_t pid, long& ticks, long& switches) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  for (int i = 1; i <= 15 && stat >> field; ++i) {
    if (i == 14) ticks = std::stol(field);
    if (i == 15) ticks += std::stol(field);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::stol(line.substr(24));
}

// One refresh asked for with F5: the bytes written for it, once the tool has been asked and the
// screen is still.
long refresh_bytes(Pane& pane, const TempDir& dir) {
  const int before = queries(dir);
  pane.type("\x1b[15~");
  long total = 0;
  for (int i = 0; i < 200 && queries(dir) == before; ++i) total += pane.drain(0.01);
  return total + pane.drain_until_still();
}

}  // namespace

int main() {
  TempDir dir;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string p = dir.file("proc/" + std::to_string(4194000 + i));
    std::filesystem::create_directories(p);
    write_file(p + "/comm", "worker-" + std::to_string(i) + "\n");
    write_file(p + "/cmdline", std::string("python\0train.py\0--rank\0", 23) + std::to_string(i));
  }
  write_figures(dir, 0);

  constexpr int kRefreshes = 20;
  long first = 0, same = 0, changed = 0;
  {
    Pane pane(dir, "3600");
    first = pane.drain(1.0);
    first += pane.drain_until_still();
    // Until each sparkline is full: while it grows, an unchanged figure still adds a cell.
    for (int i = 0; i < 40; ++i) refresh_bytes(pane, dir);
    for (int i = 0; i < kRefreshes; ++i) same += refresh_bytes(pane, dir);
    for (int k = 1; k <= kRefreshes; ++k) {
      write_figures(dir, k);
      changed += refresh_bytes(pane, dir);
    }
  }
  long ticks0 = 0, ticks1 = 0, switches0 = 0, switches1 = 0;
  {
    Pane pane(dir, "3600");
    pane.drain(1.5);
    usage(pane.pid(), ticks0, switches0);
    pane.drain(60.0);
    usage(pane.pid(), ticks1, switches1);
  }
  const double per_same = double(same) / kRefreshes, per_changed = double(changed) / kRefreshes;
  const double idle_ms = (ticks1 - ticks0) * 1000.0 / double(sysconf(_SC_CLK_TCK));
  std::printf("%-44s %12s  %s\n", "figure", "measured", "target");
  std::printf("%-44s %10ld B  (for comparison)\n", "first frame, 132x43, 40 rows, 2 GPUs", first);
  std::printf("%-44s %10.0f B  target 0: %s\n", "bytes per refresh, nothing changed", per_same,
              verdict(per_same == 0));
  std::printf("%-44s %10.0f B  target <= 2048: %s\n", "bytes per refresh, every figure changed",
              per_changed, verdict(per_changed <= 2048));
  std::printf("%-44s %9.0f ms  target 0: %s\n", "CPU time in an idle minute", idle_ms,
              verdict(idle_ms == 0));
  std::printf("%-44s %12ld  target 0: %s\n", "wake-ups in an idle minute", switches1 - switches0,
              verdict(switches1 == switches0));
  return 0;
}
