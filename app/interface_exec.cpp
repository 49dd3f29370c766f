// vramtally on Linux: the window and the terminal interface are vramtally-ui's, which replaces
// this process (same pid, options and environment). It is looked for beside this program only,
// never on PATH: where the package installs it, then in the same directory (a build tree).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "interface.h"

namespace {

constexpr char kHelper[] = "vramtally-ui";

bool helper_places(std::vector<std::string>& places, std::string& error) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    error =
        "vramtally-ui is looked for beside this program, whose path (/proc/self/exe) cannot "
        "be read: " +
        ec.message();
    return false;
  }
  const std::filesystem::path dir = self.parent_path();
  places = {(dir.parent_path() / "lib" / "vramtally" / kHelper).string(), (dir / kHelper).string()};
  return true;
}

}  // namespace

int run_interface(Interface interface, char** argv, QvOptions&, const AppOptions&) {
  const std::string needs =
      std::string(interface == Interface::window ? "the window" : "the terminal interface") +
      " needs vramtally-ui";
  std::vector<std::string> places;
  std::string error;
  if (helper_places(places, error)) {
    for (const std::string& place : places) {
      execv(place.c_str(), argv);
      if (errno == ENOENT || errno == ENOTDIR) continue;
      error = needs + ", which cannot be started (" + place + ": " + std::strerror(errno) + ")";
      break;
    }
    if (error.empty()) error = needs + ", found neither at " + places[0] + " nor at " + places[1];
  }
  std::fprintf(stderr, "error: %s; --once, --headless and --listen work without it\n",
               error.c_str());
  return 1;
}
