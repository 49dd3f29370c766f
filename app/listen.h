// vramtally as an exporter (--listen): snapshots taken when scrapes ask for them, served by the
// HTTP endpoint, and handed to the other outputs as every mode hands them.
#pragma once

#include <csignal>
#include <functional>

#include <quorvel/options.h>

#include "app_options.h"
#include "model.h"

// --listen: 0 after SIGINT or SIGTERM, 1 when the address cannot be listened on, 2 for an
// address that is not one or options that need the window (and on Windows, where it is not
// built).
int run_listening(const QvOptions& common, const AppOptions& app);

#ifndef _WIN32
#include "output/endpoint.h"

struct ListenDriver {
  EndpointSettings settings;
  long top = 10;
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
#endif
