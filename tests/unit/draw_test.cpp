// Rounded and polished primitives on the X server: the card look, the flat fallback, the
// outline that follows a card fill, and fit_text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <quorvel/draw.h>

#include "x_canvas.h"

namespace {

constexpr uint32_t kWindowBg = 0x202020;
constexpr uint32_t kFace = 0x3366CC;
constexpr uint32_t kRed = 0xFF0000;

SStyle test_style(int radius, int border_width) {
  SStyle s;
  s.bg = kFace;
  s.bg_alt = 0x112233;
  s.border = kRed;
  s.fg = 0xFFFFFF;
  s.bg_rgb = {0x33, 0x66, 0xCC};
  s.bg_alt_rgb = {0x11, 0x22, 0x33};
  s.border_rgb = {255, 0, 0};
  s.fg_rgb = {255, 255, 255};
  s.has_rgb = true;
  s.radius = radius;
  s.border_width = border_width;
  s.name = "test";
  return s;
}

class Draw : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    unsetenv("QUORVEL_ROUNDED");
    xf::design_ref() = Design{};
    xf::design_ref().enabled = true;
    xf::card_cache().clear();
    xf::rounded_fill_rect() = RoundedFill{};
  }
};

TEST_F(Draw, RoundedActiveFollowsDesignAndEnvironmentAtEveryCall) {
  struct Case {
    bool enabled;
    const char* env;
    bool active;
  } cases[] = {{true, nullptr, true}, {true, "off", false}, {true, "0", false},
               {true, "OFF", true},   {true, "", true},     {false, nullptr, false}};
  for (const Case& c : cases) {
    xf::design_ref().enabled = c.enabled;
    if (c.env)
      setenv("QUORVEL_ROUNDED", c.env, 1);
    else
      unsetenv("QUORVEL_ROUNDED");
    EXPECT_EQ(xf::rounded_active(), c.active) << (c.env ? c.env : "(unset)");
  }
}

using DrawFn = void (*)(Display*, Drawable, GC, const SStyle&, int, int, int, int);

// Without the card look every function draws the flat face with the style's own radius.
TEST_F(Draw, FlatLookWhenTheCardIsNotWanted) {
  struct Way {
    const char* what;
    bool enabled;
    const char* rounded;
    bool has_rgb;
  } ways[] = {{"design off", false, nullptr, true},
              {"QUORVEL_ROUNDED=off", true, "off", true},
              {"style without RGB", true, nullptr, false}};
  struct Fn {
    const char* name;
    DrawFn fn;
    bool outlined;
  } fns[] = {{"fill_rounded_rect", xf::fill_rounded_rect, false},
             {"draw_polished", xf::draw_polished, true},
             {"draw_polished_control", xf::draw_polished_control, true}};
  XCanvas c(200, 100, kWindowBg);
  for (const Way& way : ways)
    for (const Fn& f : fns) {
      xf::design_ref().enabled = way.enabled;
      if (way.rounded) setenv("QUORVEL_ROUNDED", way.rounded, 1);
      SStyle s = test_style(6, 1);
      s.has_rgb = way.has_rgb;
      c.fill(kWindowBg);
      f.fn(c.d, c.win, c.gc, s, 20, 20, 120, 60);
      const std::string what = std::string(way.what) + ", " + f.name;
      EXPECT_EQ(c.pixel(70, 40), kFace) << what;
      EXPECT_EQ(c.pixel(20, 20), kWindowBg) << what << ": the corner is cut";
      EXPECT_EQ(c.pixel(24, 24), kFace) << what << ": the quarter disc";
      EXPECT_EQ(c.pixel(70, 20), f.outlined ? kRed : kFace) << what;
      EXPECT_EQ(c.pixel(20, 40), f.outlined ? kRed : kFace) << what;
      EXPECT_FALSE(xf::rounded_fill_rect().active) << what;
      EXPECT_TRUE(xf::card_cache().empty()) << what;
      unsetenv("QUORVEL_ROUNDED");
    }
}

