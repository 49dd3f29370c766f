// Windows: the terminal interface is not built (its consoles are not curses terminals).
#include <cstdio>

#include "terminal/run_terminal.h"

int run_terminal(const QvOptions&, const AppOptions&, const char*) {
  std::fprintf(stderr, "error: --tui is not available on Windows; use --once or --headless\n");
  return 2;
}
