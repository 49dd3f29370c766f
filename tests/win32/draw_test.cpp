// Pixmaps, graphics contexts and the drawing primitives, read back pixel by pixel.
#include <functional>

#include "pixels.h"
#include "support.h"

using Rows = std::vector<std::string>;

struct ShapeCase {
  const char* name;
  std::function<int(Display*, Pixmap)> draw;  // with the display's default GC
  Rows expected;                              // the top-left 6 x 5 pixels afterwards
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class Shapes : public PixmapTest, public testing::WithParamInterface<ShapeCase> {};

// X counts both ends of a line and both edges of an outline; a fill covers exactly its size.
TEST_P(Shapes, CoverThePixelsXWould) {
  EXPECT_EQ(GetParam().draw(display, pixmap), 1);
  EXPECT_EQ(picture(0, 0, 6, 5), GetParam().expected);
}

XPoint relative_points[] = {{1, 1}, {2, 0}, {0, 2}};
XPoint zigzag[] = {{0, 0}, {3, 0}, {3, 3}};
XRectangle two_rects[] = {{0, 0, 1, 1}, {3, 2, 2, 1}};

INSTANTIATE_TEST_SUITE_P(
    NewGc, Shapes,
    testing::Values(
        ShapeCase{"line_sets_both_ends",
                  [](Display* d, Pixmap p) { return XDrawLine(d, p, nullptr, 0, 0, 3, 0); },
                  {"####..", "......", "......", "......", "......"}},
        ShapeCase{"diagonal_line",
                  [](Display* d, Pixmap p) { return XDrawLine(d, p, nullptr, 0, 0, 3, 3); },
                  {"#.....", ".#....", "..#...", "...#..", "......"}},
        ShapeCase{"outline_is_one_larger",
                  [](Display* d, Pixmap p) { return XDrawRectangle(d, p, nullptr, 0, 0, 3, 2); },
                  {"####..", "#..#..", "####..", "......", "......"}},
        ShapeCase{"fill_is_exact",
                  [](Display* d, Pixmap p) { return XFillRectangle(d, p, nullptr, 0, 0, 3, 2); },
                  {"###...", "###...", "......", "......", "......"}},
        ShapeCase{"point",
                  [](Display* d, Pixmap p) { return XDrawPoint(d, p, nullptr, 2, 1); },
                  {"......", "..#...", "......", "......", "......"}},
        ShapeCase{"points_relative_to_the_previous",
                  [](Display* d, Pixmap p) {
                    return XDrawPoints(d, p, nullptr, relative_points, 3, CoordModePrevious);
                  },
                  {"......", ".#.#..", "......", "...#..", "......"}},
        ShapeCase{"polyline_ends_on_its_last_point",
                  [](Display* d, Pixmap p) {
                    return XDrawLines(d, p, nullptr, zigzag, 3, CoordModeOrigin);
                  },
                  {"####..", "...#..", "...#..", "...#..", "......"}},
        ShapeCase{"one_point_polyline_draws_nothing",
                  [](Display* d, Pixmap p) {
                    return XDrawLines(d, p, nullptr, zigzag, 1, CoordModeOrigin);
                  },
                  {"......", "......", "......", "......", "......"}},
        ShapeCase{"rectangle_arrays",
                  [](Display* d, Pixmap p) { return XFillRectangles(d, p, nullptr, two_rects, 2); },
                  {"#.....", "......", "...##.", "......", "......"}},
        ShapeCase{"outline_arrays",
                  [](Display* d, Pixmap p) { return XDrawRectangles(d, p, nullptr, two_rects, 1); },
                  {"##....", "##....", "......", "......", "......"}}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

TEST_F(PixmapTest, NewGcDrawsBlackWithTheCopyRasterOp) {
  clear(0x123456);
  XDrawLine(display, pixmap, nullptr, 0, 0, 8, 0);
  XFillRectangle(display, pixmap, nullptr, 0, 2, 8, 2);
  for (int x = 0; x <= 8; ++x) EXPECT_EQ(at(x, 0), kBlack) << x;
  for (int x = 0; x < 8; ++x) EXPECT_EQ(at(x, 3), kBlack) << x;
  EXPECT_EQ(at(0, 1), 0x123456u);
  EXPECT_EQ(at(8, 2), 0x123456u);
}

TEST_F(PixmapTest, ForegroundReachesThePixelUnswapped) {
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XSetForeground(display, gc, 0x102030);
  XDrawLine(display, pixmap, gc, 0, 0, 4, 0);
  XFillRectangle(display, pixmap, gc, 0, 2, 2, 2);
  XDrawPoint(display, pixmap, gc, 5, 5);
  EXPECT_EQ(at(2, 0), 0x102030u);
  EXPECT_EQ(at(4, 0), 0x102030u);
  EXPECT_EQ(at(1, 3), 0x102030u);
  EXPECT_EQ(at(5, 5), 0x102030u);
}

// Pen drawing follows the GC function; the table covers every mode that is not plain copy.
TEST_F(PixmapTest, RasterOpsApplyToPenDrawing) {
  const uint32_t ground = 0x123456, ink = 0x00ff00;
  struct {
    int function;
    uint32_t result;
  } cases[] = {
      {GXcopy, ink},    {GXxor, ground ^ ink},          {GXclear, 0x000000}, {GXset, 0xffffff},
      {GXnoop, ground}, {GXinvert, ~ground & 0xffffff}, {GXand, ink},  // any other function draws
                                                                       // as copy
  };
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XSetForeground(display, gc, ink);
  for (auto& c : cases) {
    SCOPED_TRACE(c.function);
    clear(ground);
    XSetFunction(display, gc, c.function);
    XDrawLine(display, pixmap, gc, 0, 0, 6, 0);
    XDrawRectangle(display, pixmap, gc, 0, 4, 6, 6);
    EXPECT_EQ(at(2, 0), c.result);  // inside the line, away from its end pixel
    EXPECT_EQ(at(0, 6), c.result);  // the outline's left edge
    EXPECT_EQ(at(3, 7), ground);    // outlines leave the inside alone
  }
  // The DC is back to copy for a GC that asks for nothing else.
  clear(ground);
  XDrawLine(display, pixmap, nullptr, 0, 0, 6, 0);
  EXPECT_EQ(at(2, 0), kBlack);
}

TEST_F(PixmapTest, WideAndDashedLines) {
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XSetLineAttributes(display, gc, 3, LineSolid, CapButt, JoinMiter);
  XDrawLine(display, pixmap, gc, 2, 5, 20, 5);
  EXPECT_EQ(picture(10, 3, 1, 5), (Rows{".", "#", "#", "#", "."}));

  clear(kWhite);
  XSetLineAttributes(display, gc, 1, LineOnOffDash, CapButt, JoinMiter);
  XDrawLine(display, pixmap, gc, 0, 0, 30, 0);
  std::string row = picture(0, 0, 30, 1)[0];
  EXPECT_NE(row.find('#'), std::string::npos);
  EXPECT_NE(row.find('.'), std::string::npos) << "a dashed line has gaps: " << row;
}

// Where ink lies after an arc on the 20 x 20 box at (4, 4), centre (14, 14).
struct Ink {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1, n = 0;
};

class Arcs : public PixmapTest {
 protected:
  Ink ink() {
    Ink box;
    std::vector<uint32_t> pixels = read_pixels(display, pixmap, 0, 0, kSize, kSize);
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x)
        if (pixels[size_t(y * kSize + x)] == kBlack) {
          box.left = std::min(box.left, x);
          box.top = std::min(box.top, y);
          box.right = std::max(box.right, x);
          box.bottom = std::max(box.bottom, y);
          ++box.n;
        }
    return box;
  }
};

TEST_F(Arcs, FullTurnAndZeroSweepDrawTheWholeEllipse) {
  for (int sweep : {23040, 30000, -23040, 0}) {
    SCOPED_TRACE(sweep);
    clear(kWhite);
    EXPECT_EQ(XDrawArc(display, pixmap, nullptr, 4, 4, 20, 20, 45 * 64, sweep), 1);
    Ink box = ink();
    // Like an X outline, the ellipse covers width + 1 by height + 1 pixels.
    EXPECT_EQ(box.left, 4);
    EXPECT_EQ(box.top, 4);
    EXPECT_EQ(box.right, 24);
    EXPECT_EQ(box.bottom, 24);
    EXPECT_EQ(at(14, 14), kWhite);  // an outline: the centre stays empty
  }
}

TEST_F(Arcs, QuarterArcsFollowTheSignOfTheSweep) {
  struct {
    int angle1, angle2;
    bool right, top;  // the quadrant the ink must lie in
  } cases[] = {
      {0, 90 * 64, true, true},
      {0, -90 * 64, true, false},
      {90 * 64, 90 * 64, false, true},
      {180 * 64, -90 * 64, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.angle1 << " " << c.angle2);
    clear(kWhite);
    XDrawArc(display, pixmap, nullptr, 4, 4, 20, 20, c.angle1, c.angle2);
    Ink box = ink();
    ASSERT_GT(box.n, 10);
    EXPECT_TRUE(c.right ? box.left >= 14 : box.right <= 14) << box.left << ".." << box.right;
    EXPECT_TRUE(c.top ? box.bottom <= 14 : box.top >= 14) << box.top << ".." << box.bottom;
  }
}

// An arc whose end rounds onto its start pixel must not become the whole ellipse (GDI's reading of
// equal end points), wherever on the ellipse it starts and whichever way it turns; one that is a
// hair short of a full turn must stay nearly whole.
TEST_F(Arcs, SweepsThatEndOnTheirStartPixel) {
  struct {
    int angle1, angle2;
    bool whole;
  } cases[] = {
      {0, 1, false},          {0, 64, false},          {0, -64, false},
      {90 * 64, 64, false},   {90 * 64, -64, false},   {180 * 64, 64, false},
      {270 * 64, 64, false},  {270 * 64, -64, false},  {0, 23000, true},
      {90 * 64, 23000, true}, {270 * 64, 23000, true}, {270 * 64, -23000, true},
  };
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.angle1 << " " << c.angle2);
    clear(kWhite);
    XDrawArc(display, pixmap, gc, 4, 4, 20, 20, c.angle1, c.angle2);
    const int outline = ink().n;
    clear(kWhite);
    XFillArc(display, pixmap, gc, 4, 4, 20, 20, c.angle1, c.angle2);
    const int filled = ink().n;
    if (c.whole) {
      EXPECT_GE(outline, 50);  // the whole outline is 56 pixels, the whole disc over 300
      EXPECT_GE(filled, 250);
    } else {
      EXPECT_LE(outline, 4);
      EXPECT_LE(filled, 30);  // a sliver: at most the pen's two strokes out to the rim
    }
  }
}

