// The real vramtally on its own X server: start it, find its window, close it as a WM does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "xvfb.h"
#include "xwindow.h"

inline const char* const kWindowTitle = "vramtally - util_tilekit";

class AppRun {
 public:
  // The private server's screen; a window larger than it could not be read back whole.
  explicit AppRun(int screen_width = 1280, int screen_height = 1024);
  ~AppRun();

  // Starts vramtally with these arguments; `options.env` adds to (DISPLAY is set for you).
  // A stand-in nvidia-smi directory, when given, goes first on PATH.
  bool start(const std::vector<std::string>& args, ChildProcess::Options options = {},
             const std::string& tool_dir = "");
  // Waits for the mapped window; 0 when it did not appear.
  Window wait_window(double seconds = 10);
  // Closes the window as a window manager does and waits for the end.
  bool close(double seconds = 10);

  Display* display() const { return display_; }
  ChildProcess& process() { return process_; }
  const std::string& display_name() const { return server_.name(); }

 private:
  PrivateXvfb server_;
  Display* display_ = nullptr;
  ChildProcess process_;
  Window window_ = 0;
};
