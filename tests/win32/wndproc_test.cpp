// Window messages becoming X events: closing, sizing, painting, pointer, wheel and keys.
#include <string>

#include "support.h"

namespace {
std::vector<XEvent> of_type(const std::vector<XEvent>& events, int type) {
  std::vector<XEvent> out;
  for (const XEvent& e : events)
    if (e.type == type) out.push_back(e);
  return out;
}
}  // namespace

TEST_F(WindowTest, CloseButtonAsksWithTheDeleteAtom) {
  EXPECT_EQ(send(WM_CLOSE), 0);
  Atom remove = XInternAtom(display, "WM_DELETE_WINDOW", True);
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", True);
  ASSERT_NE(remove, Atom(None));  // queued without XSetWMProtocols all the same
  std::vector<XEvent> events = drain_events(display);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, ClientMessage);
  EXPECT_EQ(events[0].xclient.window, window);
  EXPECT_EQ(events[0].xclient.message_type, protocols);
  EXPECT_EQ(events[0].xclient.format, 32);
  EXPECT_EQ(Atom(events[0].xclient.data.l[0]), remove);
  EXPECT_NE(events[0].xclient.data.l[1], 0);
  EXPECT_TRUE(IsWindow(hwnd));  // the application decides

  Atom custom = XInternAtom(display, "MY_CLOSE", False);
  XSetWMProtocols(display, window, &custom, 1);
  send(WM_CLOSE);
  events = drain_events(display);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Atom(events[0].xclient.data.l[0]), custom);
}

TEST_F(WindowTest, MinimisingAndRestoringKeepTheBackBuffer) {
  XSelectInput(display, window, StructureNotifyMask);
  uint32_t* pixels = record().pixels;
  send(WM_SIZE, SIZE_MINIMIZED, MAKELPARAM(0, 0));
  send(WM_SIZE, SIZE_RESTORED, MAKELPARAM(kWidth, kHeight));
  EXPECT_TRUE(drain_events(display).empty());
  EXPECT_EQ(record().pixels, pixels);
  EXPECT_EQ(record().width, kWidth);

  send(WM_SIZE, SIZE_RESTORED, MAKELPARAM(300, 0));
  EXPECT_EQ(record().width, kWidth);
  send(WM_SIZE, SIZE_RESTORED, MAKELPARAM(300, 120));
  std::vector<XEvent> events = drain_events(display);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, ConfigureNotify);
  EXPECT_EQ(events[0].xconfigure.event, window);
  EXPECT_EQ(events[0].xconfigure.window, window);
  EXPECT_EQ(events[0].xconfigure.x, 0);
  EXPECT_EQ(events[0].xconfigure.width, 300);
  EXPECT_EQ(events[0].xconfigure.height, 120);
  EXPECT_EQ(record().width, 300);
  EXPECT_EQ(record().height, 120);
  EXPECT_EQ(record().pixels[299], uint32_t(kBackground));
}

TEST_F(WindowTest, ConfigureNotifyOnlyWithStructureNotifyMask) {
  XSelectInput(display, window, ExposureMask | KeyPressMask);
  send(WM_SIZE, SIZE_RESTORED, MAKELPARAM(250, 90));
  EXPECT_TRUE(of_type(drain_events(display), ConfigureNotify).empty());
  EXPECT_EQ(record().width, 250);  // the buffer follows the client size all the same
  EXPECT_EQ(record().height, 90);
}

TEST_F(WindowTest, PaintCopiesTheBufferAndReportsExposeWhenSelected) {
  XMapWindow(display, window);
  drain_events(display);
  RECT area = {10, 20, 60, 45};
  InvalidateRect(hwnd, &area, FALSE);
  UpdateWindow(hwnd);
  EXPECT_TRUE(of_type(drain_events(display), Expose).empty());

  XSelectInput(display, window, ExposureMask);
  std::fill_n(record().pixels, kWidth * kHeight, 0x0000ff00u);
  InvalidateRect(hwnd, &area, FALSE);
  UpdateWindow(hwnd);
  std::vector<XEvent> exposes = of_type(drain_events(display), Expose);
  ASSERT_EQ(exposes.size(), 1u);
  EXPECT_EQ(exposes[0].xexpose.window, window);
  EXPECT_EQ(exposes[0].xexpose.x, 10);
  EXPECT_EQ(exposes[0].xexpose.y, 20);
  EXPECT_EQ(exposes[0].xexpose.width, 50);
  EXPECT_EQ(exposes[0].xexpose.height, 25);
  EXPECT_EQ(exposes[0].xexpose.count, 0);
  HDC screen = GetDC(hwnd);
  EXPECT_EQ(GetPixel(screen, 30, 30), RGB(0, 0xff, 0));
  ReleaseDC(hwnd, screen);
}