TEST_F(Arcs, FillIsAPieUntilTheModeIsChord) {
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XFillArc(display, pixmap, gc, 4, 4, 20, 20, 0, 90 * 64);
  EXPECT_EQ(at(16, 12), kBlack);  // near the centre: inside the pie
  EXPECT_EQ(at(20, 8), kBlack);   // near the rim
  EXPECT_EQ(at(10, 10), kWhite);  // another quadrant

  clear(kWhite);
  XGCValues chord = {};
  chord.arc_mode = ArcChord;
  XChangeGC(display, gc, GCArcMode, &chord);
  XFillArc(display, pixmap, gc, 4, 4, 20, 20, 0, 90 * 64);
  EXPECT_EQ(at(16, 12), kWhite);  // a chord cuts the centre off
  EXPECT_EQ(at(20, 8), kBlack);

  clear(kWhite);
  XFillArc(display, pixmap, gc, 4, 4, 20, 20, 0, 23040);
  EXPECT_EQ(at(14, 14), kBlack);  // a full turn is the filled ellipse, whatever the mode
  EXPECT_EQ(ink().right, 24);
}

TEST_F(PixmapTest, PolygonFillsItsInside) {
  XPoint triangle[] = {{2, 2}, {20, 0}, {-20, 18}};  // the last two relative to the one before
  EXPECT_EQ(XFillPolygon(display, pixmap, nullptr, triangle, 3, Convex, CoordModePrevious), 1);
  EXPECT_EQ(at(6, 6), kBlack);
  EXPECT_EQ(at(14, 8), kBlack);
  EXPECT_EQ(at(18, 18), kWhite);  // beyond the hypotenuse
  EXPECT_EQ(at(1, 1), kWhite);
  XPoint two[] = {{0, 0}, {30, 30}};
  clear(kWhite);
  XFillPolygon(display, pixmap, nullptr, two, 2, Convex, CoordModeOrigin);
  EXPECT_EQ(count(kBlack), 0);
}

