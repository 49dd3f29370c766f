// The display, the drawable ids, atoms, windows and their back buffers.
#include <cstring>

#include "support.h"

TEST(Display, OpensOnceAndNumbersDrawablesFromTheRoot) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(XOpenDisplay("ignored:0"), display);
  EXPECT_EQ(QVXRootWindow(display, 0), Window(1));
  EXPECT_EQ(static_cast<void*>(QVXDefaultVisual(display, 0)), static_cast<void*>(display));
  EXPECT_EQ(QVXDefaultVisual(display, 0)->c_class, TrueColor);
  EXPECT_NE(QVXDefaultGC(display, 0), nullptr);
  EXPECT_EQ(QVXDisplayWidth(display, 0), GetSystemMetrics(SM_CXSCREEN));

  unsigned int width = 0, height = 0, depth = 0;
  ASSERT_TRUE(
      XGetGeometry(display, 1, nullptr, nullptr, nullptr, &width, &height, nullptr, &depth));
  EXPECT_EQ(int(width), GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(int(height), GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(depth, 32u);

  EXPECT_EQ(XCreateSimpleWindow(display, 1, 0, 0, 10, 10, 0, 0, 0), Window(2));
  EXPECT_EQ(XCreateSimpleWindow(display, 1, 0, 0, 10, 10, 0, 0, 0), Window(3));
  XCloseDisplay(display);
  EXPECT_EQ(QVXDefaultGC(nullptr, 0), nullptr);

  // A fresh table after closing: the root is 1 again and ids restart after it.
  display = XOpenDisplay(nullptr);
  EXPECT_EQ(XCreateSimpleWindow(display, 1, 0, 0, 10, 10, 0, 0, 0), Window(2));
  XCloseDisplay(display);
}

TEST(Display, CreatesTheDisplayForAWindowWhenNoneIsOpen) {
  Window w = XCreateSimpleWindow(nullptr, 1, 0, 0, 10, 10, 0, 0, 0);
  EXPECT_EQ(w, Window(2));
  ASSERT_NE(xwin32::g_display, nullptr);
  XCloseDisplay(xwin32::g_display);
}

TEST(Display, RequestCounterAndExtensions) {
  Display* display = XOpenDisplay(nullptr);
  EXPECT_EQ(XNextRequest(nullptr), 0ul);
  unsigned long first = XNextRequest(display);
  EXPECT_EQ(XNextRequest(display), first + 1);
  XFlush(display);  // a flush is a request too
  EXPECT_EQ(XNextRequest(display), first + 3);

  int major = 7, event = 7, error = 7;
  EXPECT_FALSE(XQueryExtension(display, "MIT-SHM", &major, &event, &error));
  EXPECT_EQ(major + event + error, 0);
  EXPECT_FALSE(XQueryExtension(display, "RENDER", nullptr, nullptr, nullptr));
  XCloseDisplay(display);
}

// Each test runs in a process of its own (ctest), so no atom exists yet when this one starts.
TEST(Atoms, NumberedFrom100AndStableAcrossDisplays) {
  Display* display = XOpenDisplay(nullptr);
  EXPECT_EQ(XInternAtom(display, "NEVER_SEEN", True), Atom(None));
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  EXPECT_EQ(protocols, Atom(100));
  Atom remove = XInternAtom(display, "WM_DELETE_WINDOW", False);
  EXPECT_EQ(remove, Atom(101));
  EXPECT_EQ(XInternAtom(display, "WM_PROTOCOLS", True), protocols);
  EXPECT_EQ(XInternAtom(display, "NEVER_SEEN", True), Atom(None));  // the query made no atom

  char* name = XGetAtomName(display, remove);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "WM_DELETE_WINDOW");
  EXPECT_EQ(XFree(name), 1);
  EXPECT_EQ(XGetAtomName(display, 99), nullptr);
  EXPECT_EQ(XGetAtomName(display, 102), nullptr);

  XCloseDisplay(display);
  display = XOpenDisplay(nullptr);
  EXPECT_EQ(XInternAtom(display, "WM_DELETE_WINDOW", True), remove);
  EXPECT_EQ(XInternAtom(display, "_NET_WM_NAME", False), Atom(102));
  XCloseDisplay(display);
}

TEST(Windows, ZeroSizeFailsWithoutUsingAnId) {
  Display* display = XOpenDisplay(nullptr);
  EXPECT_EQ(XCreateSimpleWindow(display, 1, 0, 0, 0, 50, 0, 0, 0), Window(None));
  EXPECT_EQ(XCreateSimpleWindow(display, 1, 0, 0, 50, 0, 0, 0, 0), Window(None));
  EXPECT_EQ(XCreateSimpleWindow(display, 1, 0, 0, 50, 50, 0, 0, 0), Window(2));
  XCloseDisplay(display);
}

