#include "main_window.h"

#include "app.h"

void build_window_contents() {}
void route_event(XEvent&) {}
void release_window_contents() {}

long top_count() { return 10; }
void after_snapshot(long, const std::string&, bool) {}
