// The listen driver's parts (Linux, where the endpoint is built): what it needs of the program,
// and the loop that serves scrapes from snapshots.
#pragma once

#include <csignal>
#include <functional>

#include "model.h"
#include "output/endpoint.h"
#include "output/metrics.h"

struct ListenDriver {
  EndpointSettings settings;
  long top = 10;
  MetricsSeries series;
  std::function<Snapshot()> collect;                   // a snapshot of the machine
  std::function<void(const Snapshot& snapshot)> emit;  // standard output, the metrics file
  int wake_fd = -1;  // readable when a stop signal came (the stop handlers' wake pipe)
  int wake_write_fd = -1;
  const volatile std::sig_atomic_t* stop = nullptr;
  bool quiet = false;       // no line saying where it listens
  double log_interval = 0;  // seconds between the CSV log's samples; 0: no log
};

// Listens, takes the first snapshot at once and then one whenever a scrape finds the last too
// old, until a stop signal; then finishes the scrapes in flight. 0 after a stop, 1 when the
// address cannot be listened on.
int run_listen(const ListenDriver& driver);

// For the tool's wait: a stop signal meanwhile finishes the scrapes in flight and ends the
// process with 0.
void stop_listening_if_asked();