TEST_F(WindowTest, StartsHiddenWithItsBackgroundAndClientSize) {
  EXPECT_FALSE(IsWindowVisible(hwnd));
  DrawableImpl& d = record();
  EXPECT_EQ(d.pixels[0], uint32_t(kBackground));
  EXPECT_EQ(d.pixels[kWidth * kHeight - 1], uint32_t(kBackground));
  RECT client;
  GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right, kWidth);
  EXPECT_EQ(client.bottom, kHeight);
  wchar_t title[32];
  GetWindowTextW(hwnd, title, 32);
  EXPECT_STREQ(title, L"Quorvel");
  XStoreName(display, window, "vramtally \xe2\x80\x93 GPU");
  GetWindowTextW(hwnd, title, 32);
  EXPECT_STREQ(title, L"vramtally \x2013 GPU");
  EXPECT_TRUE(GetClassLongPtrW(hwnd, GCL_STYLE) & CS_DBLCLKS);
}

TEST_F(WindowTest, MapStateFollowsMapAndUnmap) {
  XSelectInput(display, window, ExposureMask | KeyPressMask);
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
  EXPECT_EQ(attributes.map_state, IsUnmapped);
  EXPECT_EQ(attributes.your_event_mask, ExposureMask | KeyPressMask);
  EXPECT_EQ(attributes.width, kWidth);
  EXPECT_EQ(attributes.depth, 32);
  EXPECT_EQ(attributes.root, Window(1));

  EXPECT_EQ(XMapWindow(display, window), 1);
  EXPECT_TRUE(IsWindowVisible(hwnd));
  XGetWindowAttributes(display, window, &attributes);
  EXPECT_EQ(attributes.map_state, IsViewable);
  RECT frame;
  GetWindowRect(hwnd, &frame);
  EXPECT_EQ(attributes.x, frame.left);
  EXPECT_EQ(attributes.y, frame.top);

  EXPECT_EQ(XUnmapWindow(display, window), 1);
  EXPECT_FALSE(IsWindowVisible(hwnd));
  XGetWindowAttributes(display, window, &attributes);
  EXPECT_EQ(attributes.map_state, IsUnmapped);
}

TEST_F(WindowTest, DestroyedWindowKeepsItsRecordAndBackBuffer) {
  XMapWindow(display, window);
  EXPECT_EQ(XDestroyWindow(display, window), 1);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(XMapWindow(display, window), 0);
  EXPECT_EQ(XUnmapWindow(display, window), 0);
  EXPECT_EQ(XResizeWindow(display, window, 50, 50), 0);

  unsigned int width = 0, height = 0;
  EXPECT_EQ(
      XGetGeometry(display, window, nullptr, nullptr, nullptr, &width, &height, nullptr, nullptr),
      1);
  EXPECT_EQ(width, unsigned(kWidth));
  EXPECT_EQ(height, unsigned(kHeight));
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
  EXPECT_EQ(attributes.map_state, IsUnmapped);
  EXPECT_EQ(attributes.x, 0);
  EXPECT_EQ(record().pixels[5], uint32_t(kBackground));
  XFlush(display);  // skips the window that no longer has a Win32 window

  // The id is not handed out again.
  EXPECT_EQ(XCreateSimpleWindow(display, 1, 0, 0, 10, 10, 0, 0, 0), window + 1);
}