// Unmapped, so that no real pointer movement adds events of its own.
TEST_F(WindowTest, ButtonsReportPositionStateAndHoldTheCapture) {
  POINT origin = {0, 0};
  ClientToScreen(hwnd, &origin);

  set_keys({VK_LBUTTON, VK_CONTROL});
  send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(15, 25));
  EXPECT_EQ(GetCapture(), hwnd);
  set_keys({VK_LBUTTON, VK_RBUTTON});
  send(WM_RBUTTONDOWN, MK_LBUTTON | MK_RBUTTON, MAKELPARAM(16, 26));
  set_keys({VK_LBUTTON});
  send(WM_RBUTTONUP, MK_LBUTTON, MAKELPARAM(17, 27));
  EXPECT_EQ(GetCapture(), hwnd);                        // the left button is still down
  send(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(-5, 300));  // dragged outside the window
  set_keys({});
  send(WM_LBUTTONUP, 0, MAKELPARAM(-6, 301));
  EXPECT_EQ(GetCapture(), nullptr);

  std::vector<XEvent> events = drain_events(display);
  ASSERT_EQ(events.size(), 5u);
  struct Expected {
    int type;
    unsigned button;
    int x, y;
    unsigned state;
  } expected[] = {
      {ButtonPress, 1, 15, 25, Button1Mask | ControlMask},
      {ButtonPress, 3, 16, 26, Button1Mask | Button3Mask},
      {ButtonRelease, 3, 17, 27, Button1Mask},
      {MotionNotify, 0, -5, 300, Button1Mask},
      {ButtonRelease, 1, -6, 301, 0},
  };
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const XButtonEvent& e = events[i].xbutton;
    EXPECT_EQ(e.type, expected[i].type);
    if (e.type != MotionNotify) {
      EXPECT_EQ(e.button, expected[i].button);
    }
    EXPECT_EQ(e.window, window);
    EXPECT_EQ(e.root, Window(1));
    EXPECT_EQ(e.x, expected[i].x);
    EXPECT_EQ(e.y, expected[i].y);
    EXPECT_EQ(e.x_root, origin.x + expected[i].x);
    EXPECT_EQ(e.y_root, origin.y + expected[i].y);
    EXPECT_EQ(e.state, expected[i].state);
    EXPECT_TRUE(e.same_screen);
  }
  EXPECT_EQ(events[3].xmotion.is_hint, 0);
}

// The second press of a quick double click arrives as a double-click message: it is a press all
// the same, or the click would be lost and its release would come without one.
TEST_F(WindowTest, DoubleClickMessageIsAPressWithCapture) {
  struct {
    UINT double_click, up;
    WPARAM held;
    unsigned button;
  } cases[] = {
      {WM_LBUTTONDBLCLK, WM_LBUTTONUP, MK_LBUTTON, Button1},
      {WM_MBUTTONDBLCLK, WM_MBUTTONUP, MK_MBUTTON, Button2},
      {WM_RBUTTONDBLCLK, WM_RBUTTONUP, MK_RBUTTON, Button3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.button);
    send(c.double_click, c.held, MAKELPARAM(5, 6));
    EXPECT_EQ(GetCapture(), hwnd);
    send(c.up, 0, MAKELPARAM(5, 6));
    EXPECT_EQ(GetCapture(), nullptr);
    std::vector<XEvent> events = drain_events(display);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, ButtonPress);
    EXPECT_EQ(events[1].type, ButtonRelease);
    for (const XEvent& e : events) {
      EXPECT_EQ(e.xbutton.button, c.button);
      EXPECT_EQ(e.xbutton.window, window);
      EXPECT_EQ(e.xbutton.x, 5);
      EXPECT_EQ(e.xbutton.y, 6);
    }
  }
}

struct WheelCase {
  const char* name;
  int delta;
  unsigned button;
  size_t pairs;
};

void PrintTo(const WheelCase& c, std::ostream* os) { *os << c.name; }

class Wheel : public WindowTest, public testing::WithParamInterface<WheelCase> {};

