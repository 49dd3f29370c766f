// The application's window and contents built in this process, on the private X server, so tests
// and benchmarks can call the window code directly. Only for programs that link the app library.
#pragma once

#include "app.h"
#include "main_window.h"
#include "xvfb.h"

// Sets g_display, g_window and g_gc as the program's start does and builds the contents; false
// when there is no X server. The theme and design are the caller's to set beforehand.
inline bool open_app_window() {
  g_display = test_display();
  if (!g_display) return false;
  const int s = QVXDefaultScreen(g_display);
  g_window = XCreateSimpleWindow(g_display, QVXRootWindow(g_display, s), 20, 20, 960, 680, 1,
                                 QVXBlackPixel(g_display, s), QVXWhitePixel(g_display, s));
  XMapWindow(g_display, g_window);
  XSync(g_display, False);
  g_gc = QVXDefaultGC(g_display, s);
  build_window_contents();
  return true;
}

// A key press on the app's window, as the server would send it.
inline XEvent app_key(KeySym keysym, unsigned state = 0) {
  XEvent e{};
  e.type = KeyPress;
  e.xkey.display = g_display;
  e.xkey.window = g_window;
  e.xkey.keycode = XKeysymToKeycode(g_display, keysym);
  e.xkey.state = state;
  return e;
}

// A press or release (`type`) of a mouse button at (x, y) of the app's window.
inline XEvent app_button(int type, int x, int y, unsigned button = Button1) {
  XEvent e{};
  e.type = type;
  e.xbutton.display = g_display;
  e.xbutton.window = g_window;
  e.xbutton.x = x;
  e.xbutton.y = y;
  e.xbutton.button = button;
  return e;
}