TEST_F(WindowTest, UnknownIdsChangeNothing) {
  XWindowAttributes attributes;
  for (Window id : {Window(0), Window(3), Window(1000)}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(XMapWindow(display, id), 0);
    EXPECT_EQ(XUnmapWindow(display, id), 0);
    EXPECT_EQ(XDestroyWindow(display, id), 0);
    EXPECT_EQ(XGetWindowAttributes(display, id, &attributes), 0);
    EXPECT_EQ(
        XGetGeometry(display, id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        0);
    EXPECT_EQ(XResizeWindow(display, id, 10, 10), 0);
    EXPECT_EQ(XMoveWindow(display, id, 1, 1), 1);
    EXPECT_EQ(XStoreName(display, id, "x"), 1);
  }
  EXPECT_EQ(XGetWindowAttributes(display, window, nullptr), 0);
  EXPECT_EQ(XMapWindow(display, 1), 0);  // the root has no Win32 window
}

TEST_F(WindowTest, MoveAndResizeSetTheFrameAndTheClientSize) {
  XSelectInput(display, window, StructureNotifyMask);
  EXPECT_EQ(XMoveResizeWindow(display, window, 70, 80, 320, 240), 1);
  RECT frame, client;
  GetWindowRect(hwnd, &frame);
  GetClientRect(hwnd, &client);
  EXPECT_EQ(frame.left, 70);
  EXPECT_EQ(frame.top, 80);
  EXPECT_EQ(client.right, 320);
  EXPECT_EQ(client.bottom, 240);
  unsigned int width = 0, height = 0;
  XGetGeometry(display, window, nullptr, nullptr, nullptr, &width, &height, nullptr, nullptr);
  EXPECT_EQ(width, 320u);
  EXPECT_EQ(height, 240u);

  std::vector<XEvent> events = drain_events(display);
  int configures = 0;
  for (const XEvent& e : events) {
    if (e.type != ConfigureNotify) continue;
    ++configures;
    EXPECT_EQ(e.xconfigure.window, window);
    EXPECT_EQ(e.xconfigure.width, 320);
    EXPECT_EQ(e.xconfigure.height, 240);
  }
  EXPECT_EQ(configures, 1);
}

TEST_F(WindowTest, FlushCopiesTheBackBufferToTheScreen) {
  XMapWindow(display, window);
  drain_events(display);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSetForeground(display, gc, 0x00ff8000u);
  XFillRectangle(display, window, gc, 0, 0, kWidth, kHeight);
  const unsigned long before = xwin32::g_presents;
  XFlush(display);
  HDC screen = GetDC(hwnd);
  COLORREF seen = GetPixel(screen, 10, 10);
  ReleaseDC(hwnd, screen);
  EXPECT_EQ(seen, RGB(0xff, 0x80, 0x00));
  EXPECT_EQ(xwin32::g_presents, before + 1);
  XFlush(display);
  EXPECT_EQ(xwin32::g_presents, before + 1) << "nothing new was drawn: nothing to copy";
  XFreeGC(display, gc);
}

// make_dib and resize_dib on a record of their own.
struct ResizeCase {
  const char* name;
  int width, height;  // the new size asked for
  int expect_width, expect_height;
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class BackBufferResize : public testing::TestWithParam<ResizeCase> {};

TEST_P(BackBufferResize, KeepsOldPixelsTopLeftAndFillsTheRestWithTheBackground) {
  const ResizeCase& c = GetParam();
  DrawableImpl d;
  d.background = 0x00abcdef;
  ASSERT_TRUE(make_dib(d, 4, 3));
  for (int i = 0; i < 12; ++i) d.pixels[i] = uint32_t(i + 1);  // row-major 1..12
  resize_dib(d, c.width, c.height);
  ASSERT_EQ(d.width, c.expect_width);
  ASSERT_EQ(d.height, c.expect_height);
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      uint32_t expected = (x < 4 && y < 3) ? uint32_t(y * 4 + x + 1) : 0x00abcdefu;
      EXPECT_EQ(d.pixels[y * d.width + x], expected) << "at " << x << "," << y;
    }
  }
  DeleteDC(d.hdc);
  DeleteObject(d.bitmap);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BackBufferResize,
    testing::Values(ResizeCase{"grow", 6, 5, 6, 5}, ResizeCase{"shrink", 2, 2, 2, 2},
                    ResizeCase{"wider_and_shorter", 7, 1, 7, 1}, ResizeCase{"same", 4, 3, 4, 3},
                    ResizeCase{"zero_width", 0, 9, 4, 3}, ResizeCase{"negative", 5, -1, 4, 3}),
    [](const testing::TestParamInfo<ResizeCase>& info) { return info.param.name; });

TEST(BackBuffer, ZeroSizeLeavesTheRecordUnchanged) {
  DrawableImpl d;
  EXPECT_FALSE(make_dib(d, 0, 10));
  EXPECT_EQ(d.pixels, nullptr);
  EXPECT_EQ(d.hdc, nullptr);
  EXPECT_EQ(d.width, 0);
  ASSERT_TRUE(make_dib(d, 2, 2));
  EXPECT_EQ(d.pixels[3], 0u);  // new memory is zero
  DeleteDC(d.hdc);
  DeleteObject(d.bitmap);
}

TEST(Widen, ConvertsUtf8WithoutTheTerminator) {
  EXPECT_EQ(widen(nullptr), L"");
  EXPECT_EQ(widen(""), L"");
  EXPECT_EQ(widen("abc"), L"abc");
  EXPECT_EQ(widen("\xc3\xa9t\xc3\xa9"), L"\x00e9t\x00e9");
  EXPECT_EQ(widen("\xf0\x9f\x98\x80").size(), 2u);  // one surrogate pair
}