class Clipping : public PixmapTest {
 protected:
  void SetUp() override {
    PixmapTest::SetUp();
    gc = XCreateGC(display, pixmap, 0, nullptr);
  }
  void fill_all() { XFillRectangle(display, pixmap, gc, 0, 0, kSize, kSize); }
  GC gc = nullptr;
};

TEST_F(Clipping, RectanglesShiftedByTheOrigin) {
  XRectangle rects[] = {{1, 1, 2, 1}, {0, 3, 1, 1}};
  XSetClipRectangles(display, gc, 2, 0, rects, 2, Unsorted);
  fill_all();
  EXPECT_EQ(picture(0, 0, 6, 5), (Rows{"......", "...##.", "......", "..#...", "......"}));
  // Outlines and lines are clipped the same way.
  clear(kWhite);
  XDrawLine(display, pixmap, gc, 0, 1, 10, 1);
  EXPECT_EQ(picture(0, 1, 6, 1), (Rows{"...##."}));
}

TEST_F(Clipping, NoRectanglesClipEverythingUntilTheMaskIsReset) {
  XSetClipRectangles(display, gc, 0, 0, nullptr, 0, Unsorted);
  fill_all();
  XDrawLine(display, pixmap, gc, 0, 0, 10, 10);
  XDrawPoint(display, pixmap, gc, 3, 3);
  EXPECT_EQ(count(kBlack), 0);
  XSetClipMask(display, gc, None);
  fill_all();
  EXPECT_EQ(count(kBlack), kSize * kSize);
}

