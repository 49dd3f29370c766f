// Real input through SendInput: Wine hands it to the X server and back, and the messages reach
// the window through the event queue's own message loop, as a user's keys and clicks do.
// These tests run one at a time (the pointer and the focus are shared by the whole desktop).
#include <chrono>
#include <thread>

#include "support.h"

namespace {
class RealInput : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    XMapWindow(display, window);
    XRaiseWindow(display, window);
    SetFocus(hwnd);
    settle();
    drain_events(display);
  }

  // Lets the X server and Wine deliver what was sent.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      XPending(display);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void key(WORD vk, bool up) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof input);
  }

  void button(DWORD flags) {
    INPUT input = {};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = flags;
    SendInput(1, &input, sizeof input);
  }

  // The pointer to a point of the window's client area (which may lie outside it).
  void move_to(int x, int y) {
    POINT at = {x, y};
    ClientToScreen(hwnd, &at);
    SetCursorPos(at.x, at.y);
  }
};
}  // namespace

TEST_F(RealInput, ShiftAloneAndAShiftedLetter) {
  ASSERT_EQ(GetForegroundWindow(), hwnd);
  key(VK_SHIFT, false);
  key('A', false);
  key('A', true);
  key(VK_SHIFT, true);
  settle();
  std::vector<XEvent> events = drain_events(display);
  ASSERT_EQ(events.size(), 4u);
  struct {
    int type;
    KeySym keysym;
    unsigned state;
  } expected[] = {{KeyPress, XK_Shift_L, ShiftMask},
                  {KeyPress, 'A', ShiftMask},
                  {KeyRelease, 'A', ShiftMask},
                  {KeyRelease, XK_Shift_L, 0}};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].type, expected[i].type);
    EXPECT_EQ(events[i].xkey.window, window);
    EXPECT_EQ(events[i].xkey.state, expected[i].state);
    uint32_t serial = uint32_t(events[i].xkey.serial);
    EXPECT_EQ(xwin32::g_key_text[serial + 0x80000000u], std::to_string(expected[i].keysym));
  }
  EXPECT_EQ(xwin32::g_key_text[uint32_t(events[1].xkey.serial)], "A");
  EXPECT_EQ(xwin32::g_key_text[uint32_t(events[0].xkey.serial)], "");
}

TEST_F(RealInput, DragOutOfTheWindowKeepsTheCapture) {
  move_to(50, 30);
  button(MOUSEEVENTF_LEFTDOWN);
  settle();
  EXPECT_EQ(GetCapture(), hwnd);
  move_to(450, 330);
  settle();
  button(MOUSEEVENTF_LEFTUP);
  settle();
  EXPECT_EQ(GetCapture(), nullptr);

  std::vector<XEvent> events = drain_events(display);
  std::vector<XEvent> buttons;
  bool moved_outside = false;
  for (const XEvent& e : events) {
    if (e.type == ButtonPress || e.type == ButtonRelease) buttons.push_back(e);
    if (e.type == MotionNotify && e.xmotion.x >= kWidth) moved_outside = true;
  }
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].type, ButtonPress);
  EXPECT_EQ(buttons[0].xbutton.x, 50);
  EXPECT_EQ(buttons[0].xbutton.y, 30);
  EXPECT_EQ(buttons[0].xbutton.state & Button1Mask, unsigned(Button1Mask));  // its own button
  EXPECT_EQ(buttons[1].type, ButtonRelease);
  EXPECT_EQ(buttons[1].xbutton.x, 450);
  EXPECT_EQ(buttons[1].xbutton.y, 330);
  EXPECT_TRUE(moved_outside);
}

TEST_F(RealInput, DoubleClickQueuesTwoPressesAndTwoReleases) {
  move_to(20, 20);
  for (int i = 0; i < 2; ++i) {
    button(MOUSEEVENTF_LEFTDOWN);
    button(MOUSEEVENTF_LEFTUP);
  }
  settle();
  int presses = 0, releases = 0;
  for (const XEvent& e : drain_events(display)) {
    presses += e.type == ButtonPress;
    releases += e.type == ButtonRelease;
  }
  EXPECT_EQ(presses, 2);
  EXPECT_EQ(releases, 2);
}
