// The card rasteriser against values worked out from its formulas, and draw_card on a real
// 24-bit TrueColor X server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <quorvel/cards.h>

#include "card_reference.h"
#include "x_canvas.h"

namespace {

// 10 x 6, radius 2, border 1, no shadow.
CardSpec flat_spec() {
  CardSpec s;
  s.w = 10;
  s.h = 6;
  s.radius = 2;
  s.border = 1;
  s.top = {10, 20, 30};
  s.bottom = {60, 120, 230};
  s.border_color = {250, 250, 250};
  s.backdrop = {0, 0, 0};
  return s;
}

// The same card with a shadow 2 down, blur 4, opacity 0.5, over an orange backdrop: margin 8.
CardSpec shadow_spec() {
  CardSpec s = flat_spec();
  s.shadow_dy = 2;
  s.shadow_blur = 4;
  s.shadow_alpha = 0.5;
  s.backdrop = {200, 100, 50};
  return s;
}

uint32_t at(const std::vector<uint32_t>& px, int bw, int margin, int x, int y) {
  return px[size_t(y + margin) * size_t(bw) + size_t(x + margin)];
}

TEST(CardRaster, PixelsMatchTheFormulas) {
  // Row y=2 of the flat card: t = 0.4, row colour (30, 60, 110).
  // (0, 2): sd = -0.5, p = 1, border k = 0.5: (140, 155, 180).
  // (0, 0): corner, sd = sqrt(4.5) - 2 = 0.1213, p = 0.3787, full border colour:
  //   transparent alpha lround(96.56) = 97, opaque lround(250 p) = 95.
  // (4, 7) of the shadow card: card sd = 1.5 (outside), shadow sd = -0.5, u = 0.625,
  //   s = 0.6836 * 0.5 = 0.3418: alpha 87; backdrop x (1 - s) = (132, 66, 33).
  // (0, 5): bottom-left corner over the shadow: A = 0.3418 x 0.6213 + 0.3787 = 0.5910,
  //   alpha 151, colour 250 p / A = 160; opaque (132, 66, 33) towards 250 by p.
  struct Case {
    const char* what;
    CardSpec spec;
    int x, y;
    uint32_t opaque, rgba;
  } cases[] = {
      {"interior (shortcut)", flat_spec(), 4, 2, 0x1E3C6E, 0xFF1E3C6E},
      {"left edge, half border", flat_spec(), 0, 2, 0x8C9BB4, 0xFF8C9BB4},
      {"one inside the edge", flat_spec(), 1, 2, 0x1E3C6E, 0xFF1E3C6E},
      {"just outside, no shadow", flat_spec(), -1, 2, 0x000000, 0x00000000},
      {"top-left corner", flat_spec(), 0, 0, 0x5F5F5F, 0x61FAFAFA},
      {"bottom-right corner", flat_spec(), 9, 5, 0x5F5F5F, 0x61FAFAFA},
      {"bottom edge, bottom colour", flat_spec(), 4, 5, 0x9BB9F0, 0xFF9BB9F0},
      {"margin corner, no shadow", flat_spec(), -2, -2, 0x000000, 0x00000000},
      {"interior with shadow", shadow_spec(), 4, 2, 0x1E3C6E, 0xFF1E3C6E},
      {"shadow below the card", shadow_spec(), 4, 7, 0x844221, 0x57000000},
      {"corner over the shadow", shadow_spec(), 0, 5, 0xB18873, 0x97A0A0A0},
      {"beside the card, faint shadow", shadow_spec(), -1, 2, 0xB65B2D, 0x17000000},
      {"far margin, plain backdrop", shadow_spec(), -2, -2, 0xC86432, 0x00000000},
  };
  for (const Case& c : cases) {
    int ow = 0, oh = 0, tw = 0, th = 0;
    std::vector<uint32_t> opaque = xf::render_card(c.spec, ow, oh);
    std::vector<uint32_t> rgba = xf::render_card_rgba(c.spec, tw, th);
    const int m = xf::card_margin(c.spec);
    ASSERT_EQ(ow, tw);
    ASSERT_EQ(oh, th);
    EXPECT_EQ(at(opaque, ow, m, c.x, c.y), c.opaque) << c.what;
    EXPECT_EQ(at(rgba, tw, m, c.x, c.y), c.rgba) << c.what;
  }
}

TEST(CardRaster, MarginAndBitmapSize) {
  struct Case {
    int w, h, dy, blur;
    double alpha;
    int margin, bw, bh;
  } cases[] = {
      {100, 30, 6, 16, 0.45, 24, 148, 78},  // the design's defaults
      {100, 30, 6, 16, 0.0, 2, 104, 34},    // no shadow: only room for the edge
      {10, 6, -3, 5, 0.2, 10, 30, 26},      // an upward shadow needs the same room
  };
  for (const Case& c : cases) {
    CardSpec s = flat_spec();
    s.w = c.w;
    s.h = c.h;
    s.shadow_dy = c.dy;
    s.shadow_blur = c.blur;
    s.shadow_alpha = c.alpha;
    int bw = 0, bh = 0;
    std::vector<uint32_t> px = xf::render_card_rgba(s, bw, bh);
    EXPECT_EQ(xf::card_margin(s), c.margin);
    EXPECT_EQ(bw, c.bw);
    EXPECT_EQ(bh, c.bh);
    EXPECT_EQ(px.size(), size_t(c.bw) * size_t(c.bh));
  }
}

TEST(CardRaster, GradientRunsFromTopToBottomRow) {
  CardSpec s = flat_spec();
  s.w = 8;
  s.h = 5;
  s.radius = 0;
  s.border = 0;
  s.top = {0, 100, 200};
  s.bottom = {100, 0, 255};
  int bw, bh;
  std::vector<uint32_t> px = xf::render_card_rgba(s, bw, bh);
  EXPECT_EQ(at(px, bw, 2, 3, 0), 0xFF0064C8u);  // t = 0
  EXPECT_EQ(at(px, bw, 2, 3, 1), 0xFF194BD6u);  // t = 0.25: 25, 75, 213.75
  EXPECT_EQ(at(px, bw, 2, 3, 4), 0xFF6400FFu);  // t = 1
  EXPECT_EQ(at(px, bw, 2, 0, 2), at(px, bw, 2, 4, 2));

  s.h = 1;  // a single row takes the top colour
  px = xf::render_card_rgba(s, bw, bh);
  EXPECT_EQ(at(px, bw, 2, 3, 0), 0xFF0064C8u);
}

// Both renderings describe the same picture: the transparent one composed over the backdrop
// must give the opaque one, up to rounding.
TEST(CardRaster, TransparentOverBackdropEqualsOpaque) {
  CardSpec s;
  s.w = 100;
  s.h = 30;
  s.radius = 8;
  s.border = 1;
  s.shadow_dy = 6;
  s.shadow_blur = 16;
  s.shadow_alpha = 0.45;
  s.top = {60, 70, 80};
  s.bottom = {30, 35, 40};
  s.border_color = {120, 130, 140};
  s.backdrop = {13, 17, 23};
  int ow, oh, tw, th;
  std::vector<uint32_t> opaque = xf::render_card(s, ow, oh);
  std::vector<uint32_t> rgba = xf::render_card_rgba(s, tw, th);
  ASSERT_EQ(opaque.size(), rgba.size());
  int worst = 0;
  for (size_t i = 0; i < rgba.size(); ++i) {
    const double a = (rgba[i] >> 24) / 255.0;
    uint32_t composed = 0;
    const int bd[3] = {s.backdrop.r, s.backdrop.g, s.backdrop.b};
    for (int c = 0; c < 3; ++c) {
      const int shift = 16 - 8 * c;
      const double v = ((rgba[i] >> shift) & 255) * a + bd[c] * (1 - a);
      composed |= uint32_t(v + 0.5) << shift;
    }
    worst = std::max(worst, channel_distance(composed, opaque[i]));
  }
  EXPECT_LE(worst, 2);
}

TEST(CardKey, EqualityAndFnvHash) {
  CardKey a{flat_spec()};
  EXPECT_EQ(CardKeyHash{}(a), size_t(0x73c93a42c8061e96ull));  // alpha 0.0 hashes to 0
  CardKey up{flat_spec()};
  up.shadow_dy = -3;  // ints go in sign-extended
  EXPECT_EQ(CardKeyHash{}(up), size_t(0xfab955b01fde4fc5ull));

  EXPECT_TRUE(a == CardKey{flat_spec()});
  CardKey alpha{flat_spec()};
  alpha.shadow_alpha = 1e-9;
  CardKey backdrop{flat_spec()};
  backdrop.backdrop.b = 1;
  EXPECT_FALSE(a == alpha);
  EXPECT_FALSE(a == backdrop);
  EXPECT_NE(CardKeyHash{}(a), CardKeyHash{}(backdrop));
}

// ---- draw_card on the X server --------------------------------------------------------------

constexpr uint32_t kWindowBg = 0xC86432;  // (200, 100, 50)

// These compare with the client-side blend to the last bit: they pin it (ServerCard below holds
// the server's compositing to it within rounding).
class DrawCard : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    xf::design_ref() = Design{};
    xf::card_cache().clear();
    xf::card_blend_ref() = xf::CardBlend::kReadBack;
  }
  void TearDown() override { xf::card_blend_ref() = xf::CardBlend::kServer; }
  // The CardSpec that draw_card builds for these arguments with the default design.
  static CardSpec spec_for(int w, int h, int radius, double alpha, Srgb backdrop) {
    const Design d;
    CardSpec s;
    s.w = w;
    s.h = h;
    s.radius = radius;
    s.border = d.card_border;
    s.shadow_dy = d.shadow_dy;
    s.shadow_blur = d.shadow_blur;
    s.shadow_alpha = alpha * d.shadow_alpha;
    s.top = kTop;
    s.bottom = kBottom;
    s.border_color = kBorder;
    s.backdrop = backdrop;
    return s;
  }
  static uint32_t blend(uint32_t card, uint32_t screen) {
    const uint32_t a = card >> 24;
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8)
      out |= ((((card >> shift) & 255) * a + ((screen >> shift) & 255) * (255 - a)) / 255) << shift;
    return out;
  }
  static constexpr Srgb kTop{90, 110, 130};
  static constexpr Srgb kBottom{40, 50, 60};
  static constexpr Srgb kBorder{230, 230, 230};
};

