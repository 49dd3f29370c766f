// The application's window built in this process, on the private X server, so tests and
// benchmarks can call the window code directly. Only for programs that link the app library.
#pragma once

#include <memory>

#include "window/main_window.h"
#include "window/run_window.h"
#include "xvfb.h"

// An X window as the program's start makes one (960x680 at 20, 20), with the window object on
// it and its buttons doing what the program's do. The theme and design are the caller's to make
// active beforehand (qv_theme_active_ref, qv_apply_design).
class AppWindow {
 public:
  explicit AppWindow(const QvTheme* theme = nullptr, long top = 10) {
    display_ = test_display();
    if (!display_) return;
    const int s = QVXDefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, QVXRootWindow(display_, s), 20, 20, 960, 680, 1,
                                  QVXBlackPixel(display_, s), QVXWhitePixel(display_, s));
    XMapWindow(display_, window_);
    XSync(display_, False);
    app_.top = top;
    WindowConfig config;
    config.theme = theme;
    config.top = top;
    main_ = std::make_unique<MainWindow>(display_, window_, QVXDefaultGC(display_, s), config);
    connect_window(*main_, app_);
  }
  ~AppWindow() {
    main_.reset();
    if (display_ && window_) XDestroyWindow(display_, window_);
  }
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // False when there is no X server.
  explicit operator bool() const { return main_ != nullptr; }
  MainWindow* operator->() const { return main_.get(); }
  MainWindow& operator*() const { return *main_; }
  Display* display() const { return display_; }
  Window window() const { return window_; }

  // A key press on the window, as the server would send it.
  XEvent key(KeySym keysym, unsigned state = 0) const {
    XEvent e{};
    e.type = KeyPress;
    e.xkey.display = display_;
    e.xkey.window = window_;
    e.xkey.keycode = XKeysymToKeycode(display_, keysym);
    e.xkey.state = state;
    return e;
  }

  // A press or release (`type`) of a mouse button at (x, y) of the window.
  XEvent button(int type, int x, int y, unsigned button = Button1) const {
    XEvent e{};
    e.type = type;
    e.xbutton.display = display_;
    e.xbutton.window = window_;
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.button = button;
    return e;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  AppOptions app_;
  std::unique_ptr<MainWindow> main_;
};
