// The event queue: pumping, the query functions, serials and the lock around waiting.
#include <atomic>
#include <chrono>
#include <thread>

#include "support.h"

namespace {
XEvent queue_event(int type) {
  XEvent event = {};
  event.type = type;
  Lock lock(xwin32::g_mu);
  enqueue(event);
  return event;
}
}  // namespace

TEST_F(WindowTest, QuitMessageBecomesTheCloseRequest) {
  PostQuitMessage(0);
  XEvent event;
  XNextEvent(display, &event);
  EXPECT_EQ(event.type, ClientMessage);
  EXPECT_EQ(event.xclient.window, Window(None));
  EXPECT_EQ(event.xclient.format, 32);
  EXPECT_EQ(event.xclient.message_type, XInternAtom(display, "WM_PROTOCOLS", True));
  EXPECT_EQ(Atom(event.xclient.data.l[0]), XInternAtom(display, "WM_DELETE_WINDOW", True));
  EXPECT_EQ(event.xany.display, display);
  EXPECT_FALSE(event.xany.send_event);
}

TEST_F(WindowTest, PeekThenNextGiveTheSameEvent) {
  XEvent first = queue_event(KeyPress);
  queue_event(KeyRelease);
  XEvent peeked, next;
  EXPECT_EQ(XPeekEvent(display, &peeked), 0);
  EXPECT_EQ(XPending(display), 2);
  XNextEvent(display, &next);
  EXPECT_EQ(peeked.xany.serial, first.xany.serial);
  EXPECT_EQ(next.xany.serial, first.xany.serial);
  EXPECT_EQ(next.type, KeyPress);
  XNextEvent(display, &next);
  EXPECT_EQ(next.xany.serial, first.xany.serial + 1);
}

TEST_F(WindowTest, CheckTypedEventTakesTheOldestOfItsType) {
  queue_event(KeyPress);
  XEvent expose_a = queue_event(Expose);
  queue_event(Expose);
  XEvent event;
  EXPECT_FALSE(XCheckTypedEvent(display, ButtonPress, &event));
  EXPECT_EQ(XPending(display), 3);
  ASSERT_TRUE(XCheckTypedEvent(display, Expose, &event));
  EXPECT_EQ(event.xany.serial, expose_a.xany.serial);
  std::vector<XEvent> rest = drain_events(display);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].type, KeyPress);
  EXPECT_EQ(rest[1].type, Expose);
}

// A null event pointer has nowhere to put an event: nothing is taken, nothing is reported found.
TEST_F(WindowTest, NullEventPointerTakesNothing) {
  queue_event(KeyPress);
  EXPECT_FALSE(XCheckTypedEvent(display, KeyPress, nullptr));
  EXPECT_FALSE(XCheckMaskEvent(display, KeyPressMask, nullptr));
  EXPECT_EQ(XNextEvent(display, nullptr), 0);
  EXPECT_EQ(XPeekEvent(display, nullptr), 0);
  EXPECT_EQ(XPending(display), 1);
}

struct MaskCase {
  const char* name;
  long mask;
  int expected;  // type taken first, 0 for none
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class CheckMaskEvent : public WindowTest, public testing::WithParamInterface<MaskCase> {};

TEST_P(CheckMaskEvent, MatchesTypesThroughTheirMasksOnly) {
  // A ClientMessage first: no mask ever selects it.
  for (int type : {ClientMessage, MapNotify, ConfigureNotify, Expose, MotionNotify, KeyRelease,
                   ButtonRelease, ButtonPress, KeyPress})
    queue_event(type);
  XEvent event = {};
  Bool found = XCheckMaskEvent(display, GetParam().mask, &event);
  EXPECT_EQ(found ? event.type : 0, GetParam().expected);
  EXPECT_EQ(XPending(display), found ? 8 : 9);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, CheckMaskEvent,
    testing::Values(MaskCase{"everything", ~0L, ConfigureNotify},
                    MaskCase{"nothing", NoEventMask, 0},
                    MaskCase{"key_press", KeyPressMask, KeyPress},
                    MaskCase{"key_release", KeyReleaseMask, KeyRelease},
                    MaskCase{"buttons", ButtonPressMask | ButtonReleaseMask, ButtonRelease},
                    MaskCase{"motion", PointerMotionMask, MotionNotify},
                    MaskCase{"exposure", ExposureMask, Expose},
                    MaskCase{"structure", StructureNotifyMask, ConfigureNotify},
                    MaskCase{"substructure_only", SubstructureNotifyMask, 0},
                    MaskCase{"focus_and_property", FocusChangeMask | PropertyChangeMask, 0}),
    [](const testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

TEST_F(WindowTest, SyncWithDiscardEmptiesTheQueue) {
  queue_event(KeyPress);
  XSync(display, False);
  EXPECT_EQ(XPending(display), 1);
  queue_event(KeyPress);
  XSync(display, True);
  EXPECT_EQ(XPending(display), 0);
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(XPending(display), 1);  // new messages arrive as usual
}

TEST_F(WindowTest, SerialsCountEveryQueuedEvent) {
  uint32_t first = uint32_t(queue_event(KeyPress).xany.serial);
  send(WM_CLOSE);
  std::vector<XEvent> events = drain_events(display);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(uint32_t(events[1].xany.serial), first + 1);
}

TEST(EventQueue, EventsWithoutADisplayAreDropped) {
  XEvent event = {};
  event.type = KeyPress;
  enqueue(event);
  EXPECT_EQ(XPending(nullptr), 0);
  Display* display = XOpenDisplay(nullptr);
  EXPECT_EQ(XPending(display), 0);
  XCloseDisplay(display);
}

// The background thread takes the display lock while the main thread waits for an event:
// waiting must not hold the lock, or neither thread would move again.
TEST_F(WindowTest, AnotherThreadCanLockWhileTheMainThreadWaits) {
  DWORD main_thread = GetCurrentThreadId();
  std::atomic<bool> locked{false};
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XLockDisplay(display);
    locked = true;
    XSync(display, False);  // what the screenshot thread does under the lock
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    XUnlockDisplay(display);
  });
  // Should the wait hold the lock, this quit message ends the wait instead of the close above.
  std::thread watchdog([&] {
    for (int i = 0; i < 50 && !locked; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!locked) PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
  });
  XEvent event;
  XNextEvent(display, &event);
  watchdog.join();
  other.join();
  EXPECT_TRUE(locked);
  EXPECT_EQ(event.type, ClientMessage);
  EXPECT_EQ(event.xclient.window, window);
}
