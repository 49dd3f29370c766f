// The frame: drawn off screen from the background, presented in one copy, and the source that
// exposes are answered from in the retained and dirty modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <quorvel/retained.h>

#include "x_canvas.h"

namespace {

constexpr uint32_t kBackground = 0x101010;  // what frame_begin clears to
constexpr uint32_t kDrawn = 0x2080C0;       // what the "widgets" painted
constexpr uint32_t kDamaged = 0xE0E000;     // what the window shows when the expose arrives

class Retained : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    xf::render_mode_state() = xf::kRenderRetained;
  }
  // One frame whose widgets paint the rectangle (x, y, w, h) with `colour`.
  static void frame(XCanvas& c, uint32_t colour, int x = 0, int y = 0, int w = -1, int h = -1) {
    const Drawable target = xf::frame_begin(c.d, c.win, kBackground);
    EXPECT_NE(target, c.win) << "drawn off screen";
    XSetForeground(c.d, c.gc, colour);
    XFillRectangle(c.d, target, c.gc, x, y, unsigned(w < 0 ? c.w : w), unsigned(h < 0 ? c.h : h));
    xf::frame_present(c.d, c.win);
  }
  static void first_frame(XCanvas& c) {
    frame(c, kDrawn);
    EXPECT_EQ(c.pixel(5, 5), kDrawn) << "presented at once";
    c.fill(kDamaged);
  }
};

TEST_F(Retained, NothingToPresentBeforeAFrame) {
  XCanvas c(120, 80, kDamaged);
  EXPECT_FALSE(xf::retained_present(c.d, c.win, 0, 0, 120, 80));
  EXPECT_EQ(c.pixel(5, 5), kDamaged);
}

TEST_F(Retained, EachFrameStartsFromTheBackground) {
  XCanvas c(120, 80, kDamaged);
  frame(c, kDrawn);
  frame(c, kDrawn, 10, 10, 20, 20);  // the next frame paints only a square
  EXPECT_EQ(c.pixel(15, 15), kDrawn);
  EXPECT_EQ(c.pixel(5, 5), kBackground) << "nothing of the last frame is left";
  EXPECT_EQ(c.pixel(119, 79), kBackground);
}

// A rectangle the caller paints whole is left to it; everything around it is cleared.
TEST_F(Retained, TheOpaqueRectangleIsNotCleared) {
  XCanvas c(120, 80, kDamaged);
  frame(c, kDrawn);
  xf::frame_begin(c.d, c.win, kBackground, XRectangle{10, 20, 30, 40});
  xf::frame_present(c.d, c.win);
  const std::vector<uint32_t> inside = c.grab(10, 20, 30, 40);
  EXPECT_EQ(std::count(inside.begin(), inside.end(), kDrawn), 30 * 40);
  for (auto [x, y] : {std::pair{9, 30}, {40, 30}, {20, 19}, {20, 60}, {0, 0}, {119, 79}})
    EXPECT_EQ(c.pixel(x, y), kBackground) << x << ", " << y;
}

TEST_F(Retained, ImmediateModeNeverPresents) {
  xf::render_mode_state() = xf::kRenderImmediate;
  XCanvas c(120, 80, kDamaged);
  first_frame(c);
  EXPECT_FALSE(xf::retained_present(c.d, c.win, 0, 0, 120, 80));
  EXPECT_EQ(c.pixel(5, 5), kDamaged);
}

TEST_F(Retained, RetainedModeCopiesTheWholeFrame) {
  XCanvas c(120, 80, kDamaged);
  first_frame(c);
  EXPECT_TRUE(xf::retained_present(c.d, c.win, 10, 10, 5, 5));
  EXPECT_EQ(c.pixel(0, 0), kDrawn);
  EXPECT_EQ(c.pixel(119, 79), kDrawn);
}

TEST_F(Retained, DirtyModeCopiesOnlyTheClippedRectangle) {
  xf::render_mode_state() = xf::kRenderDirty;
  XCanvas c(120, 80, kDamaged);
  first_frame(c);
  // Hangs over the top-left corner: only (0, 0) to (20, 15) is inside.
  EXPECT_TRUE(xf::retained_present(c.d, c.win, -10, -5, 30, 20));
  EXPECT_EQ(c.pixel(0, 0), kDrawn);
  EXPECT_EQ(c.pixel(19, 14), kDrawn);
  EXPECT_EQ(c.pixel(20, 14), kDamaged);
  EXPECT_EQ(c.pixel(19, 15), kDamaged);
  EXPECT_EQ(c.pixel(119, 79), kDamaged);

  EXPECT_TRUE(xf::retained_present(c.d, c.win, 500, 500, 10, 10)) << "nothing inside to copy";
  EXPECT_EQ(c.pixel(119, 79), kDamaged);

  EXPECT_TRUE(xf::retained_present(c.d, c.win, 50, 50, 0, 10)) << "no size: the whole frame";
  EXPECT_EQ(c.pixel(119, 79), kDrawn);
}

TEST_F(Retained, ResizeWaitsForTheNextFrame) {
  XCanvas c(120, 80, kDamaged);
  first_frame(c);
  XResizeWindow(c.d, c.win, 150, 90);
  XSync(c.d, False);
  xf::frame_resize(c.d, c.win, 150, 90);  // as ConfigureNotify tells it
  EXPECT_FALSE(xf::retained_present(c.d, c.win, 0, 0, 150, 90));

  c.w = 150;
  c.h = 90;
  frame(c, kDrawn);
  EXPECT_EQ(xf::frame_state().width, 150);
  c.fill(kDamaged);
  EXPECT_TRUE(xf::retained_present(c.d, c.win, 0, 0, 150, 90));
  EXPECT_EQ(c.pixel(149, 89), kDrawn);
}

TEST_F(Retained, FrameBelongsToTheLastWindowDrawn) {
  XCanvas a(120, 80, kDamaged);
  XCanvas b(120, 80, kDamaged, 200, 0);
  first_frame(a);
  frame(b, kDrawn);
  EXPECT_EQ(xf::frame_state().window, b.win);
  EXPECT_FALSE(xf::retained_present(a.d, a.win, 0, 0, 120, 80));
  b.fill(kDamaged);
  EXPECT_TRUE(xf::retained_present(b.d, b.win, 0, 0, 120, 80));
  EXPECT_EQ(b.pixel(60, 40), kDrawn);
}

// The pixmap keeps the picture while the window cannot show it; mapping it again repaints it.
TEST_F(Retained, FrameDrawnWhileUnmappedIsPresentedOnceMapped) {
  XCanvas c(120, 80, kDamaged);
  XUnmapWindow(c.d, c.win);
  XSync(c.d, False);
  frame(c, kDrawn);
  XMapWindow(c.d, c.win);
  XSync(c.d, False);
  EXPECT_TRUE(xf::retained_present(c.d, c.win, 0, 0, 120, 80));
  EXPECT_EQ(c.pixel(60, 40), kDrawn);
}

}  // namespace
