// The frame: drawn off screen from the background (whole) or over the last frame inside its damage
// (partial), presented in one copy, and the source that exposes are answered from in the retained
// and dirty modes; and the damage record that tells a partial frame what changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <quorvel/damage.h>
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

constexpr uint32_t kChanged = 0xC03060;  // what the "widgets" of a partial frame paint

// Inside its damage a partial frame is cleared, drawn and presented; outside it the pixmap keeps
// the last frame and the window is not touched; the widgets' GC is free of the clip afterwards.
TEST_F(Retained, APartialFrameRedrawsAndPresentsOnlyItsDamage) {
  XCanvas c(120, 80, kDamaged);
  first_frame(c);
  const std::vector<XRectangle> damage = {{10, 10, 20, 20}, {60, 40, 5, 5}};
  const Drawable target = xf::frame_begin(c.d, c.win, kBackground, {}, &damage, c.gc);
  EXPECT_TRUE(xf::frame_is_partial());
  EXPECT_TRUE(xf::frame_touches(target, 25, 25, 200, 200));
  EXPECT_FALSE(xf::frame_touches(target, 31, 0, 59, 79)) << "between the two rectangles";
  XSetForeground(c.d, c.gc, kChanged);
  XFillRectangle(c.d, target, c.gc, 0, 0, 15, 15);  // over the corner of the first rectangle only
  xf::frame_present(c.d, c.win);
  EXPECT_TRUE(xf::frame_state().last_partial);
  EXPECT_EQ(c.pixel(12, 12), kChanged);
  EXPECT_EQ(c.pixel(20, 20), kBackground) << "damage is cleared";
  EXPECT_EQ(c.pixel(62, 42), kBackground);
  EXPECT_EQ(c.pixel(5, 5), kDamaged) << "outside the damage the window is left alone";

  EXPECT_TRUE(xf::retained_present(c.d, c.win, 0, 0, 120, 80));
  EXPECT_EQ(c.pixel(5, 5), kDrawn) << "and the frame keeps the last picture there";
  EXPECT_EQ(c.pixel(12, 12), kChanged);

  c.fill(kDamaged);
  EXPECT_EQ(c.pixel(100, 70), kDamaged) << "the GC is not clipped any more";
}

TEST_F(Retained, APartialFrameWithoutDamageDrawsAndPresentsNothing) {
  XCanvas c(120, 80, kDamaged);
  first_frame(c);
  const std::vector<XRectangle> none;
  const Drawable target = xf::frame_begin(c.d, c.win, kBackground, {}, &none, c.gc);
  XSetForeground(c.d, c.gc, kChanged);
  XFillRectangle(c.d, target, c.gc, 0, 0, 120, 80);
  xf::frame_present(c.d, c.win);
  EXPECT_EQ(c.pixel(60, 40), kDamaged) << "nothing presented";
  EXPECT_TRUE(xf::retained_present(c.d, c.win, 0, 0, 120, 80));
  EXPECT_EQ(c.pixel(60, 40), kDrawn) << "nothing drawn";
}