TEST_F(DrawCard, SmallestRectanglesAreRefusedOrDrawn) {
  XCanvas c(100, 100, kWindowBg);
  struct Case {
    int x2, y2;
    bool drawn;
  } cases[] = {{53, 53, true}, {52, 60, false}, {60, 52, false}, {49, 60, false}};
  for (const Case& k : cases)
    EXPECT_EQ(xf::draw_card(c.d, c.win, c.gc, 50, 50, k.x2, k.y2, 1, kTop, kBottom, kBorder, 1.0,
                            nullptr),
              k.drawn)
        << k.x2 << "," << k.y2;
}

TEST_F(DrawCard, BlendsOverTheWindowAtCentreBorderAndShadow) {
  XCanvas c(300, 200, kWindowBg);
  const int x1 = 40, y1 = 40, x2 = 140, y2 = 70;
  ASSERT_TRUE(
      xf::draw_card(c.d, c.win, c.gc, x1, y1, x2, y2, 8, kTop, kBottom, kBorder, 1.0, nullptr));
  const CardSpec spec = spec_for(100, 30, 8, 1.0, Design{}.bg);
  int bw, bh;
  std::vector<uint32_t> rgba = xf::render_card_rgba(spec, bw, bh);
  ASSERT_EQ(bw, 148);
  ASSERT_EQ(bh, 78);
  const int m = 24;

  struct Probe {
    const char* what;
    int x, y;  // card-relative
  } probes[] = {{"centre", 50, 15},
                {"left border", 0, 15},
                {"top-left corner", 0, 0},
                {"shadow below", 50, 33},
                {"shadow corner", 103, 35}};
  for (const Probe& p : probes)
    EXPECT_EQ(c.pixel(x1 + p.x, y1 + p.y), blend(at(rgba, bw, m, p.x, p.y), kWindowBg)) << p.what;
  EXPECT_NE(c.pixel(x1 + 50, y1 + 33), kWindowBg) << "the shadow darkens";
  EXPECT_EQ(c.pixel(x1 - m - 1, y1), kWindowBg) << "nothing beyond the margin";

  // The whole bitmap rectangle is the opaque rendering over the window's colour.
  std::vector<uint32_t> opaque = xf::render_card(spec_for(100, 30, 8, 1.0, {200, 100, 50}), bw, bh);
  std::vector<uint32_t> got = c.grab(x1 - m, y1 - m, bw, bh);
  ASSERT_EQ(got.size(), opaque.size());
  int worst = 0;
  for (size_t i = 0; i < got.size(); ++i)
    worst = std::max(worst, channel_distance(got[i], opaque[i]));
  EXPECT_LE(worst, 2);
}