TEST_F(Draw, FlatFillTooSmallForItsCornersIsAPlainRectangle) {
  xf::design_ref().enabled = false;
  XCanvas c(200, 100, kWindowBg);
  xf::fill_rounded_rect(c.d, c.win, c.gc, test_style(6, 1), 20, 20, 120, 30);  // 12 >= 10
  EXPECT_EQ(c.pixel(20, 20), kFace);
  EXPECT_EQ(c.pixel(119, 29), kFace);
  EXPECT_EQ(c.pixel(120, 30), kWindowBg);
}

TEST_F(Draw, CardFaceWhenActive) {
  XCanvas c(200, 100, kWindowBg);
  xf::fill_rounded_rect(c.d, c.win, c.gc, test_style(6, 1), 20, 20, 120, 60);
  const RoundedFill& fill = xf::rounded_fill_rect();
  EXPECT_TRUE(fill.active);
  EXPECT_EQ(fill.x1, 20);
  EXPECT_EQ(fill.y2, 60);
  EXPECT_EQ(xf::card_cache().size(), 1u);
  const uint32_t centre = c.pixel(70, 40);
  EXPECT_NE(centre, kFace) << "a gradient, lighter and darker than the face";
  EXPECT_LE(channel_distance(centre, kFace), 16);
}

// The card carries a one-pixel border, so an outline right after a card fill on the same
// rectangle is skipped unless it is wider.
TEST_F(Draw, OutlineAfterACardFill) {
  struct Case {
    const char* what;
    int border_width;
    int outline_x1;
    bool drawn;
  } cases[] = {{"width 1, same rectangle", 1, 20, false},
               {"width 0, same rectangle", 0, 20, false},
               {"width 2, same rectangle", 2, 20, true},
               {"width 1, another rectangle", 1, 30, true}};
  XCanvas c(200, 100, kWindowBg);
  for (const Case& k : cases) {
    c.fill(kWindowBg);
    const SStyle s = test_style(0, k.border_width);
    xf::fill_rounded_rect(c.d, c.win, c.gc, s, 20, 20, 120, 60);
    ASSERT_TRUE(xf::rounded_fill_rect().active) << k.what;
    xf::draw_rounded_outline(c.d, c.win, c.gc, s, k.outline_x1, 20, 120, 60);
    EXPECT_FALSE(xf::rounded_fill_rect().active) << k.what;
    EXPECT_EQ(c.pixel(k.outline_x1, 40) == kRed, k.drawn) << k.what;
  }
}

TEST_F(Draw, PolishedCardDrawsNoOutline) {
  XCanvas c(200, 100, kWindowBg);
  xf::rounded_fill_rect() = RoundedFill{true, 1, 2, 3, 4};
  const SStyle s = test_style(0, 2);
  xf::draw_polished(c.d, c.win, c.gc, s, 20, 20, 120, 60);
  xf::draw_polished_control(c.d, c.win, c.gc, s, 20, 70, 120, 95);
  EXPECT_NE(c.pixel(20, 40), kRed);
  EXPECT_NE(c.pixel(70, 20), kRed);
  const RoundedFill& fill = xf::rounded_fill_rect();
  EXPECT_TRUE(fill.active && fill.x1 == 1 && fill.y2 == 4) << "left untouched";
}

