// Windows has no HTTP endpoint: its metrics reach Prometheus through windows_exporter's
// textfile collector.
#include <cstdio>

#include "listen.h"

int run_listening(const QvOptions&, const AppOptions&) {
  std::fprintf(stderr,
               "error: --listen is not available on Windows; write --metrics into the directory "
               "of windows_exporter's textfile collector\n");
  return 2;
}
