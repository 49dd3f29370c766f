// State of the start-up and the hooks that main calls at its fixed points.
#pragma once

#include <quorvel/quorvel.h>

extern QvOptions g_opts;
extern const QvTheme* g_theme;
extern Display* g_display;
extern Window g_window;
extern GC g_gc;

// Start the background services (screenshot, CSV log, stop signals); only with --screenshot
// or --logging.
void start_common_services();
