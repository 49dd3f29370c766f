#include "listen.h"
#include "listen_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <unistd.h>

#include <quorvel/os.h>
#include <quorvel/runtime.h>

#include "activity.h"
#include "history.h"
#include "output/metrics.h"
#include "output/output.h"
#include "record/recorder.h"
#include "snapshot.h"
#include "sources/tool_query.h"

namespace {

// The endpoint of the run, for the tool's wait to stop it.
MetricsEndpoint*& running_endpoint() {
  static MetricsEndpoint* endpoint = nullptr;
  return endpoint;
}

const volatile std::sig_atomic_t*& running_stop() {
  static const volatile std::sig_atomic_t* stop = nullptr;
  return stop;
}

using Clock = MetricsEndpoint::Clock;

// The snapshots' rhythm while scrapers come: the next one starts so that it is published before
// the newest text goes stale, with room for a snapshot half as slow again as the last.
struct Rhythm {
  Clock::time_point began;   // of the newest snapshot
  Clock::duration took{};    // how long it took
  Clock::duration fresh{};   // how long a text stays fresh
  Clock::duration demand{};  // how long after the newest scrape the rhythm keeps going

  Clock::time_point next() const { return began + fresh - took * 3 / 2 - fresh / 50; }
  // A snapshot that takes most of the fresh span cannot keep ahead: scrapes then ask for each.
  bool keeps_ahead() const { return next() >= began + took; }
  bool wanted(Clock::time_point now, Clock::time_point last_scrape) const {
    return last_scrape != Clock::time_point() && now - last_scrape < demand;
  }
};

void take_and_publish(const ListenDriver& driver, MetricsEndpoint& endpoint, Rhythm& rhythm) {
  rhythm.began = Clock::now();
  const Snapshot snapshot = driver.collect();
  endpoint.publish(snapshot_metrics(snapshot, driver.top, driver.series), rhythm.began);
  rhythm.took = Clock::now() - rhythm.began;
  if (driver.emit) driver.emit(snapshot);
}

}  // namespace

int run_listen(const ListenDriver& driver) {
  MetricsEndpoint endpoint;
  std::atomic<bool> asked{false};
  std::string error;
  const bool started = endpoint.start(
      driver.settings,
      [&] {
        asked = true;
        if (driver.wake_write_fd >= 0) qv_os::write_byte(driver.wake_write_fd);
      },
      error);
  if (!started) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 1;
  }
  if (!driver.quiet) {
    ListenAddress bound = driver.settings.address;
    bound.port = endpoint.port();
    std::fprintf(stderr, "vramtally: serving metrics on http://%s/metrics\n",
                 listen_address_text(bound).c_str());
  }
  running_endpoint() = &endpoint;
  running_stop() = driver.stop;
  QvSchedule log;
  log.logging = driver.log_interval > 0;
  log.interval = driver.log_interval;
  const auto start = MetricsEndpoint::Clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(MetricsEndpoint::Clock::now() - start).count();
  };
  Rhythm rhythm;
  const double refresh = driver.settings.refresh_seconds;
  rhythm.fresh = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(kFreshShare * refresh));
  // Prometheus scrapes every minute unless told otherwise: a scraper at that interval, or at
  // three refresh periods, finds the rhythm still going.
  rhythm.demand = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(3 * refresh, 120.0)));
  take_and_publish(driver, endpoint, rhythm);
  while (!*driver.stop) {
    if (log.logging && seconds() >= log.next) {
      qv_schedule_turn(log, seconds());
      qv_take_sample();
    }
    const Clock::time_point now = Clock::now();
    const bool due =
        rhythm.keeps_ahead() && now >= rhythm.next() && rhythm.wanted(now, endpoint.last_scrape());
    if (asked.exchange(false) || due) {
      take_and_publish(driver, endpoint, rhythm);
      continue;
    }
    // Woken at the rhythm's next turn, which goes on only while scrapes come; else by an ask.
    double wait = -1;
    if (rhythm.keeps_ahead() && rhythm.next() > now &&
        endpoint.last_scrape() != Clock::time_point())
      wait = std::chrono::duration<double>(rhythm.next() - now).count();
    if (log.logging) {
      const double to_log = std::max(0.0, log.next - seconds());
      wait = wait < 0 ? to_log : std::min(wait, to_log);
    }
    // One byte a wake: an ask or a stop signal; a byte left over only wakes the loop once more.
    const int timeout = wait < 0 ? -1 : qv_wait_timeout_ms(wait);
    char byte;
    if (qv_os::wait_readable(driver.wake_fd, -1, timeout) == 1 &&
        read(driver.wake_fd, &byte, 1) < 0)
      break;
  }
  endpoint.stop();
  running_endpoint() = nullptr;
  return 0;
}

void stop_listening_if_asked() {
  const volatile std::sig_atomic_t* stop = running_stop();
  if (!stop || !*stop) return;
  if (MetricsEndpoint* endpoint = running_endpoint()) endpoint->stop();
  qv_close_logger();
  qv_detail::end_process(0);
}

int run_listening(const QvOptions& common, const AppOptions& app) {
  if (!common.screenshot.empty()) {
    std::fprintf(stderr,
                 "error: --screenshot needs the window; it cannot be combined with --listen\n");
    return 2;
  }
  ListenDriver driver;
  std::string error;
  if (!parse_listen_address(app.listen, driver.settings.address, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  driver.settings.refresh_seconds = app.refresh;
  driver.settings.wait_limit_seconds = kToolTimeLimitSeconds;
  driver.top = app.top;
  driver.series = app.series;
  Recorder recorder;
  if (!app.record.empty() && !recorder.open(app.record, app.record_keep, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  ActivityTracker activity;  // only the driver's one collecting thread uses it
  // A recording names every row it keeps.
  long named = rows_to_name(output_options(app));
  if (recorder.is_open()) named = std::max(named, long(kTimedRows));
  driver.collect = [&app, &activity, named] {
    return collect_snapshot(app.top, app.paths, named, &activity);
  };
  // Printed as --headless prints: a local-time line before each text table, and the peaks.
  History history(history_samples(app.refresh));
  driver.emit = [&app, &history, &recorder](const Snapshot& snapshot) {
    const double now = qv_os::wall_seconds();
    history.record(snapshot, now);
    const std::string recorded = recorder.record(snapshot, now, &history);
    if (!recorded.empty()) std::fprintf(stderr, "%s\n", recorded.c_str());
    OutputOptions outputs = output_options(app);
    outputs.timed = true;
    std::string failed;
    if (!emit_outputs(snapshot, outputs, failed, &history))
      std::fprintf(stderr, "error: %s\n", failed.c_str());
  };
  qv_start_services(common);
  driver.wake_fd = g_qv_wait[0];
  driver.wake_write_fd = g_qv_wait[1];
  driver.stop = &g_qv_stop;
  driver.quiet = common.verbosity < 0;
  if (!common.logging.empty()) {
    driver.log_interval = common.interval;
  }
  set_tool_wait_hook({g_qv_wait[0], stop_listening_if_asked});
  const int status = run_listen(driver);
  qv_close_logger();
  return status;
}
