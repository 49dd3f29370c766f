#include "interface.h"

#include <cstdlib>

#include <quorvel/os.h>

Interface chosen_interface(const QvOptions& common, const AppOptions& app) {
  if (!app.listen.empty() || app.once || app.headless) return Interface::none;
  if (app.tui) return Interface::terminal;
  if (common.screenshot.empty() && terminal_is_default()) return Interface::default_terminal;
  return Interface::window;
}

bool terminal_is_default() {
  if (qv_os::kWindows) return false;
  const char* display = std::getenv("DISPLAY");
  return (!display || !*display) && qv_os::is_terminal(0) && qv_os::is_terminal(1);
}

bool start_run(QvOptions& common, const AppOptions& app, std::string& error) {
  common.proc_root = app.paths.procfs;  // the CSV log counts the processes it shows
  qv_options_apply(common);
  return start_outputs(output_options(app), error);
}