// Which radius, shadow and colours each function hands to the card, read from its cache key.
TEST_F(Draw, CardParametersFromTheStyle) {
  XCanvas c(400, 200, kWindowBg);
  struct Case {
    const char* what;
    DrawFn fn;
    int x2, y2;
    int radius;
    double alpha;
  } cases[] = {{"control-sized fill", xf::fill_rounded_rect, 80, 26, 8, 0.5},
               {"panel fill", xf::fill_rounded_rect, 300, 120, 18, 0.5},
               {"wide polished", xf::draw_polished, 300, 26, 13, 1.0},
               {"panel polished", xf::draw_polished, 200, 90, 18, 1.0},
               {"panel-sized control", xf::draw_polished_control, 300, 120, 8, 1.0}};
  const Design& d = xf::design_ref();
  for (const Case& k : cases) {
    xf::card_cache().clear();
    k.fn(c.d, c.win, c.gc, test_style(6, 1), 0, 0, k.x2, k.y2);
    ASSERT_EQ(xf::card_cache().size(), 1u) << k.what;
    const CardKey& key = xf::card_cache().begin()->first;
    EXPECT_EQ(key.radius, k.radius) << k.what;
    EXPECT_DOUBLE_EQ(key.shadow_alpha, k.alpha * d.shadow_alpha) << k.what;
    // (51, 102, 204): lightened by 0.07 and darkened by 0.05
    EXPECT_TRUE(key.top.r == 65 && key.top.g == 113 && key.top.b == 208) << k.what;
    EXPECT_TRUE(key.bottom.r == 48 && key.bottom.g == 97 && key.bottom.b == 194) << k.what;
    EXPECT_EQ(key.border_color.r, 255) << k.what;
    EXPECT_TRUE(key.backdrop.r == d.bg.r && key.backdrop.b == d.bg.b) << k.what;
  }
}

TEST(CardRadius, FromFontSizeAndScale) {
  xf::design_ref() = Design{};
  using xf::draw_detail::RadiusScale;
  struct Case {
    int font_height, w, h;
    RadiusScale scale;
    int radius;
  } cases[] = {
      {13, 80, 26, RadiusScale::kBySize, 8},     // lround(16 x 0.5)
      {13, 200, 120, RadiusScale::kBySize, 18},  // lround(16 x 1.1)
      {13, 300, 40, RadiusScale::kBySize, 18},   // wide counts as large
      {13, 300, 120, RadiusScale::kControl, 8},  // controls ignore their size
      {0, 80, 26, RadiusScale::kControl, 8},     // no font
      {33, 200, 26, RadiusScale::kControl, 13},  // half a tall font, rounded, capped by h / 2
      {50, 400, 200, RadiusScale::kBySize, 44},  // base capped at 40
      {50, 400, 50, RadiusScale::kControl, 20},
  };
  for (const Case& c : cases) {
    XFontStruct font{};
    font.ascent = c.font_height - c.font_height / 4;
    font.descent = c.font_height / 4;
    SStyle s;
    s.font = c.font_height ? &font : nullptr;
    EXPECT_EQ(xf::draw_detail::card_radius(s, c.w, c.h, c.scale), c.radius)
        << c.font_height << " " << c.w << "x" << c.h;
  }
}

TEST(FitText, WithoutAFont) {
  const SStyle s;  // 8 pixels a byte
  struct Case {
    const char* text;
    int max;
    const char* fitted;
  } cases[] = {{"abcdef", 48, "abcdef"},
               {"abcdef", 47, "ab..."},
               {"abcdef", 40, "ab..."},
               {"abcdef", 39, "a..."},
               {"abcdef", 24, "..."},
               {"abcdef", 23, "ab"},
               {"abcdef", 20, "ab"},
               {"abcdef", 7, ""},
               {"abcdef", 0, ""},
               {"abcdef", -5, ""},
               {"", 10, ""}};
  for (const Case& c : cases) EXPECT_EQ(xf::fit_text(s, c.text, c.max), c.fitted) << c.max;
}

TEST(FitText, WithAFont) {
  REQUIRE_DISPLAY();
  SStyle s;
  s.font = xf::load_font_cached(test_display(), "fixed");
  ASSERT_NE(s.font, nullptr);
  const int cw = XTextWidth(s.font, "m", 1);
  ASSERT_EQ(XTextWidth(s.font, "i", 1), cw) << "a cell font";
  struct Case {
    int max;
    const char* fitted;
  } cases[] = {
      {7 * cw, "GPU MEM"}, {6 * cw, "GPU..."}, {3 * cw, "..."}, {3 * cw - 1, "GP"}, {cw - 1, ""}};
  for (const Case& c : cases) EXPECT_EQ(xf::fit_text(s, "GPU MEM", c.max), c.fitted) << c.max;
}

}  // namespace
