// Colour, font and text-width caches, counted in protocol requests on a real X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <quorvel/caches.h>

#include "x_canvas.h"

namespace {

// Decides the cache switch afresh from the given QUORVEL_NO_CACHE value (null: unset).
void reset_caches(const char* no_cache_value) {
  if (no_cache_value)
    setenv("QUORVEL_NO_CACHE", no_cache_value, 1);
  else
    unsetenv("QUORVEL_NO_CACHE");
  xf::no_cache() = -1;
  xf::color_cache().clear();
  xf::font_cache().clear();
  xf::text_width_cache().clear();
}

// The rest of the program that runs these runs with its caches on, as they were, whatever a
// test switched.
class CacheTest : public testing::Test {
 protected:
  void TearDown() override { reset_caches(nullptr); }
};
using ColorCache = CacheTest;
using FontCache = CacheTest;
using TextWidthCache = CacheTest;

unsigned long requests_for(Display* d, const std::function<void()>& work) {
  const unsigned long before = NextRequest(d);
  work();
  return NextRequest(d) - before;
}

TEST_F(ColorCache, OneAllocationPerColourUnlessSwitchedOff) {
  REQUIRE_DISPLAY();
  Display* d = test_display();
  const int screen = QVXDefaultScreen(d);
  struct Case {
    const char* value;
    int decided;
    unsigned long requests;
  } cases[] = {{nullptr, 0, 1}, {"1", 1, 2},  {"on", 1, 2}, {"0", 0, 1},
               {"yes", 0, 1},   {"ON", 0, 1}, {"", 0, 1}};
  for (const Case& c : cases) {
    reset_caches(c.value);
    unsigned long a = 0, b = 0;
    const unsigned long n = requests_for(d, [&] {
      a = xf::alloc_color_cached(d, screen, 12, 34, 56);
      b = xf::alloc_color_cached(d, screen, 12, 34, 56);
    });
    EXPECT_EQ(n, c.requests) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(xf::no_cache(), c.decided) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(a, 0x0C2238u);  // TrueColor: the pixel is the RGB
    EXPECT_EQ(b, a);
  }
  reset_caches("1");
  xf::alloc_color_cached(d, screen, 1, 2, 3);
  setenv("QUORVEL_NO_CACHE", "0", 1);  // read once: the first decision holds
  EXPECT_EQ(requests_for(d, [&] { xf::alloc_color_cached(d, screen, 1, 2, 3); }), 1u);
  EXPECT_EQ(xf::no_cache(), 1);
}

TEST_F(ColorCache, OnlyTheLowEightBitsOfEachChannelCount) {
  REQUIRE_DISPLAY();
  Display* d = test_display();
  const int screen = QVXDefaultScreen(d);
  reset_caches(nullptr);
  EXPECT_EQ(xf::alloc_color_cached(d, screen, 256 + 10, 512 + 20, -256 + 30), 0x0A141Eu);
  EXPECT_EQ(xf::alloc_color_cached(d, screen, 255, 255, 255), 0xFFFFFFu);
  EXPECT_EQ(requests_for(d, [&] { xf::alloc_color_cached(d, screen, 10, 20, 30); }), 0u)
      << "the same key as the out-of-range request";
}

TEST_F(FontCache, LoadsOnceAndNeverCachesAFailure) {
  REQUIRE_DISPLAY();
  Display* d = test_display();
  reset_caches(nullptr);
  EXPECT_EQ(requests_for(d, [&] { EXPECT_EQ(xf::load_font_cached(d, ""), nullptr); }), 0u);

  XFontStruct* first = xf::load_font_cached(d, "fixed");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(requests_for(d, [&] { EXPECT_EQ(xf::load_font_cached(d, "fixed"), first); }), 0u);

  EXPECT_EQ(xf::load_font_cached(d, "-no-such-font-*"), nullptr);
  EXPECT_EQ(xf::font_cache().size(), 1u);
  EXPECT_GT(requests_for(d, [&] { xf::load_font_cached(d, "-no-such-font-*"); }), 0u)
      << "a failed load is tried again";

  reset_caches("on");
  XFontStruct* uncached = xf::load_font_cached(d, "fixed");
  ASSERT_NE(uncached, nullptr);
  EXPECT_GT(requests_for(d, [&] { xf::load_font_cached(d, "fixed"); }), 0u);
  EXPECT_TRUE(xf::font_cache().empty());
}

TEST_F(TextWidthCache, MeasuresPerFontAndEmptiesWhenFull) {
  REQUIRE_DISPLAY();
  Display* d = test_display();
  reset_caches(nullptr);
  EXPECT_EQ(xf::text_width_cached(nullptr, "abc"), 24);
  EXPECT_EQ(xf::text_width_cached(nullptr, ""), 0);
  EXPECT_TRUE(xf::text_width_cache().empty());

  XFontStruct* fixed = xf::load_font_cached(d, "fixed");
  XFontStruct* other = xf::load_font_cached(d, "-misc-fixed-medium-r-normal--20-*");
  ASSERT_NE(fixed, nullptr);
  ASSERT_NE(other, nullptr);
  const std::string text = "GPU MEM";
  const int w_fixed = XTextWidth(fixed, text.data(), int(text.size()));
  const int w_other = XTextWidth(other, text.data(), int(text.size()));
  ASSERT_NE(w_fixed, w_other);
  EXPECT_EQ(xf::text_width_cached(fixed, text), w_fixed);
  EXPECT_EQ(xf::text_width_cached(other, text), w_other) << "the key carries the font";
  EXPECT_EQ(xf::text_width_cached(fixed, text), w_fixed);
  EXPECT_EQ(xf::text_width_cache().size(), 2u);

  xf::text_width_cache().clear();
  for (int i = 0; i < 8193; ++i) xf::text_width_cached(fixed, std::to_string(i));
  EXPECT_EQ(xf::text_width_cache().size(), 8193u);
  EXPECT_EQ(xf::text_width_cached(fixed, "8193"), 4 * fixed->max_bounds.width);
  EXPECT_EQ(xf::text_width_cache().size(), 1u) << "the 8194th text found more than 8192 held";

  reset_caches("1");
  EXPECT_EQ(xf::text_width_cached(fixed, text), w_fixed);
  EXPECT_TRUE(xf::text_width_cache().empty());
}

}  // namespace
