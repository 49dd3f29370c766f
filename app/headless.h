// vramtally without a window or a display: --once and --headless.
#pragma once

#include <quorvel/options.h>

#include "app_options.h"

// Runs the mode the options chose and returns the exit status: --once 0 when a source answered,
// 1 when none did or an output could not be written (2 when the fleet's server cannot be asked at
// its URL); --headless 0 after SIGINT, SIGTERM or SIGHUP; 2 for options that need the window.
int run_without_window(const QvOptions& common, const AppOptions& app);
