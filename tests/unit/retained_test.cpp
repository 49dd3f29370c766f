// Retained presentation: capture after a full redraw, answer exposes from the back buffer.
#include <gtest/gtest.h>

#include <quorvel/retained.h>

#include "x_canvas.h"

namespace {

constexpr uint32_t kDrawn = 0x2080C0;    // what the "full redraw" painted
constexpr uint32_t kDamaged = 0xE0E000;  // what the window shows when the expose arrives

class Retained : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    xf::retained_scene() = RetainedScene{};
    xf::render_mode_state() = xf::kRenderRetained;
  }
  // The application's first expose: nothing captured yet, so it redraws and captures.
  static void first_frame(XCanvas& c) {
    EXPECT_FALSE(xf::retained_present(c.d, c.win, 0, 0, c.w, c.h));
    c.fill(kDrawn);
    xf::retained_capture(c.d, c.win);
    c.fill(kDamaged);
  }
};

TEST_F(Retained, NothingToPresentBeforeACapture) {
  XCanvas c(120, 80, kDamaged);
  xf::retained_capture(c.d, c.win);  // no presentation asked for yet: not worth a copy
  EXPECT_EQ(xf::retained_scene().back, 0u);
  EXPECT_FALSE(xf::retained_present(c.d, c.win, 0, 0, 120, 80));
  EXPECT_TRUE(xf::retained_scene().presenter_used);
  EXPECT_EQ(c.pixel(5, 5), kDamaged);
}

TEST_F(Retained, ImmediateModeNeverCapturesOrPresents) {
  xf::render_mode_state() = xf::kRenderImmediate;
  XCanvas c(120, 80, kDamaged);
  first_frame(c);
  EXPECT_EQ(xf::retained_scene().back, 0u);
  EXPECT_FALSE(xf::retained_present(c.d, c.win, 0, 0, 120, 80));
  EXPECT_EQ(c.pixel(5, 5), kDamaged);
}

TEST_F(Retained, RetainedModeCopiesTheWholeBuffer) {
  XCanvas c(120, 80, kDamaged);
  first_frame(c);
  const RetainedScene& scene = xf::retained_scene();
  EXPECT_TRUE(scene.valid);
  EXPECT_EQ(scene.window, c.win);
  EXPECT_EQ(scene.width, 120);
  EXPECT_EQ(scene.height, 80);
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

  EXPECT_TRUE(xf::retained_present(c.d, c.win, 50, 50, 0, 10)) << "no size: the whole buffer";
  EXPECT_EQ(c.pixel(119, 79), kDrawn);
}

TEST_F(Retained, SizeChangeInvalidatesUntilTheNextCapture) {
  XCanvas c(120, 80, kDamaged);
  first_frame(c);
  XResizeWindow(c.d, c.win, 150, 90);
  XSync(c.d, False);
  EXPECT_FALSE(xf::retained_present(c.d, c.win, 0, 0, 150, 90));
  EXPECT_FALSE(xf::retained_scene().valid);

  c.w = 150;
  c.h = 90;
  c.fill(kDrawn);
  xf::retained_capture(c.d, c.win);  // a new back buffer of the new size
  EXPECT_EQ(xf::retained_scene().width, 150);
  c.fill(kDamaged);
  EXPECT_TRUE(xf::retained_present(c.d, c.win, 0, 0, 150, 90));
  EXPECT_EQ(c.pixel(149, 89), kDrawn);
}

TEST_F(Retained, BufferBelongsToTheLastCapturedWindow) {
  XCanvas a(120, 80, kDamaged);
  XCanvas b(120, 80, kDamaged, 200, 0);
  first_frame(a);
  b.fill(kDrawn);
  xf::retained_capture(b.d, b.win);
  EXPECT_EQ(xf::retained_scene().window, b.win);
  EXPECT_FALSE(xf::retained_present(a.d, a.win, 0, 0, 120, 80));
  b.fill(kDamaged);
  EXPECT_TRUE(xf::retained_present(b.d, b.win, 0, 0, 120, 80));
  EXPECT_EQ(b.pixel(60, 40), kDrawn);
}

TEST_F(Retained, UnmappedWindowIsNotCaptured) {
  XCanvas c(120, 80, kDamaged);
  first_frame(c);
  const Pixmap back = xf::retained_scene().back;
  XUnmapWindow(c.d, c.win);
  XResizeWindow(c.d, c.win, 60, 60);
  XSync(c.d, False);
  xf::retained_capture(c.d, c.win);
  EXPECT_EQ(xf::retained_scene().back, back);
  EXPECT_EQ(xf::retained_scene().width, 120);
}

}  // namespace
