// The common services behind --screenshot and --logging: the background thread that samples
// values into the CSV log and captures the window once it has settled, and the orderly stop on
// SIGINT, SIGTERM and SIGHUP (a "shutdown" row, then exit 0).
//
// The stop handlers only set g_qv_stop and write one byte to the wake pipe, which ends the
// thread's timed wait at once; the thread then closes the log and ends the process.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "csv_log.h"
#include "options.h"
#include "os.h"
#include "png.h"
#include "xlib.h"

inline volatile std::sig_atomic_t g_qv_stop = 0;
inline int g_qv_wait[2] = {-1, -1};  // wake pipe: read end, write end
inline std::mutex g_log_mu;          // held around every write to g_logger
inline QvCsvLogger g_logger;

namespace qv_detail {

// Waits up to `timeout_ms` for the wake pipe to become readable; without one, sleeps that long.
inline void wait_for_wake(int read_fd, int timeout_ms) {
  if (read_fd >= 0)
    qv_os::wait_readable(read_fd, -1, timeout_ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
}

// Flushes standard output (the process table may sit in its buffer) and ends without atexit.
[[noreturn]] inline void end_process(int status) {
  qv_os::end_all_children();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace qv_detail

// A wait of `seconds` as a poll timeout: rounded down plus 1 ms so it never ends early,
// capped at the largest 32-bit value.
inline int qv_wait_timeout_ms(double seconds) {
  if (seconds > 2147483.0) return 2147483647;
  return int(std::floor(seconds * 1000.0)) + 1;
}

// The background thread's timetable, in seconds since it started.
struct QvSchedule {
  bool shot = false;
  bool logging = false;
  double interval = 5.0;
  double next = 0;  // when the next sample falls due
};

struct QvTurn {
  bool screenshot = false;
  bool sample = false;
  double wait = 0;  // how long to wait afterwards; not positive means go round at once
};

// One turn of the thread's loop at `elapsed`. The screenshot at 2 s wins over a sample due at the
// same moment; after falling more than an interval behind, the missed samples are not made up.
inline QvTurn qv_schedule_turn(QvSchedule& s, double elapsed) {
  QvTurn turn;
  if (s.shot && elapsed >= 2.0) {
    turn.screenshot = true;
    return turn;
  }
  if (s.logging && elapsed >= s.next) {
    turn.sample = true;
    s.next += s.interval;
    if (elapsed >= s.next) s.next = elapsed + s.interval;
  }
  if (s.shot && !s.logging)
    turn.wait = 2.0 - elapsed;
  else if (s.shot)
    turn.wait = std::min(2.0, s.next) - elapsed;
  else
    turn.wait = s.next - elapsed;
  return turn;
}

// Where the samples count processes: the options' proc_root, from qv_start_services on.
inline std::string& qv_log_proc_root() {
  static std::string root = "/proc";
  return root;
}

// The sampled values: the number of processes and the number running (qv_os::process_counts of
// the proc tree at `proc`).
inline std::vector<std::string> qv_log_values(const std::string& proc = qv_log_proc_root()) {
  const qv_os::ProcessCounts counts = qv_os::process_counts(proc);
  return {std::to_string(counts.processes), std::to_string(counts.running)};
}

// Writes the "shutdown" row and closes the log; safe to call more than once, from any thread.
inline void qv_close_logger() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  if (g_logger.fd >= 0 && !g_logger.closed) g_logger.close();
}

inline void qv_take_sample() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  if (g_logger.fd >= 0) g_logger.log(qv_log_values(), "sample");
}

inline void qv_on_stop_signal(int) {
  g_qv_stop = 1;
  if (g_qv_wait[1] >= 0) qv_os::write_byte(g_qv_wait[1]);
}

[[noreturn]] inline void qv_take_screenshot(Display* display, Window window,
                                            const QvOptions& options) {
  std::string error;
  XLockDisplay(display);
  bool ok = qv_screenshot_window(display, window, 0, 0, options.screenshot, error);
  XUnlockDisplay(display);
  if (ok) {
    if (options.verbosity >= 0)
      std::fprintf(stderr, "screenshot written to %s\n", options.screenshot.c_str());
  } else {
    std::fprintf(stderr, "error: %s\n", error.c_str());
  }
  qv_close_logger();
  qv_detail::end_process(ok ? 0 : 1);
}

[[noreturn]] inline void qv_common_thread(Display* display, Window window, QvOptions options) {
  using namespace std::chrono;
  const auto t0 = steady_clock::now();
  QvSchedule schedule;
  schedule.shot = !options.screenshot.empty();
  schedule.logging = !options.logging.empty();
  schedule.interval = options.interval;
  if (schedule.logging) {
    qv_take_sample();
    schedule.next = schedule.interval;
  }
  for (;;) {
    if (g_qv_stop) {
      qv_close_logger();
      qv_detail::end_process(0);
    }
    double elapsed = duration_cast<milliseconds>(steady_clock::now() - t0).count() / 1000.0;
    QvTurn turn = qv_schedule_turn(schedule, elapsed);
    if (turn.screenshot) qv_take_screenshot(display, window, options);
    if (turn.sample) qv_take_sample();
    if (turn.wait > 0) qv_detail::wait_for_wake(g_qv_wait[0], qv_wait_timeout_ms(turn.wait));
  }
}

// The wake pipe, the log and the stop handlers without the background thread, for a program
// that has no window and waits on g_qv_wait[0] itself; a log that cannot be opened ends the
// process with status 2.
inline void qv_start_services(const QvOptions& options) {
  int fds[2];
  if (qv_os::make_pipe(fds)) {
    g_qv_wait[0] = fds[0];
    g_qv_wait[1] = fds[1];
  }
  qv_log_proc_root() = options.proc_root;
  if (!options.logging.empty()) {
    std::string error;
    // The application's name and value columns, as it gave them to the options parse.
    if (!g_logger.open(options.logging, options.app, options.log_fields, error)) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      std::exit(2);
    }
    std::atexit(qv_close_logger);
  }
  std::signal(SIGTERM, qv_on_stop_signal);
  std::signal(SIGINT, qv_on_stop_signal);
#ifdef SIGHUP
  // The terminal that started it going away ends it as a stop does, the log's last row written.
  std::signal(SIGHUP, qv_on_stop_signal);
#endif
}

// Starts the services that --screenshot and --logging ask for, with the background thread.
inline void qv_start_common(Display* display, Window window, const QvOptions& options) {
  qv_start_services(options);
  std::thread(qv_common_thread, display, window, options).detach();
}
