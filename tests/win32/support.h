// Helpers for the backend's tests: a fresh display with one window, the events it queued, and
// the thread's keyboard state for messages sent to the window by hand.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "internal.h"

// Every event queued so far, oldest first.
inline std::vector<XEvent> drain_events(Display* display) {
  std::vector<XEvent> events;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    events.push_back(event);
  }
  return events;
}

// Sets which keys GetKeyState reports down for this thread, and whether Caps Lock is toggled on.
inline void set_keys(std::initializer_list<int> down, bool caps_on = false) {
  BYTE keys[256] = {};
  for (int vk : down) keys[vk] = 0x80;
  if (caps_on) keys[VK_CAPITAL] |= 1;
  SetKeyboardState(keys);
}

constexpr int kWidth = 200, kHeight = 100;
constexpr unsigned long kBackground = 0x336699;

// A display of its own with one unmapped 200 x 100 window; the display is closed afterwards.
class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    window = XCreateSimpleWindow(display, 1, 40, 40, kWidth, kHeight, 1, 0, kBackground);
    ASSERT_NE(window, Window(None));
    hwnd = find_window(window)->hwnd;
    set_keys({});
    drain_events(display);
  }
  void TearDown() override {
    set_keys({});
    XCloseDisplay(display);
  }

  LRESULT send(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
    return SendMessageW(hwnd, message, wparam, lparam);
  }
  DrawableImpl& record() { return *find_drawable(window); }

  Display* display = nullptr;
  Window window = None;
  HWND hwnd = nullptr;
};