TEST_F(DrawCard, ClipsToTheDrawable) {
  XCanvas c(120, 80, kWindowBg);
  // Hangs over the top-left corner; the radius is limited to min(w, h) / 2 = 25.
  const int x1 = -30, y1 = -10, x2 = 70, y2 = 40;
  ASSERT_TRUE(
      xf::draw_card(c.d, c.win, c.gc, x1, y1, x2, y2, 99, kTop, kBottom, kBorder, 1.0, nullptr));
  int bw, bh;
  std::vector<uint32_t> opaque =
      xf::render_card(spec_for(100, 50, 25, 1.0, {200, 100, 50}), bw, bh);
  const int m = 24, ox = x1 - m, oy = y1 - m;
  std::vector<uint32_t> got = c.grab(0, 0, c.w, c.h);
  int worst = 0;
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      const bool inside = x - ox < bw && y - oy < bh;
      const uint32_t want =
          inside ? opaque[size_t(y - oy) * size_t(bw) + size_t(x - ox)] : kWindowBg;
      worst = std::max(worst, channel_distance(got[size_t(y) * size_t(c.w) + size_t(x)], want));
    }
  EXPECT_LE(worst, 2);
}

TEST_F(DrawCard, WhollyOutsideReturnsTrueAndDrawsNothing) {
  XCanvas c(100, 100, kWindowBg);
  struct Case {
    int x1, y1;
    unsigned long requests;
  } cases[] = {{130, 10, 2},  // past the right edge: a refused read-back, then the geometry query
               {10, 130, 2},  // past the bottom edge: the same
               {-90, 10, 0},  // past the left edge, margin and all: known without asking the server
               {10, -70, 0}};  // past the top edge: the same
  for (const Case& k : cases) {
    const unsigned long before = NextRequest(c.d);
    EXPECT_TRUE(xf::draw_card(c.d, c.win, c.gc, k.x1, k.y1, k.x1 + 50, k.y1 + 30, 6, kTop, kBottom,
                              kBorder, 1.0, nullptr));
    EXPECT_EQ(NextRequest(c.d) - before, k.requests) << k.x1 << "," << k.y1 << ": nothing put";
  }
  const std::vector<uint32_t> got = c.grab(0, 0, c.w, c.h);
  EXPECT_EQ(std::count(got.begin(), got.end(), kWindowBg), c.w * c.h);
}

