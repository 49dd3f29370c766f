// vramtally in the terminal: the driver that takes snapshots and hands them to the terminal's
// view, every --refresh seconds (2 by default) and whenever one is asked for.
#pragma once

#include <quorvel/options.h>

#include "app_options.h"

// Runs the terminal interface until q, Ctrl+Q or a stop signal and returns the exit status: 0
// then, 1 when the terminal cannot be used, 2 for options it cannot take. `hint`, when given,
// is printed on standard error first (it shows again when the full screen is left).
int run_terminal(const QvOptions& common, const AppOptions& app, const char* hint = nullptr);