TEST_F(Clipping, BitmapMaskLetsInkThroughItsOnes) {
  const char bits[] = {0x05, 0x02, 0x00, 0x07};  // 3 x 4, lowest bit leftmost
  Pixmap mask = XCreateBitmapFromData(display, 1, bits, 3, 4);
  ASSERT_NE(mask, Pixmap(None));
  XSetClipMask(display, gc, mask);
  XSetClipOrigin(display, gc, 1, 1);
  fill_all();
  EXPECT_EQ(picture(0, 0, 5, 6), (Rows{".....", ".#.#.", "..#..", ".....", ".###.", "....."}));

  // A mask that is all zeros hides everything; a mask id that names nothing clips nothing.
  const char none[] = {0, 0};
  XSetClipMask(display, gc, XCreateBitmapFromData(display, 1, none, 8, 2));
  clear(kWhite);
  fill_all();
  EXPECT_EQ(count(kBlack), 0);
  XSetClipMask(display, gc, 9999);
  fill_all();
  EXPECT_EQ(count(kBlack), kSize * kSize);
}

TEST_F(Clipping, ClipMaskPixelsAreZeroAndOne) {
  const char bits[] = {0x09};
  Pixmap mask = XCreateBitmapFromData(display, 1, bits, 4, 1);
  EXPECT_EQ(read_pixels(display, mask, 0, 0, 4, 1), (std::vector<uint32_t>{1, 0, 0, 1}));
  unsigned width = 0, depth = 0;
  XGetGeometry(display, mask, nullptr, nullptr, nullptr, &width, nullptr, nullptr, &depth);
  EXPECT_EQ(width, 4u);
  EXPECT_EQ(depth, 1u);
}

TEST_F(PixmapTest, CopyAreaHonoursTheDestinationClip) {
  Pixmap source = XCreatePixmap(display, 1, 8, 8, 32);
  fill_pixels(*find_drawable(source), 0xaa0000);
  find_drawable(source)->pixels[0] = 0x00bb00;
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XRectangle only[] = {{4, 4, 2, 2}};
  XSetClipRectangles(display, gc, 0, 0, only, 1, Unsorted);
  EXPECT_EQ(XCopyArea(display, source, pixmap, gc, 0, 0, 8, 8, 4, 4), 1);
  EXPECT_EQ(at(4, 4), 0x00bb00u);
  EXPECT_EQ(at(5, 5), 0xaa0000u);
  EXPECT_EQ(at(6, 6), kWhite);
  EXPECT_EQ(XCopyArea(display, 9999, pixmap, gc, 0, 0, 8, 8, 0, 0), 0);
}

TEST_F(PixmapTest, CopyAreaWithinOneDrawableOverlaps) {
  for (int x = 0; x < 8; ++x) find_drawable(pixmap)->pixels[x] = uint32_t(x + 1);
  XCopyArea(display, pixmap, pixmap, nullptr, 0, 0, 8, 1, 2, 0);
  EXPECT_EQ(read_pixels(display, pixmap, 0, 0, 10, 1),
            (std::vector<uint32_t>{1, 2, 1, 2, 3, 4, 5, 6, 7, 8}));
}

class Clears : public WindowTest {
 protected:
  uint32_t at(int x, int y) { return read_pixels(display, window, x, y, 1, 1).at(0); }
};

TEST_F(Clears, ClearAreaQueuesExposeWhateverTheMask) {
  XFillRectangle(display, window, nullptr, 0, 0, kWidth, kHeight);
  EXPECT_EQ(XClearArea(display, window, -2, 3, 6, 2, True), 1);
  EXPECT_EQ(at(0, 3), kBackground);
  EXPECT_EQ(at(3, 4), kBackground);
  EXPECT_EQ(at(4, 4), kBlack);
  EXPECT_EQ(at(0, 5), kBlack);

  std::vector<XEvent> events = drain_events(display);
  ASSERT_EQ(events.size(), 1u);
  const XExposeEvent& e = events[0].xexpose;
  EXPECT_EQ(e.type, Expose);
  EXPECT_EQ(e.window, window);
  EXPECT_EQ(e.x, -2);  // as asked, not clipped to the window
  EXPECT_EQ(e.y, 3);
  EXPECT_EQ(e.width, 6);
  EXPECT_EQ(e.height, 2);
  EXPECT_EQ(e.count, 0);
}