TEST_F(DrawCard, SecondDrawComesFromTheCache) {
  XCanvas c(200, 100, kWindowBg);
  ASSERT_TRUE(
      xf::draw_card(c.d, c.win, c.gc, 40, 30, 140, 60, 8, kTop, kBottom, kBorder, 1.0, nullptr));
  ASSERT_EQ(xf::card_cache().size(), 1u);
  // Paint the cached bitmap opaque green: a re-render would bring the real card back.
  CachedCard& cached = xf::card_cache().begin()->second;
  for (uint32_t& p : cached.pixels) p = 0xFF00FF00u;
  xf::card_detail::lay_out(cached);
  ASSERT_TRUE(
      xf::draw_card(c.d, c.win, c.gc, 40, 30, 140, 60, 8, kTop, kBottom, kBorder, 1.0, nullptr));
  EXPECT_EQ(xf::card_cache().size(), 1u);
  EXPECT_EQ(c.pixel(90, 45), 0x00FF00u);
  EXPECT_EQ(c.pixel(17, 7), 0x00FF00u);
}

TEST_F(DrawCard, CacheIsEmptiedWhenItOutgrowsItsLimit) {
  XCanvas c(60, 60, kWindowBg);
  auto draw_distinct = [&](int i) {
    const Srgb top{i & 255, i >> 8, 0};
    return xf::draw_card(c.d, c.win, c.gc, 10, 10, 14, 14, 1, top, kBottom, kBorder, 0.0, nullptr);
  };
  for (int i = 0; i < 1025; ++i) ASSERT_TRUE(draw_distinct(i));
  EXPECT_EQ(xf::card_cache().size(), 1025u);
  ASSERT_TRUE(draw_distinct(0));  // a hit changes nothing
  EXPECT_EQ(xf::card_cache().size(), 1025u);
  ASSERT_TRUE(draw_distinct(1025));
  EXPECT_EQ(xf::card_cache().size(), 1u);
}

