// vramtally as an exporter (--listen): snapshots taken when scrapes ask for them, served by the
// HTTP endpoint, and handed to the other outputs as every mode hands them.
#pragma once

#include <quorvel/options.h>

#include "app_options.h"

// --listen: 0 after SIGINT, SIGTERM or SIGHUP, 1 when the address cannot be listened on, 2 for an
// address that is not one or options that need the window (and on Windows, where it is not
// built).
int run_listening(const QvOptions& common, const AppOptions& app);
