// The style manager: registration with font fallbacks, the failure line, and resolution.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <quorvel/style.h>

#include "x_canvas.h"

namespace {

SStyle_Manager manager_on(Display* d) {
  return SStyle_Manager{{}, d, 0, QVXDefaultScreen(d), nullptr, 0};
}

void add(SStyle_Manager& m, const std::string& name, const std::string& font = "fixed") {
  m.add_style_ex(name, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, 6, 1, font);
}

TEST(StyleManager, RegistersPixelsRgbAndFont) {
  REQUIRE_DISPLAY();
  Display* d = test_display();
  SStyle_Manager m = manager_on(d);
  m.add_style_ex("default", {13, 17, 23}, {22, 27, 34}, {48, 54, 61}, {230, 237, 243}, 6, 2,
                 "-misc-fixed-medium-r-normal--13-*");
  ASSERT_EQ(m.styles.size(), 1u);
  const SStyle& s = m.styles[0];
  EXPECT_EQ(s.bg, 0x0D1117u);
  EXPECT_EQ(s.bg_alt, 0x161B22u);
  EXPECT_EQ(s.border, 0x30363Du);
  EXPECT_EQ(s.fg, 0xE6EDF3u);
  EXPECT_EQ(s.fg_rgb.r, 230);
  EXPECT_EQ(s.border_rgb.b, 61);
  EXPECT_TRUE(s.has_rgb);
  EXPECT_EQ(s.radius, 6);
  EXPECT_EQ(s.border_width, 2);
  EXPECT_EQ(s.name, "default");
  ASSERT_NE(s.font, nullptr);
  EXPECT_EQ(s.font->ascent + s.font->descent, 13);
}

TEST(StyleManager, MissingOrEmptyFontFallsBackToFixed) {
  REQUIRE_DISPLAY();
  Display* d = test_display();
  XFontStruct* fixed = xf::load_font_cached(d, "fixed");
  ASSERT_NE(fixed, nullptr);
  SStyle_Manager m = manager_on(d);
  add(m, "empty", "");
  add(m, "missing", "-no-such-font-*");
  ASSERT_EQ(m.styles.size(), 2u);
  EXPECT_EQ(m.styles[0].font, fixed);
  EXPECT_EQ(m.styles[1].font, fixed);
}

// On a server whose font path holds no fonts at all, nothing loads: one line, and no style.
TEST(StyleManager, NoFontAtAllPrintsTheFailureLineAndAddsNothing) {
  PrivateXvfb server(320, 240);
  ASSERT_TRUE(server.ok());
  Display* d = XOpenDisplay(server.name().c_str());
  ASSERT_NE(d, nullptr);
  char dir[] = "/tmp/vramtally-nofonts-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fonts_dir = std::string(dir) + "/fonts.dir";
  FILE* f = std::fopen(fonts_dir.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("0\n", f);
  std::fclose(f);
  char* path[] = {dir};
  XSetFontPath(d, path, 1);
  XSync(d, False);

  SStyle_Manager m = manager_on(d);
  struct Case {
    const char* font;
    const char* line;
  } cases[] = {
      {"-misc-nothing-*", "Failed to load any font (tried: -misc-nothing-*, fixed, helvetica)\n"},
      {"", "Failed to load any font (tried: fixed, helvetica)\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    add(m, "ghost", c.font);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_TRUE(m.styles.empty());
  }
  EXPECT_EQ(m.resolve("ghost").font, nullptr) << "the blank style";

  XCloseDisplay(d);
  std::remove(fonts_dir.c_str());
  rmdir(dir);
}

TEST(StyleManager, ResolveFallsBackToTheDefaultOrTheBlankStyle) {
  REQUIRE_DISPLAY();
  SStyle_Manager m = manager_on(test_display());
  const SStyle blank = m.resolve("");
  EXPECT_EQ(blank.radius, 0);
  EXPECT_EQ(blank.border_width, 1);
  EXPECT_EQ(blank.font, nullptr);
  EXPECT_FALSE(blank.has_rgb);
  EXPECT_EQ(blank.bg, 0u);
  EXPECT_TRUE(blank.name.empty());

  add(m, "default");
  add(m, "dark");
  add(m, "dark");  // appended, but never found by name
  m.styles[2].radius = 99;
  EXPECT_EQ(m.resolve("dark").radius, 6);
  EXPECT_EQ(m.resolve("").name, "default");

  m.set_default("dark");
  EXPECT_EQ(m.default_index, 1);
  m.set_default("nope");
  EXPECT_EQ(m.default_index, 1);
  EXPECT_EQ(m.resolve("Dark").name, "dark") << "names match byte for byte";
  EXPECT_EQ(m.resolve("").name, "dark");

  m.default_index = 7;
  EXPECT_EQ(m.resolve("unknown").name, "default");
  EXPECT_EQ(m.default_index, 0);
  m.default_index = -1;
  EXPECT_EQ(m.resolve("").name, "default");
  EXPECT_EQ(m.default_index, 0);
}

TEST(StyleManager, ResolvedCopiesLeaveTheRegisteredStyleAlone) {
  REQUIRE_DISPLAY();
  SStyle_Manager m = manager_on(test_display());
  add(m, "default");
  SStyle copy = m.resolve("default");
  std::swap(copy.bg, copy.bg_alt);
  EXPECT_EQ(m.resolve("default").bg, 0x010203u);
}

}  // namespace