// A window hanging off the right edge of the screen cannot be read back (BadMatch): the card is
// put opaque over its backdrop instead, and the program lives on.
TEST_F(DrawCard, UnreadableWindowGetsTheOpaqueCard) {
  const int screen_w = QVXDisplayWidth(test_display(), QVXDefaultScreen(test_display()));
  XCanvas c(200, 100, kWindowBg, screen_w - 100, 0);
  const Srgb backdrop{10, 200, 10};
  ASSERT_TRUE(
      xf::draw_card(c.d, c.win, c.gc, 20, 20, 180, 60, 8, kTop, kBottom, kBorder, 1.0, &backdrop));
  int bw, bh;
  std::vector<uint32_t> opaque = xf::render_card(spec_for(160, 40, 8, 1.0, backdrop), bw, bh);
  const int m = 24;
  std::vector<uint32_t> got = c.grab(0, 0, 100, 100);
  ASSERT_FALSE(got.empty());
  for (int y = 0; y < bh - (m - 20); ++y)  // the bitmap ends above the window's bottom
    for (int x = 0; x < 100; ++x)
      ASSERT_EQ(got[size_t(y) * 100 + size_t(x)],
                opaque[size_t(y + m - 20) * size_t(bw) + size_t(x + m - 20)])
          << x << "," << y;
  EXPECT_EQ(xf::card_cache().size(), 1u) << "the transparent bitmap is still cached";
}

// ---- the warm path against the whole-rectangle blend ------------------------------------------

struct ShadowLook {
  int dy, blur;
  double alpha;
};

struct CardCase {
  int x1, y1, w, h, radius, border;
  ShadowLook shadow;
  double alpha;  // draw_card's own factor on the design's shadow opacity
  Srgb top, bottom, edge;
};

std::string describe(const CardCase& k) {
  return "card " + std::to_string(k.w) + "x" + std::to_string(k.h) + " at " + std::to_string(k.x1) +
         "," + std::to_string(k.y1) + " radius " + std::to_string(k.radius) + " border " +
         std::to_string(k.border) + " shadow " + std::to_string(k.shadow.dy) + "/" +
         std::to_string(k.shadow.blur) + "/" + std::to_string(k.shadow.alpha * k.alpha);
}

// Two pixmaps with the same busy background: one gets draw_card, the other the whole-rectangle
// blend of card_reference.h; after every card they must hold the same pixels.
class WarmPathIdentity : public ::testing::Test {
 protected:
  static constexpr int kW = 420, kH = 260;
  Display* d = test_display();
  Pixmap fast = 0, plain = 0;
  GC gc = nullptr;

  void SetUp() override {
    REQUIRE_DISPLAY();
    xf::design_ref() = Design{};
    xf::card_cache().clear();
    xf::card_blend_ref() = xf::CardBlend::kReadBack;
    const int screen = QVXDefaultScreen(d);
    const Window root = QVXRootWindow(d, screen);
    const unsigned depth = unsigned(QVXDefaultDepth(d, screen));
    fast = XCreatePixmap(d, root, kW, kH, depth);
    plain = XCreatePixmap(d, root, kW, kH, depth);
    gc = XCreateGC(d, fast, 0, nullptr);
    std::mt19937 noise(7);
    std::vector<uint32_t> words(size_t(kW) * kH);
    for (uint32_t& w : words) w = noise() & 0xFFFFFFu;
    for (Pixmap p : {fast, plain}) xf::card_detail::put_words(d, p, gc, words, kW, kH, 0, 0);
  }
  void TearDown() override {
    xf::card_blend_ref() = xf::CardBlend::kServer;
    if (!gc) return;
    XFreeGC(d, gc);
    XFreePixmap(d, fast);
    XFreePixmap(d, plain);
    XSync(d, False);
  }

  std::vector<uint32_t> pixels(Pixmap p) {
    XImage* image = XGetImage(d, p, 0, 0, kW, kH, AllPlanes, ZPixmap);
    std::vector<uint32_t> out;
    if (!image) return out;
    out.resize(size_t(kW) * kH);
    const bool words = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
    for (int y = 0; y < kH; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(
          image->data + size_t(y) * size_t(image->bytes_per_line));
      uint32_t* dst = out.data() + size_t(y) * kW;
      for (int x = 0; x < kW; ++x)
        dst[x] = (words ? row[x] : uint32_t(XGetPixel(image, x, y))) & 0xFFFFFFu;
    }
    XDestroyImage(image);
    return out;
  }