TEST_F(Clears, EmptyAreaClearsNothingAndOnlyExposuresQueue) {
  XFillRectangle(display, window, nullptr, 0, 0, kWidth, kHeight);
  EXPECT_EQ(XClearArea(display, window, 0, 0, 0, 10, True), 1);
  EXPECT_EQ(XClearArea(display, window, 0, 0, 10, 0, False), 1);
  EXPECT_EQ(at(0, 0), kBlack);
  EXPECT_EQ(drain_events(display).size(), 1u);
  // A huge area stops at the buffer's edges.
  EXPECT_EQ(XClearArea(display, window, 1, 1, 0xffffffffu, 0xffffffffu, False), 1);
  EXPECT_EQ(at(0, 0), kBlack);
  EXPECT_EQ(at(kWidth - 1, kHeight - 1), kBackground);
  XFillRectangle(display, window, nullptr, 0, 0, kWidth, kHeight);
  EXPECT_EQ(XClearWindow(display, window), 1);
  EXPECT_EQ(at(0, 0), kBackground);
  EXPECT_TRUE(drain_events(display).empty());
  EXPECT_EQ(XClearWindow(display, 9999), 0);
  EXPECT_EQ(XClearArea(display, 0, 0, 0, 1, 1, True), 0);
}

TEST_F(Clears, FreedPixmapsAndWindowsThatStay) {
  Pixmap p = XCreatePixmap(display, 1, 4, 4, 32);
  EXPECT_EQ(XFreePixmap(display, window), 0);
  EXPECT_EQ(XFreePixmap(display, 1), 0);
  EXPECT_EQ(XFillRectangle(display, window, nullptr, 0, 0, 1, 1), 1);
  EXPECT_EQ(XFreePixmap(display, p), 1);
  EXPECT_EQ(XDrawLine(display, p, nullptr, 0, 0, 3, 0), 0);
  EXPECT_EQ(XClearArea(display, p, 0, 0, 1, 1, True), 0);
  EXPECT_EQ(XGetImage(display, p, 0, 0, 1, 1, AllPlanes, ZPixmap), nullptr);
  // The id stays taken: the next pixmap gets a new one.
  EXPECT_GT(XCreatePixmap(display, 1, 4, 4, 32), p);
  EXPECT_EQ(XCreatePixmap(display, 1, 0, 4, 32), Pixmap(None));
}

TEST_F(Clears, FreedDefaultGcDrawsNothing) {
  GC own = XCreateGC(display, window, 0, nullptr);
  EXPECT_EQ(XFreeGC(display, QVXDefaultGC(display, 0)), 1);
  EXPECT_EQ(QVXDefaultGC(display, 0), nullptr);
  EXPECT_EQ(XFillRectangle(display, window, nullptr, 0, 0, 4, 4), 0);
  EXPECT_EQ(XDrawString(display, window, nullptr, 0, 10, "x", 1), 0);
  EXPECT_EQ(at(0, 0), kBackground);
  EXPECT_EQ(XFillRectangle(display, window, own, 0, 0, 4, 4), 1);
  EXPECT_EQ(XFreeGC(display, own), 1);
  EXPECT_EQ(XFreeGC(display, own), 0);
}

TEST_F(PixmapTest, ChangeGcCopiesOnlyTheMaskedValues) {
  XGCValues values = {};
  values.foreground = 0x0000ff;
  values.function = GXxor;
  values.line_width = 5;
  GC gc = XCreateGC(display, pixmap, GCForeground, &values);
  EXPECT_EQ(gc->foreground, 0x0000ffu);
  EXPECT_EQ(gc->function, GXcopy);
  EXPECT_EQ(gc->line_width, 1);
  EXPECT_EQ(gc->background, 0xffffffu);
  EXPECT_EQ(XChangeGC(display, gc, GCFunction | GCLineWidth, &values), 1);
  EXPECT_EQ(gc->function, GXxor);
  EXPECT_EQ(gc->line_width, 5);
  EXPECT_EQ(XChangeGC(display, nullptr, GCFunction, &values), 0);
}
