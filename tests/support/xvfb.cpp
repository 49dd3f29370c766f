#include "xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

PrivateXvfb::PrivateXvfb(int width, int height, int dpi) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string resolution = std::to_string(dpi);
    if (dpi > 0)
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-dpi",
             resolution.c_str(), "-nolisten", "tcp", "-nolisten", "unix", "-listen", "unix",
             (char*)nullptr);
    else
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
             "tcp", "-nolisten", "unix", "-listen", "unix", (char*)nullptr);
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  char buf[32] = {0};
  size_t got = 0;
  ssize_t n;
  while (got < sizeof buf - 1 && (n = read(fds[0], buf + got, sizeof buf - 1 - got)) > 0) {
    got += size_t(n);
    if (buf[got - 1] == '\n') break;
  }
  close(fds[0]);
  if (got > 0) name_ = ":" + std::to_string(std::atoi(buf));
}

PrivateXvfb::~PrivateXvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

namespace {
struct Shared {
  PrivateXvfb server{2000, 1200};  // room for a 1920x1080 window at 20, 20
  Display* display = nullptr;
  Shared() {
    if (server.ok()) display = XOpenDisplay(server.name().c_str());
  }
  ~Shared() {
    if (display) XCloseDisplay(display);
  }
};
Shared& shared() {
  static Shared s;
  return s;
}
}  // namespace

Display* test_display() { return shared().display; }
const std::string& test_display_name() { return shared().server.name(); }