  void draw_both(const CardCase& k) {
    Design& design = xf::design_ref();
    design.card_border = k.border;
    design.shadow_dy = k.shadow.dy;
    design.shadow_blur = k.shadow.blur;
    design.shadow_alpha = k.shadow.alpha;
    ASSERT_TRUE(xf::draw_card(d, fast, gc, k.x1, k.y1, k.x1 + k.w, k.y1 + k.h, k.radius, k.top,
                              k.bottom, k.edge, k.alpha, nullptr));
    CardSpec s;
    s.w = k.w;
    s.h = k.h;
    s.radius = std::max(std::min(k.radius, std::min(k.w, k.h) / 2), 0);
    s.border = k.border;
    s.shadow_dy = k.shadow.dy;
    s.shadow_blur = k.shadow.blur;
    s.shadow_alpha = k.alpha * k.shadow.alpha;
    s.top = k.top;
    s.bottom = k.bottom;
    s.border_color = k.edge;
    s.backdrop = design.bg;
    ASSERT_TRUE(draw_card_whole_rectangle(d, plain, gc, xf::cached_card(s), k.x1, k.y1));
  }

  // Draws one card both ways and compares; false once the pixmaps differ.
  bool same_after(const CardCase& k) {
    draw_both(k);
    if (!HasFatalFailure()) expect_same(k);
    return !HasFatalFailure();
  }

  void expect_same(const CardCase& k) {
    const std::vector<uint32_t> a = pixels(fast), b = pixels(plain);
    ASSERT_EQ(a.size(), b.size());
    const size_t i = size_t(std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin());
    if (i == a.size()) return;
    FAIL() << describe(k) << ": first difference at " << i % kW << "," << i / kW << ": " << std::hex
           << a[i] << " instead of " << b[i];
  }
};

constexpr ShadowLook kNoShadow{6, 16, 0.0}, kDefaultShadow{6, 16, 0.45}, kUpShadow{-3, 5, 0.8},
    kHardShadow{0, 0, 1.0};
constexpr Srgb kDarkTop{34, 39, 46}, kDarkBottom{21, 26, 33}, kDarkEdge{48, 54, 61};
constexpr Srgb kLightTop{250, 251, 252}, kLightBottom{220, 225, 230}, kLightEdge{175, 184, 193};

TEST_F(WarmPathIdentity, ChosenCardsAtTheEdgesAndInside) {
  // A panel big enough to be read back band by band, placed over every edge and corner; the
  // application's header and control sizes; cards without any partly transparent pixel.
  const CardCase cases[] = {
      {30, 40, 360, 160, 18, 1, kDefaultShadow, 1.0, kDarkTop, kDarkBottom, kDarkEdge},
      {-200, 60, 360, 160, 18, 1, kDefaultShadow, 1.0, kDarkTop, kDarkBottom, kDarkEdge},
      {260, 60, 360, 160, 18, 1, kDefaultShadow, 1.0, kLightTop, kLightBottom, kLightEdge},
      {30, -100, 360, 160, 18, 1, kDefaultShadow, 1.0, kLightTop, kLightBottom, kLightEdge},
      {30, 180, 360, 160, 18, 1, kDefaultShadow, 1.0, kDarkTop, kDarkBottom, kDarkEdge},
      {-150, -120, 360, 160, 18, 2, kUpShadow, 1.0, kDarkTop, kDarkBottom, kDarkEdge},
      {300, 200, 360, 160, 40, 3, kDefaultShadow, 0.5, kLightTop, kLightBottom, kLightEdge},
      {-10, -5, 440, 280, 18, 1, kDefaultShadow, 1.0, kDarkTop, kDarkBottom, kDarkEdge},
      {10, 10, 90, 20, 18, 1, kDefaultShadow, 1.0, kDarkTop, kDarkBottom, kDarkEdge},
      {100, 10, 140, 20, 18, 1, kDefaultShadow, 1.0, kDarkTop, kDarkBottom, kDarkEdge},
      {-300, 10, 660, 20, 18, 1, kDefaultShadow, 1.0, kDarkTop, kDarkBottom, kDarkEdge},
      {150, 100, 120, 34, 8, 1, kDefaultShadow, 0.5, kLightTop, kLightBottom, kLightEdge},
      {40, 200, 60, 30, 0, 0, kNoShadow, 1.0, kDarkTop, kDarkTop, kDarkEdge},
      {-20, 230, 60, 40, 0, 4, kNoShadow, 1.0, kLightTop, kDarkBottom, kDarkEdge},
      {400, 250, 3, 3, 1, 1, kHardShadow, 1.0, kLightTop, kLightBottom, kDarkEdge},
      {200, 130, 50, 50, 99, 6, kHardShadow, 1.0, kLightTop, kDarkBottom, kLightEdge},
  };
  for (const CardCase& k : cases)
    if (!same_after(k)) return;
}