TEST_P(Wheel, QueuesPressReleasePairsOfButtons4And5) {
  const WheelCase& c = GetParam();
  POINT at = {30, 40};
  ClientToScreen(hwnd, &at);
  set_keys({VK_SHIFT});
  send(WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(short(c.delta))), MAKELPARAM(at.x, at.y));
  std::vector<XEvent> events = drain_events(display);
  ASSERT_EQ(events.size(), 2 * c.pairs);
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const XButtonEvent& e = events[i].xbutton;
    EXPECT_EQ(e.type, i % 2 == 0 ? ButtonPress : ButtonRelease);
    EXPECT_EQ(e.button, c.button);
    EXPECT_EQ(e.window, window);
    EXPECT_EQ(e.x, 30);
    EXPECT_EQ(e.y, 40);
    EXPECT_EQ(e.x_root, 0);
    EXPECT_EQ(e.state, unsigned(ShiftMask));
  }
}

INSTANTIATE_TEST_SUITE_P(Deltas, Wheel,
                         testing::Values(WheelCase{"one_notch_up", 120, 4, 1},
                                         WheelCase{"three_notches_down", -360, 5, 3},
                                         WheelCase{"just_under_two_notches", 239, 4, 1},
                                         WheelCase{"two_notches", 240, 4, 2},
                                         WheelCase{"fine_scroll_down", -30, 5, 1},
                                         WheelCase{"zero_counts_as_down", 0, 5, 1},
                                         WheelCase{"most_negative", -32768, 5, 273}),
                         [](const testing::TestParamInfo<WheelCase>& info) {
                           return info.param.name;
                         });

TEST(StateMask, ReadsModifiersAndButtonsFromTheKeyState) {
  struct {
    std::initializer_list<int> down;
    bool caps_on;
    unsigned expected;
  } cases[] = {
      {{}, false, 0},
      {{VK_SHIFT}, false, ShiftMask},
      {{}, true, LockMask},
      {{VK_CAPITAL}, false, 0},  // Caps Lock held but not toggled on
      {{VK_CONTROL, VK_MENU}, false, ControlMask | Mod1Mask},
      {{VK_LBUTTON, VK_MBUTTON, VK_RBUTTON}, false, Button1Mask | Button2Mask | Button3Mask},
      {{VK_LWIN, VK_NUMLOCK}, false, 0},
  };
  for (auto& c : cases) {
    set_keys(c.down, c.caps_on);
    EXPECT_EQ(state_mask(), c.expected) << "case " << (&c - cases);
  }
  set_keys({});
}

// [SECTION] Keys

