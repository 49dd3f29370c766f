#include "app.h"

QvOptions g_opts;
const QvTheme* g_theme = nullptr;
Display* g_display = nullptr;
Window g_window = 0;
GC g_gc = nullptr;

void start_common_services() { qv_start_common(g_display, g_window); }
