// The window and the terminal interface in this program: vramtally-ui, and vramtally.exe on
// Windows.
#include <cstdio>

#include "interface.h"
#include "terminal/run_terminal.h"
#include "window/run_window.h"

int run_interface(Interface interface, char**, QvOptions& common, const AppOptions& app) {
  std::string error;
  if (!start_run(common, app, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  switch (interface) {
    case Interface::terminal:
      return run_terminal(common, app);
    case Interface::default_terminal:
      return run_terminal(common, app,
                          "vramtally: no display (DISPLAY is not set), so the terminal interface "
                          "(--tui); --once prints one table");
    default:
      return run_window(common, app);
  }
}