struct KeyCase {
  const char* name;
  WPARAM vk;
  std::vector<int> down;
  bool caps_on;
  bool extended;
  KeySym keysym;  // NoSymbol: the key is not translated
  unsigned state;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class Keys : public WindowTest, public testing::WithParamInterface<KeyCase> {
 protected:
  LPARAM key_lparam(const KeyCase& c, bool release) {
    LPARAM scan = LPARAM(MapVirtualKeyW(UINT(c.vk), MAPVK_VK_TO_VSC));
    return 1 | (scan << 16) | (c.extended ? 1 << 24 : 0) | (release ? 0xC0000000 : 0);
  }
};

TEST_P(Keys, PressAndReleaseCarryTheKeysymAndTheModifiers) {
  const KeyCase& c = GetParam();
  BYTE keys[256] = {};
  for (int vk : c.down) keys[vk] = 0x80;
  if (c.caps_on) keys[VK_CAPITAL] |= 1;
  SetKeyboardState(keys);
  send(WM_KEYDOWN, c.vk, key_lparam(c, false));
  send(WM_KEYUP, c.vk, key_lparam(c, true));
  std::vector<XEvent> events = drain_events(display);
  if (c.keysym == NoSymbol) {
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_EQ(events.size(), 2u);
  for (const XEvent& event : events) {
    const XKeyEvent& e = event.xkey;
    uint32_t serial = uint32_t(e.serial);
    EXPECT_EQ(e.window, window);
    EXPECT_EQ(e.root, Window(1));
    EXPECT_EQ(e.keycode, unsigned(c.vk));
    EXPECT_EQ(e.state, c.state);
    EXPECT_TRUE(e.same_screen);
    ASSERT_EQ(xwin32::g_key_text.count(serial + 0x80000000u), 1u);
    EXPECT_EQ(xwin32::g_key_text[serial + 0x80000000u], std::to_string(c.keysym));
  }
  EXPECT_EQ(events[0].type, KeyPress);
  EXPECT_EQ(events[1].type, KeyRelease);
  EXPECT_EQ(xwin32::g_key_text.count(uint32_t(events[0].xkey.serial)), 1u);
  EXPECT_EQ(xwin32::g_key_text.count(uint32_t(events[1].xkey.serial)),
            0u);  // a release types nothing
}

INSTANTIATE_TEST_SUITE_P(
    Table, Keys,
    testing::Values(KeyCase{"tab", VK_TAB, {}, false, false, 0xff09, 0},
                    KeyCase{"shift_tab", VK_TAB, {VK_SHIFT}, false, false, 0xfe20, ShiftMask},
                    KeyCase{"return", VK_RETURN, {}, false, false, 0xff0d, 0},
                    KeyCase{"keypad_enter", VK_RETURN, {}, false, true, 0xff8d, 0},
                    KeyCase{"shift_alone", VK_SHIFT, {VK_SHIFT}, false, false, 0xffe1, ShiftMask},
                    KeyCase{"alt_f4", VK_F4, {VK_MENU}, false, false, 0xffc1, Mod1Mask},
                    KeyCase{"caps_lock_key", VK_CAPITAL, {}, true, false, 0xffe5, LockMask},
                    KeyCase{"small_letter", 'A', {}, false, false, 'a', 0},
                    KeyCase{"shifted_letter", 'A', {VK_SHIFT}, false, false, 'A', ShiftMask},
                    KeyCase{"caps_letter", 'Q', {}, true, false, 'Q', LockMask},
                    KeyCase{
                        "caps_with_shift", 'Q', {VK_SHIFT}, true, false, 'q', ShiftMask | LockMask},
                    KeyCase{"shifted_digit", '5', {VK_SHIFT}, false, false, '5', ShiftMask},
                    KeyCase{"keypad_7", VK_NUMPAD7, {}, false, false, 0xffb7, 0},
                    KeyCase{"keypad_divide", VK_DIVIDE, {}, false, false, 0xffaf, 0},
                    KeyCase{"f24", VK_F24, {}, false, false, 0xffd5, 0},
                    KeyCase{"delete", VK_DELETE, {}, false, false, 0xffff, 0},
                    KeyCase{"page_down", VK_NEXT, {VK_CONTROL}, false, false, 0xff56, ControlMask},
                    KeyCase{"slash", VK_OEM_2, {}, false, false, '/', 0},
                    KeyCase{"question_mark", VK_OEM_2, {VK_SHIFT}, false, false, '?', ShiftMask},
                    KeyCase{"backslash", VK_OEM_5, {}, false, false, '\\', 0},
                    KeyCase{"double_quote", VK_OEM_7, {VK_SHIFT}, false, false, '"', ShiftMask},
                    KeyCase{"windows_key", VK_LWIN, {}, false, false, NoSymbol, 0},
                    KeyCase{"num_lock", VK_NUMLOCK, {}, false, false, NoSymbol, 0},
                    KeyCase{"separator", VK_SEPARATOR, {}, false, false, NoSymbol, 0}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

TEST_F(WindowTest, KeyPressRecordsTheTypedText) {
  struct {
    WPARAM vk;
    std::initializer_list<int> down;
    std::string text;
  } cases[] = {
      {'A', {}, "a"},          {'A', {VK_SHIFT}, "A"}, {'7', {}, "7"},
      {VK_SPACE, {}, " "},     {VK_RETURN, {}, "\r"},  {VK_BACK, {}, "\b"},
      {VK_ESCAPE, {}, "\x1b"}, {VK_LEFT, {}, ""},      {VK_F5, {}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.vk));
    set_keys(c.down);
    LPARAM scan = LPARAM(MapVirtualKeyW(UINT(c.vk), MAPVK_VK_TO_VSC));
    send(WM_KEYDOWN, c.vk, 1 | (scan << 16));
    std::vector<XEvent> events = drain_events(display);
    ASSERT_EQ(events.size(), 1u);
    uint32_t serial = uint32_t(events[0].xkey.serial);
    ASSERT_EQ(xwin32::g_key_text.count(serial), 1u);
    EXPECT_EQ(xwin32::g_key_text[serial], c.text);
  }
}

TEST_F(WindowTest, UntranslatedKeysReachTheDefaultProcedure) {
  // Alt+F4 is translated, so the default procedure never turns it into a close request.
  set_keys({VK_MENU});
  send(WM_SYSKEYDOWN, VK_F4, 1 | (1 << 29));
  std::vector<XEvent> events = drain_events(display);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, KeyPress);
  EXPECT_TRUE(IsWindow(hwnd));
}
