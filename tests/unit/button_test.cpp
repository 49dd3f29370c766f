// GtkButton: the rounded hit test, press/release/key sequences, and its drawing.
#include "widget_fixture.h"

#include <quorvel/widgets/button.h>
#include <quorvel/widgets/entry.h>

namespace {

struct HitCase {
  bool rounded;
  int w, h;
  int dx, dy;  // offset of the point from (x1, y1)
  bool inside;
};

TEST(ButtonHit, EdgesBelongAndRoundedCornersDoNot) {
  const HitCase cases[] = {
      {false, 120, 34, 0, 0, true},
      {false, 120, 34, 120, 34, true},
      {false, 120, 34, 121, 10, false},
      {false, 120, 34, 10, -1, false},
      {false, 120, 34, -1, 10, false},
      {false, 120, 34, 10, 35, false},
      // r = lround(16 * 0.5) = 8
      {true, 120, 34, 0, 0, false},
      {true, 120, 34, 8, 0, true},
      {true, 120, 34, 0, 8, true},
      {true, 120, 34, 2, 2, false},  // 6² + 6² > 8²
      {true, 120, 34, 3, 3, true},
      {true, 120, 34, 120, 34, false},
      {true, 120, 34, 117, 31, true},
      {true, 120, 34, 60, 34, true},
      // 300 wide counts as a large surface: lround(16 * 1.1) = 18, limited to 34 / 2 = 17
      {true, 300, 34, 4, 4, false},
      {true, 299, 34, 4, 4, true},
      // 90 high: 18 again, so (4, 4) is out; 89 high keeps the control radius 8
      {true, 100, 90, 4, 4, false},
      {true, 100, 89, 4, 4, true},
  };
  for (const HitCase& c : cases) {
    reset_look();
    xf::design_ref().enabled = c.rounded;
    GtkButton b(nullptr, 0, 0, nullptr, nullptr, 50, 60, c.w, c.h);
    EXPECT_EQ(b.hit(50 + c.dx, 60 + c.dy), c.inside)
        << (c.rounded ? "rounded " : "flat ") << c.w << "x" << c.h << " at +" << c.dx << ",+"
        << c.dy;
  }
  reset_look();
  xf::design_ref().enabled = true;
  setenv("QUORVEL_ROUNDED", "off", 1);
  GtkButton b(nullptr, 0, 0, nullptr, nullptr, 50, 60, 120, 34);
  EXPECT_TRUE(b.hit(50, 60)) << "QUORVEL_ROUNDED=off squares the corners";
  unsetenv("QUORVEL_ROUNDED");
}

struct Event {
  enum Kind { Press, Release, Key } kind;
  int x, y;
  unsigned button;
  KeySym key;
  bool used;     // what the handler returns
  int clicks;    // on_click calls so far
  bool pressed;  // afterwards
  bool focused;
};
constexpr int kIn = 100, kOut = 5;  // x of a point inside and outside the 60..180 button

struct Sequence {
  const char* name;
  bool enabled, visible, focused;
  std::vector<Event> events;
};

TEST(ButtonInput, PressReleaseAndKeySequences) {
  const Sequence sequences[] = {
      {"click",
       true,
       true,
       false,
       {{Event::Press, kIn, 70, 1, 0, true, 0, true, true},
        {Event::Release, kIn, 70, 1, 0, true, 1, false, true},
        {Event::Release, kIn, 70, 1, 0, false, 1, false, true}}},
      {"dragged off",
       true,
       true,
       false,
       {{Event::Press, kIn, 70, 1, 0, true, 0, true, true},
        {Event::Release, kOut, 70, 1, 0, true, 0, false, true}}},
      {"other buttons",
       true,
       true,
       false,
       {{Event::Press, kIn, 70, 3, 0, false, 0, false, false},
        {Event::Release, kIn, 70, 3, 0, false, 0, false, false},
        {Event::Press, kIn, 70, 1, 0, true, 0, true, true},
        {Event::Release, kIn, 70, 2, 0, false, 0, true, true},
        {Event::Release, kIn, 70, 1, 0, true, 1, false, true}}},
      {"release without press",
       true,
       true,
       false,
       {{Event::Release, kIn, 70, 1, 0, false, 0, false, false}}},
      {"press outside",
       true,
       true,
       false,
       {{Event::Press, kOut, 70, 1, 0, false, 0, false, false}}},
      {"disabled",
       false,
       true,
       false,
       {{Event::Press, kIn, 70, 1, 0, false, 0, false, false},
        {Event::Key, 0, 0, 0, XK_Return, false, 0, false, false}}},
      {"hidden", true, false, false, {{Event::Press, kIn, 70, 1, 0, false, 0, false, false}}},
      {"keys before focus",
       true,
       true,
       false,
       {{Event::Key, 0, 0, 0, XK_Return, false, 0, false, false},
        {Event::Key, 0, 0, 0, XK_space, false, 0, false, false}}},
      {"keys once focused",
       true,
       true,
       false,
       {{Event::Press, kIn, 70, 1, 0, true, 0, true, true},
        {Event::Release, kIn, 70, 1, 0, true, 1, false, true},
        {Event::Key, 0, 0, 0, XK_Return, true, 2, false, true},
        {Event::Key, 0, 0, 0, XK_space, true, 3, false, true},
        {Event::Key, 0, 0, 0, XK_KP_Enter, false, 3, false, true},
        {Event::Key, 0, 0, 0, XK_a, false, 3, false, true},
        {Event::Key, 0, 0, 0, XK_Tab, false, 3, false, true}}},
      // The key path does not look at visible, only at focus and enabled.
      {"hidden but focused",
       true,
       false,
       true,
       {{Event::Key, 0, 0, 0, XK_space, true, 1, false, true}}},
  };
  reset_look();
  for (const Sequence& s : sequences) {
    GtkButton b(nullptr, 0, 0, nullptr, nullptr, 60, 60, 120, 34);
    b.enabled = s.enabled;
    b.visible = s.visible;
    b.focused = s.focused;
    int clicks = 0;
    b.on_click = [&clicks] { ++clicks; };
    for (size_t i = 0; i < s.events.size(); ++i) {
      const Event& e = s.events[i];
      bool used = false;
      switch (e.kind) {
        case Event::Press:
          used = b.on_button_press(e.x, e.y, e.button);
          break;
        case Event::Release:
          used = b.on_button_release(e.x, e.y, e.button);
          break;
        case Event::Key:
          used = b.on_key(e.key, "");
          break;
      }
      SCOPED_TRACE(std::string(s.name) + ", event " + std::to_string(i));
      EXPECT_EQ(used, e.used);
      EXPECT_EQ(clicks, e.clicks);
      EXPECT_EQ(b.pressed, e.pressed);
      EXPECT_EQ(b.focused, e.focused);
    }
  }
}

TEST(ButtonInput, ReleaseAfterHidingCancelsAndAnEmptyCallbackIsFine) {
  reset_look();
  GtkButton b(nullptr, 0, 0, nullptr, nullptr, 60, 60, 120, 34);
  int clicks = 0;
  b.on_click = [&clicks] { ++clicks; };
  ASSERT_TRUE(b.on_button_press(kIn, 70, 1));
  b.visible = false;
  EXPECT_TRUE(b.on_button_release(kIn, 70, 1));
  EXPECT_EQ(clicks, 0);
  EXPECT_FALSE(b.pressed);

  b.visible = true;
  b.on_click = nullptr;
  ASSERT_TRUE(b.on_button_press(kIn, 70, 1));
  EXPECT_TRUE(b.on_button_release(kIn, 70, 1));
  EXPECT_TRUE(b.on_key(XK_Return, "\r"));
}

class ButtonDraw : public WidgetScene {
 protected:
  GtkButton make(int x, int y, int w, int h, const char* text) {
    GtkButton b(d, screen, win, gc, &styles, x, y, w, h);
    b.text = text;
    b.focus_color = srgb(kBorder);  // the frames below are told apart by place, not colour
    return b;
  }
};

TEST_F(ButtonDraw, PressedFaceTakesTheAlternateColour) {
  GtkButton b = make(20, 20, 120, 34, "");
  b.draw();
  snap();
  EXPECT_EQ(pixel(80, 37), kFace);
  EXPECT_EQ(pixel(20, 20), kBorder) << "flat outline";
  ASSERT_TRUE(b.on_button_press(80, 37, 1));
  b.draw();
  snap();
  EXPECT_EQ(pixel(80, 37), kFaceAlt);
  EXPECT_EQ(pixel(30, 25), kFaceAlt);
  EXPECT_EQ(b.styles->resolve("").bg, b.styles->styles[0].bg) << "registered style untouched";
  b.on_button_release(80, 37, 1);
  b.draw();
  snap();
  EXPECT_EQ(pixel(80, 37), kFace);
}

TEST_F(ButtonDraw, FocusFrameAppearsAfterAClickAndInnerFrameOnRequest) {
  GtkButton b = make(20, 20, 120, 34, "");
  b.draw();
  snap();
  EXPECT_EQ(pixel(23, 37), kFace);
  EXPECT_EQ(pixel(21, 37), kFace);
  b.on_button_press(80, 37, 1);
  b.on_button_release(80, 37, 1);
  b.inner_frame = true;
  b.draw();
  snap();
  // Focus frame: a rectangle at (x1 + 3, y1 + 3) of w - 6 by h - 6.
  EXPECT_EQ(pixel(23, 37), kBorder);
  EXPECT_EQ(pixel(80, 23), kBorder);
  EXPECT_EQ(pixel(20 + 3 + 114, 37), kBorder);
  EXPECT_EQ(pixel(80, 20 + 3 + 28), kBorder);
  EXPECT_EQ(pixel(24, 37), kFace);
  // Inner frame: (x1 + 1, y1 + 1), w - 2 by h - 2.
  EXPECT_EQ(pixel(21, 37), kBorder);
  EXPECT_EQ(pixel(20 + 1 + 118, 37), kBorder);
  EXPECT_EQ(pixel(22, 37), kFace);
}

// All widgets share one GC. A focused entry's outline is 2 pixels wide; the rounded buttons drawn
// after it (a card face, no outline of their own) must still get 1-pixel frames, as they do
// alone.
TEST_F(ButtonDraw, FramesAreOnePixelWhateverWasDrawnBefore) {
  use_theme("github-light");
  GtkEntry entry(d, screen, win, gc, &styles, 20, 100, 120, 34);
  entry.focused = true;
  GtkButton alone = make(20, 20, 120, 34, "");
  alone.focused = alone.inner_frame = true;
  GtkButton after = make(200, 20, 120, 34, "");
  after.focused = after.inner_frame = true;
  alone.draw();
  entry.draw();
  after.draw();
  snap();
  for (int x1 : {20, 200}) {
    SCOPED_TRACE(x1 == 20 ? "drawn first" : "drawn after the focused entry");
    // Across the left edges at mid-height: inner frame at x1 + 1, focus frame at x1 + 3.
    EXPECT_EQ(pixel(x1 + 1, 37), kBorder);
    EXPECT_NE(pixel(x1 + 2, 37), kBorder) << "inner frame 1 pixel wide";
    EXPECT_EQ(pixel(x1 + 3, 37), kBorder);
    EXPECT_NE(pixel(x1 + 4, 37), kBorder) << "focus frame 1 pixel wide";
    EXPECT_EQ(count_colour(x1 + 1, 37, x1 + 12, 38, kBorder), 2);
  }
}

TEST_F(ButtonDraw, FramesOfATinyButtonStayInsideIt) {
  // Frame sizes below zero would reach the server as 65535-pixel rectangles.
  GtkButton b = make(200, 100, 4, 2, "");
  b.focused = true;
  b.inner_frame = true;
  b.draw();
  snap();
  EXPECT_EQ(count(0, 0, 500, 300, [](uint32_t p) { return p != kWhite; }),
            count(200, 100, 205, 104, [](uint32_t p) { return p != kWhite; }));
}

TEST_F(ButtonDraw, CaptionIsCentredAndKeptInsideThePadding) {
  const int cw = char_width();
  GtkButton b = make(20, 20, 120, 34, "Refresh");
  b.draw();
  GtkButton wide = make(20, 80, 60, 34, "Show example data");
  wide.draw();
  snap();
  const int tw = 7 * cw;
  const int start = first_column(20, 20, 141, 55, kInk);
  EXPECT_GE(start, 20 + (120 - tw) / 2);
  EXPECT_LT(start, 20 + (120 - tw) / 2 + cw);
  // Vertically: the baseline is y1 + (h + ascent - descent) / 2.
  const int baseline = 20 + (34 + font()->ascent - font()->descent) / 2;
  EXPECT_EQ(count_colour(20, baseline, 141, baseline + 1, kInk), 0)
      << "'Refresh' has no descender here";
  EXPECT_GT(count_colour(20, baseline - 1, 141, baseline, kInk), 0);
  // A caption wider than the button is shortened to fit between the paddings.
  EXPECT_GE(first_column(20, 80, 81, 115, kInk), 22);
  EXPECT_LE(last_column(20, 80, 81, 115, kInk), 80 - 2);
  EXPECT_GT(count_colour(20, 80, 81, 115, kInk), 0);
}

TEST_F(ButtonDraw, DisabledCaptionUsesItsColour) {
  GtkButton b = make(20, 20, 120, 34, "Refresh");
  b.enabled = false;
  b.disabled_color = Srgb{0x10, 0xa0, 0x20};
  b.draw();
  snap();
  EXPECT_EQ(count_colour(20, 20, 141, 55, kInk), 0);
  EXPECT_GT(count_colour(20, 20, 141, 55, 0x10a020), 20);
  EXPECT_EQ(pixel(80, 25), kFace) << "the face keeps its colour";
}

TEST_F(ButtonDraw, StyleWithoutFontDrawsFaceAndFramesButNoCaption) {
  SStyle no_font = styles.styles.at(0);
  no_font.font = nullptr;
  SStyle_Manager fontless{{no_font}, d, win, screen, gc, 0};
  GtkButton b(d, screen, win, gc, &fontless, 20, 20, 120, 34);
  b.focus_color = srgb(kBorder);
  b.focused = true;
  b.draw();
  snap();
  EXPECT_EQ(count_colour(20, 20, 141, 55, kInk), 0);
  EXPECT_EQ(pixel(23, 37), kBorder);
  EXPECT_EQ(pixel(80, 37), kFace);
}

TEST_F(ButtonDraw, ThemedPressedFaceLeansTowardsTheAlternateColour) {
  use_theme("github-light");
  GtkButton b = make(20, 20, 120, 34, "");
  b.draw();
  snap();
  const uint32_t up = pixel(80, 37);
  b.on_button_press(80, 37, 1);
  b.draw();
  snap();
  const uint32_t down = pixel(80, 37);
  auto distance = [](uint32_t a, uint32_t b) {
    int s = 0;
    for (int shift : {16, 8, 0}) s += std::abs(int((a >> shift) & 255) - int((b >> shift) & 255));
    return s;
  };
  EXPECT_LT(distance(up, kFace), 40);
  EXPECT_LT(distance(down, kFaceAlt), 40);
}

}  // namespace
