// Runs the real program (or any command) from outside, with its output captured.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class ChildProcess {
 public:
  // `env` entries override (or, with an empty value and unset=true, remove) variables of this
  // process's environment.
  struct Options {
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string cwd;
  };

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool start(const std::vector<std::string>& argv, const Options& options);
  // Waits up to `seconds`; true when it ended, with the status in exit_code / term_signal.
  bool wait(double seconds);
  void signal(int sig);
  void kill_now();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !ended_; }
  int exit_code() const { return exit_code_; }         // -1 when it ended by a signal
  int term_signal() const { return term_signal_; }     // 0 unless it ended by a signal
  long peak_rss_kib() const { return peak_rss_kib_; }  // its most resident memory, once ended
  // Output so far; reading more happens in wait() and drain().
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Reads whatever output is ready without blocking longer than `seconds`.
  void drain(double seconds = 0);
  // Waits until standard output contains `text`, up to `seconds`.
  bool wait_for_output(const std::string& text, double seconds);

 private:
  void read_ready(int timeout_ms);

  pid_t pid_ = -1;
  bool ended_ = false;
  int exit_code_ = -1;
  int term_signal_ = 0;
  long peak_rss_kib_ = 0;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

// Convenience: run to completion (killed after `seconds`) and return it.
struct RunResult {
  bool finished = false;
  int exit_code = -1;
  long peak_rss_kib = 0;
  std::string out, err;
};
RunResult run_command(const std::vector<std::string>& argv, const ChildProcess::Options& options,
                      double seconds = 20);
