#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "app_options.h"
#include "headless.h"
#include "layout.h"
#include "main_window.h"
#include "output/output.h"
#include "snapshot.h"

namespace {

double seconds_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Hidden: `--print-layout WxH [GPUS]` prints the window's places for scripts that click.
int print_layout(int argc, char** argv) {
  int w = 0, h = 0;
  if (argc < 3 || std::sscanf(argv[2], "%dx%d", &w, &h) != 2 || w < 1 || h < 1) {
    std::fprintf(stderr, "error: --print-layout needs WxH\n");
    return 2;
  }
  std::fputs(layout_text(compute_layout(w, h, argc > 3 ? std::atoi(argv[3]) : 0)).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--print-layout") == 0) return print_layout(argc, argv);
  qv_os::ensure_standard_fds();      // before anything opens a file or the X connection
  qv_os::ignore_file_size_signal();  // past ulimit -f a write fails (EFBIG) like a full disk
  XInitThreads();                    // the background thread shares the display
  qv_os::binary_standard_output();   // LF line ends, as on Linux: a shared file stays one style

  const std::vector<std::string> log_fields = {"process_count", "procs_running"};
  int parsed = qv_options_parse(argc, argv, "vramtally", "1.0.0", kAppOptionsHelp,
                                app_option_names(), log_fields, g_opts);
  if (parsed == 1) return 0;
  if (parsed == 2) return 2;
  std::string error;
  if (!parse_app_options(g_opts.rest, g_app, error)) {
    std::fprintf(stderr, "error: %s\n%s", error.c_str(),
                 qv_options_usage("vramtally", kAppOptionsHelp, log_fields).c_str());
    return 2;
  }
  g_paths = g_app.paths;
  g_theme = g_opts.theme;
  if (!start_outputs(error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  if (g_app.once || g_app.headless) return run_without_window();

  g_display = XOpenDisplay(nullptr);
  if (!g_display) {
    std::fprintf(stderr, "vramtally: cannot open display\n");
    return 1;
  }
  int screen = QVXDefaultScreen(g_display);

  unsigned long background = QVXWhitePixel(g_display, screen);
  if (g_theme) {
    XColor c{};
    c.red = g_theme->bg.r * 257;
    c.green = g_theme->bg.g * 257;
    c.blue = g_theme->bg.b * 257;
    c.flags = DoRed | DoGreen | DoBlue;
    if (XAllocColor(g_display, QVXDefaultColormap(g_display, screen), &c)) background = c.pixel;
  }
  unsigned long border = QVXBlackPixel(g_display, screen);

  int x = 20, y = 20;
  int width = g_opts.width ? g_opts.width : 960;
  int height = g_opts.height ? g_opts.height : 680;
  if (g_opts.fullscreen) {
    x = y = 0;
    width = QVXDisplayWidth(g_display, screen) - 2;
    height = QVXDisplayHeight(g_display, screen) - 2;
  }
  g_window = XCreateSimpleWindow(g_display, QVXRootWindow(g_display, screen), x, y, width, height,
                                 1, border, background);

  if (!g_opts.screenshot.empty() || !g_opts.logging.empty()) start_common_services();

  XStoreName(g_display, g_window, "vramtally - util_tilekit");
  XSelectInput(g_display, g_window,
               KeyPressMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   ExposureMask | StructureNotifyMask);
  Atom wm_delete = XInternAtom(g_display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(g_display, g_window, &wm_delete, 1);
  XMapWindow(g_display, g_window);
  g_gc = QVXDefaultGC(g_display, screen);

  build_window_contents(width, height);
  draw_all();  // a slow tool never leaves the window blank
  set_tool_wait_hook({QVXConnectionNumber(g_display), pump_window_events});
  request_snapshot();

  // Drain what is queued, then sleep on the connection until input or the next refresh is due.
  double next_refresh = g_app.refresh > 0 ? seconds_now() + g_app.refresh : 0;
  for (;;) {
    while (XPending(g_display)) {
      XEvent event;
      XNextEvent(g_display, &event);
      const bool close_asked =
          event.type == ClientMessage && Atom(event.xclient.data.l[0]) == wm_delete;
      if (close_asked || (event.type != ClientMessage && !route_event(event))) {
        XCloseDisplay(g_display);
        release_window_contents();
        return 0;
      }
    }
    int timeout_ms = -1;
    if (g_app.refresh > 0) {
      const double left = next_refresh - seconds_now();
      if (left <= 0) {
        request_snapshot();
        next_refresh = seconds_now() + g_app.refresh;
        continue;
      }
      timeout_ms = qv_wait_timeout_ms(left);
    }
    QVXWaitForInput(g_display, timeout_ms);
  }
}
