#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <quorvel/options.h>
#include <quorvel/os.h>

#include "app_options.h"
#include "headless.h"
#include "interface.h"
#include "layout.h"
#include "listen.h"
#include "record/replay_print.h"

namespace {

// Hidden: `--print-layout WxH [GPUS [SCALE]]` prints the window's places for scripts that click.
int print_layout(int argc, char** argv) {
  int w = 0, h = 0;
  if (argc < 3 || std::sscanf(argv[2], "%dx%d", &w, &h) != 2 || w < 1 || h < 1) {
    std::fprintf(stderr, "error: --print-layout needs WxH\n");
    return 2;
  }
  const int devices = argc > 3 ? std::atoi(argv[3]) : 0;
  const double scale = argc > 4 ? std::atof(argv[4]) : 1.0;
  std::fputs(layout_text(compute_layout(w, h, devices, scale)).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--print-layout") == 0) return print_layout(argc, argv);
  qv_os::ensure_standard_fds();        // before anything opens a file or the X connection
  qv_os::ignore_file_size_signal();    // past ulimit -f a write fails (EFBIG) like a full disk
  qv_os::ignore_broken_pipe_signal();  // a reader gone: writes fail (EPIPE), said as errors
  qv_os::binary_standard_output();     // LF line ends, as on Linux: a shared file stays one style

  const std::vector<std::string> log_fields = {"process_count", "procs_running"};
  const char* help = app_options_help().c_str();
  QvOptions common;
  const int parsed = qv_options_parse(argc, argv, "vramtally", VRAMTALLY_VERSION, help,
                                      app_option_names(), log_fields, common, {"--metrics"});
  if (parsed == 1) return 0;
  if (parsed == 2) return 2;
  AppOptions app;
  std::string error;
  if (!parse_app_options(common.rest, app, error)) {
    std::fprintf(stderr, "error: %s\n%s", error.c_str(),
                 qv_options_usage("vramtally", help, log_fields).c_str());
    return 2;
  }
  // Before anything is opened: the window and the terminal may be another program's.
  if (const Interface interface = chosen_interface(common, app); interface != Interface::none)
    return run_interface(interface, argv, common, app);
  if (app.once && !app.replay.empty()) return run_replay_once(app);
  if (!start_run(common, app, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  if (!app.listen.empty()) return run_listening(common, app);
  return run_without_window(common, app);
}
