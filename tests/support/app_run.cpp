#include "app_run.h"

#include <cstdlib>

AppRun::AppRun(int screen_width, int screen_height) : server_(screen_width, screen_height) {
  if (server_.ok()) display_ = XOpenDisplay(server_.name().c_str());
}

AppRun::~AppRun() {
  process_.kill_now();
  if (display_) XCloseDisplay(display_);
}

bool AppRun::start(const std::vector<std::string>& args, ChildProcess::Options options,
                   const std::string& tool_dir) {
  if (!display_) return false;
  options.env["DISPLAY"] = server_.name();
  if (!tool_dir.empty()) {
    const char* path = std::getenv("PATH");
    options.env["PATH"] = tool_dir + ":" + (path ? path : "/usr/bin:/bin");
  }
  std::vector<std::string> argv = {VRAMTALLY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return process_.start(argv, options);
}

Window AppRun::wait_window(double seconds) {
  window_ = wait_for_window(display_, kWindowTitle, seconds);
  return window_;
}

bool AppRun::close(double seconds) {
  if (!window_ && !wait_window()) return false;
  send_wm_delete(display_, window_);
  return process_.wait(seconds);
}
