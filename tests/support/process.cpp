#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace {
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

ChildProcess::~ChildProcess() {
  kill_now();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const Options& options) {
  int out[2], err[2];
  if (argv.empty() || pipe(out) != 0) return false;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    for (const auto& name : options.unset) unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return false;
  }
  pid_ = pid;
  out_fd_ = out[0];
  err_fd_ = err[0];
  return true;
}

void ChildProcess::read_ready(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return;
  if (poll(fds, n, timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == out_fd_;
    if (got > 0) {
      (is_out ? out_ : err_).append(buf, size_t(got));
    } else {
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
}

void ChildProcess::drain(double seconds) {
  double end = now() + seconds;
  do {
    read_ready(int(std::max(0.0, end - now()) * 1000));
  } while (now() < end && (out_fd_ >= 0 || err_fd_ >= 0));
}

bool ChildProcess::wait_for_output(const std::string& text, double seconds) {
  double end = now() + seconds;
  while (out_.find(text) == std::string::npos) {
    if (now() >= end || out_fd_ < 0) return out_.find(text) != std::string::npos;
    read_ready(20);
  }
  return true;
}

bool ChildProcess::wait(double seconds) {
  if (pid_ <= 0) return false;
  double end = now() + seconds;
  while (!ended_) {
    int status = 0;
    struct rusage usage {};
    pid_t r = wait4(pid_, &status, WNOHANG, &usage);
    if (r == pid_) {
      ended_ = true;
      peak_rss_kib_ = usage.ru_maxrss;
      if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
      break;
    }
    if (now() >= end) return false;
    read_ready(20);
  }
  // Collect what is still in the pipes (descendants may hold them open; do not wait for those).
  drain(0.2);
  return true;
}

void ChildProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

void ChildProcess::kill_now() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  ended_ = true;
  term_signal_ = SIGKILL;
}

RunResult run_command(const std::vector<std::string>& argv, const ChildProcess::Options& options,
                      double seconds) {
  RunResult r;
  ChildProcess p;
  if (!p.start(argv, options)) return r;
  r.finished = p.wait(seconds);
  if (!r.finished) p.kill_now();
  r.exit_code = p.exit_code();
  r.peak_rss_kib = p.peak_rss_kib();
  r.out = p.out();
  r.err = p.err();
  return r;
}
