// What the terminal interface costs a terminal and the machine: the bytes it writes per refresh
// at 132x43 (target at most 30 KiB), with nothing changing and with every figure changing, and
// its CPU time and wake-ups while idle between refreshes (target none). The real program runs
// on a pseudo-terminal of that size with the stand-in tool and 40 fixture processes.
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
#include <random>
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
    for (double left; (left = end - now_seconds()) > 0;) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, int(left * 1000) + 1) <= 0) continue;
      char buffer[65536];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      total += n;
    }
    return total;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
};

void write_lines(const TempDir& dir, std::mt19937& random) {
  std::string lines;
  for (int i = 0; i < kProcesses; ++i)
    lines += std::to_string(4194000 + i) + ", " + std::to_string(100 + random() % 80000) + "\n";
  write_file(dir.file("lines"), lines);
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

}  // namespace

int main() {
  TempDir dir;
  std::mt19937 random(29);
  for (int i = 0; i < kProcesses; ++i) {
    const std::string p = dir.file("proc/" + std::to_string(4194000 + i));
    std::filesystem::create_directories(p);
    write_file(p + "/comm", "worker-" + std::to_string(i) + "\n");
    write_file(p + "/cmdline", std::string("python\0train.py\0--rank\0", 23) + std::to_string(i));
  }
  write_lines(dir, random);

  long first = 0, same = 0, changed = 0;
  int same_refreshes = 0, changed_refreshes = 0;
  {
    Pane pane(dir, "0.5");
    first = pane.drain(1.0);  // the first frame, and a refresh or so
    const int q0 = queries(dir);
    same = pane.drain(3.0);
    const int q1 = queries(dir);
    same_refreshes = q1 - q0;
    for (int i = 0; i < 30; ++i) {  // new figures for every process before each refresh
      write_lines(dir, random);
      changed += pane.drain(0.1);
    }
    changed_refreshes = queries(dir) - q1;
  }
  long ticks0 = 0, ticks1 = 0, switches0 = 0, switches1 = 0;
  {
    Pane pane(dir, "3600");
    pane.drain(1.5);
    usage(pane.pid(), ticks0, switches0);
    pane.drain(5.0);
    usage(pane.pid(), ticks1, switches1);
  }
  const double per_same = same_refreshes > 0 ? double(same) / same_refreshes : -1;
  const double per_changed = changed_refreshes > 0 ? double(changed) / changed_refreshes : -1;
  const double idle_ms = (ticks1 - ticks0) * 1000.0 / double(sysconf(_SC_CLK_TCK));
  std::printf("%-44s %12s  %s\n", "figure", "measured", "target");
  std::printf("%-44s %10ld B  (for comparison)\n", "first frame and first refresh, 132x43", first);
  std::printf("%-44s %10.0f B  target <= 30720: %s\n", "bytes per refresh, nothing changed",
              per_same, verdict(per_same >= 0 && per_same <= 30720));
  std::printf("%-44s %10.0f B  target <= 30720: %s\n", "bytes per refresh, every figure changed",
              per_changed, verdict(per_changed >= 0 && per_changed <= 30720));
  std::printf("%-44s %9.0f ms  target 0: %s\n", "CPU time idle for 5 s", idle_ms,
              verdict(idle_ms == 0));
  std::printf("%-44s %12ld  target 0: %s\n", "wake-ups idle for 5 s", switches1 - switches0,
              verdict(switches1 == switches0));
  return 0;
}