// Damage is only honoured over a whole last frame of this size; otherwise the frame is whole.
TEST_F(Retained, DamageIsIgnoredWithoutALastFrameToDrawOver) {
  const std::vector<XRectangle> damage = {{10, 10, 20, 20}};
  struct Case {
    const char* what;
    std::function<void(XCanvas&)> before;
  } cases[] = {
      {"no frame yet", [](XCanvas&) {}},
      {"invalidated",
       [](XCanvas& c) {
         first_frame(c);
         xf::frame_invalidate();
       }},
      {"resized",
       [](XCanvas& c) {
         first_frame(c);
         xf::frame_resize(c.d, c.win, 121, 80);
         xf::frame_resize(c.d, c.win, 120, 80);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    XCanvas c(120, 80, kDamaged);
    k.before(c);
    xf::frame_begin(c.d, c.win, kBackground, {}, &damage, c.gc);
    EXPECT_FALSE(xf::frame_is_partial());
    xf::frame_present(c.d, c.win);
    EXPECT_FALSE(xf::frame_state().last_partial);
    EXPECT_EQ(c.pixel(100, 70), kBackground) << "cleared and presented whole";
  }
}

XRectangle rect(int x, int y, int w, int h) {
  return XRectangle{short(x), short(y), (unsigned short)w, (unsigned short)h};
}

std::vector<std::string> rects_of(const QvDamage& d) {
  std::vector<std::string> out;
  for (const XRectangle& r : d.rects())
    out.push_back(std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) +
                  "x" + std::to_string(r.height));
  std::sort(out.begin(), out.end());
  return out;
}

// Parts "a" at (0, 0) and "b" at (50, 0), 10 x 10, signatures 1 and 2, drawn once; then each case
// reports its own frame.
TEST(Damage, WhatChangedSinceTheLastFrame) {
  struct Report {
    int key;
    uint64_t signature;
    XRectangle rect;
  };
  struct Case {
    const char* what;
    std::vector<Report> reports;
    uint64_t look;
    std::vector<std::string> expect;
    bool everything;
  } cases[] = {
      {"nothing changed", {{1, 1, rect(0, 0, 10, 10)}, {2, 2, rect(50, 0, 10, 10)}}, 7, {}, false},
      {"a signature changed",
       {{1, 1, rect(0, 0, 10, 10)}, {2, 9, rect(50, 0, 10, 10)}},
       7,
       {"50,0 10x10"},
       false},
      {"a part moved",
       {{1, 1, rect(0, 20, 10, 10)}, {2, 2, rect(50, 0, 10, 10)}},
       7,
       {"0,0 10x10", "0,20 10x10"},  // the old place and the new one
       false},
      {"a part is gone", {{1, 1, rect(0, 0, 10, 10)}}, 7, {"50,0 10x10"}, false},
      {"a part is new",
       {{1, 1, rect(0, 0, 10, 10)}, {2, 2, rect(50, 0, 10, 10)}, {3, 3, rect(80, 5, 4, 4)}},
       7,
       {"80,5 4x4"},
       false},
      {"a new part inside a changed one",
       {{1, 5, rect(0, 0, 10, 10)}, {2, 2, rect(50, 0, 10, 10)}, {3, 3, rect(2, 2, 3, 3)}},
       7,
       {"0,0 10x10"},
       false},
      {"the look changed", {{1, 1, rect(0, 0, 10, 10)}, {2, 2, rect(50, 0, 10, 10)}}, 8, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QvDamage damage;
    damage.start(7);
    damage.report(1, 1, rect(0, 0, 10, 10));
    damage.report(2, 2, rect(50, 0, 10, 10));
    damage.finish();
    EXPECT_TRUE(damage.everything()) << "the first frame is drawn whole";
    damage.drawn();

    damage.start(c.look);
    for (const Report& r : c.reports) damage.report(uint64_t(r.key), r.signature, r.rect);
    damage.finish();
    EXPECT_EQ(damage.everything(), c.everything);
    if (!c.everything) {
      EXPECT_EQ(rects_of(damage), c.expect);
    }
  }
}

// The cells of one column, row after row, make one clip rectangle; other columns stay apart.
TEST(Damage, CellsOfAColumnJoinIntoOneRectangle) {
  QvDamage damage;
  damage.start(1);
  for (int row = 0; row < 5; ++row)
    for (int column = 0; column < 2; ++column)
      damage.report(uint64_t(row * 10 + column), 1, rect(100 * column, 18 * row, 90, 18));
  damage.finish();
  damage.drawn();
  damage.start(1);
  for (int row = 0; row < 5; ++row)
    for (int column = 0; column < 2; ++column)
      damage.report(uint64_t(row * 10 + column), column == 1 && row != 2 ? 2 : 1,
                    rect(100 * column, 18 * row, 90, 18));
  damage.finish();
  EXPECT_EQ(rects_of(damage), (std::vector<std::string>{"100,0 90x36", "100,54 90x36"}))
      << "the unchanged third row keeps the column in two";
}

}  // namespace
