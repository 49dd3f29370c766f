#include "listen.h"

#include <atomic>
#include <cstdio>
#include <string>

#include <unistd.h>

#include <quorvel/os.h>
#include <quorvel/runtime.h>

#include "output/metrics.h"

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

void take_and_publish(const ListenDriver& driver, MetricsEndpoint& endpoint) {
  const MetricsEndpoint::Clock::time_point taken = MetricsEndpoint::Clock::now();
  const Snapshot snapshot = driver.collect();
  endpoint.publish(snapshot_metrics(snapshot, driver.top), taken);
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
  take_and_publish(driver, endpoint);
  while (!*driver.stop) {
    if (asked.exchange(false)) {
      take_and_publish(driver, endpoint);
      continue;
    }
    // One byte a wake: an ask or a stop signal; a byte left over only wakes the loop once more.
    char byte;
    if (qv_os::wait_readable(driver.wake_fd, -1, -1) == 1 && read(driver.wake_fd, &byte, 1) < 0)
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
  qv_detail::end_process(0);
}
