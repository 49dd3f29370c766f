// The window's contents: widgets, event routing and the window side of a snapshot.
#pragma once

#include <string>

#include <quorvel/quorvel.h>

void build_window_contents();
void route_event(XEvent& event);
// Called after XCloseDisplay: must not touch the display.
void release_window_contents();

// Number of rows a snapshot shows; at least 1.
long top_count();
void after_snapshot(long top, const std::string& status, bool probe_ran);