// The server's compositing (premultiplied, its own rounding) gives the client blend's pixels
// within two steps a channel, over a busy background and hanging over every edge, with no
// pixel read back.
TEST_F(WarmPathIdentity, ServerCompositingMatchesTheClientBlend) {
  xf::card_blend_ref() = xf::CardBlend::kServer;
  const CardCase cases[] = {
      {30, 40, 360, 160, 18, 1, kDefaultShadow, 1.0, kDarkTop, kDarkBottom, kDarkEdge},
      {-200, 60, 360, 160, 18, 1, kDefaultShadow, 1.0, kDarkTop, kDarkBottom, kDarkEdge},
      {300, 200, 360, 160, 40, 3, kDefaultShadow, 0.5, kLightTop, kLightBottom, kLightEdge},
      {150, 100, 120, 34, 8, 1, kDefaultShadow, 0.5, kLightTop, kLightBottom, kLightEdge},
      {200, 130, 50, 50, 99, 6, kHardShadow, 1.0, kLightTop, kDarkBottom, kLightEdge},
  };
  for (const CardCase& k : cases) {
    draw_both(k);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint32_t> a = pixels(fast), b = pixels(plain);
    ASSERT_EQ(a.size(), b.size());
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, channel_distance(a[i], b[i]));
    EXPECT_LE(worst, 2) << describe(k);
  }
  // Warm: the same card again sends no image and reads none back: four composites and, for each
  // of the core's fills, a colour and a rectangle.
  const CardCase& k = cases[0];
  xf::card_cache().clear();
  draw_both(k);
  ASSERT_EQ(xf::card_cache().size(), 1u);
  const size_t fills = xf::card_cache().begin()->second.core_fills.size();
  const unsigned long before = NextRequest(d);
  ASSERT_TRUE(xf::draw_card(d, fast, gc, k.x1, k.y1, k.x1 + k.w, k.y1 + k.h, k.radius, k.top,
                            k.bottom, k.edge, k.alpha, nullptr));
  EXPECT_LE(NextRequest(d) - before, 2 + 4 + 2 * fills)
      << "and a picture of the pixmap, made and freed";
}

TEST_F(WarmPathIdentity, ManyRandomCards) {
  const int sizes_w[] = {3, 4, 7, 20, 34, 90, 120, 140, 300, 380};
  const int sizes_h[] = {3, 5, 20, 26, 34, 90, 160};
  const int radii[] = {0, 1, 3, 8, 18, 99};
  const int borders[] = {0, 1, 1, 2, 3, 6};
  const ShadowLook shadows[] = {kNoShadow, kDefaultShadow, kDefaultShadow, kUpShadow, kHardShadow};
  const double alphas[] = {1.0, 0.5};
  std::mt19937 rng(2024);
  auto pick = [&rng](const auto& list) { return list[rng() % (sizeof(list) / sizeof(list[0]))]; };
  auto colour = [&rng]() { return Srgb{int(rng() % 256), int(rng() % 256), int(rng() % 256)}; };
  for (int n = 0; n < 240; ++n) {
    CardCase k;
    k.w = pick(sizes_w);
    k.h = pick(sizes_h);
    // From well off the top-left to well off the bottom-right, so many hang over an edge.
    k.x1 = int(rng() % unsigned(kW + k.w + 60)) - k.w - 30;
    k.y1 = int(rng() % unsigned(kH + k.h + 60)) - k.h - 30;
    k.radius = pick(radii);
    k.border = pick(borders);
    k.shadow = pick(shadows);
    k.alpha = pick(alphas);
    switch (rng() % 3) {
      case 0:
        k.top = kDarkTop, k.bottom = kDarkBottom, k.edge = kDarkEdge;
        break;
      case 1:
        k.top = kLightTop, k.bottom = kLightBottom, k.edge = kLightEdge;
        break;
      default:
        k.top = colour(), k.bottom = colour(), k.edge = colour();
        break;
    }
    if (!same_after(k)) return;
  }
}

}  // namespace
