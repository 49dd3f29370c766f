// A private X server for one test process, so tests never see each other's windows.
#pragma once

#include <string>

#include <X11/Xlib.h>

class PrivateXvfb {
 public:
  // Starts Xvfb with a 24-bit screen of the given size (and resolution, when dpi > 0); fails the
  // calling test when it cannot.
  explicit PrivateXvfb(int width = 1280, int height = 1024, int dpi = 0);
  ~PrivateXvfb();
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  bool ok() const { return pid_ > 0 && !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N", for DISPLAY

 private:
  int pid_ = -1;
  std::string name_;
};

// One server and one connection for the whole test process, started on first use.
Display* test_display();
const std::string& test_display_name();
