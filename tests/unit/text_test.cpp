// UTF-8 text: decoding with a replacement mark, and drawing through Unicode fonts on the X
// server so that names such as "naïve-ü" and "日本語" show as themselves, as wide as measured.
#include "widget_fixture.h"

#include <quorvel/draw.h>
#include <quorvel/text.h>
#include <quorvel/widgets/label.h>

namespace {

TEST(Utf8, DecodesWellFormedTextAndMarksEachBadByte) {
  const uint32_t R = xf::kReplacementChar;
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<uint32_t> code_points;
  } cases[] = {
      {"ASCII", "ab", {'a', 'b'}},
      {"two bytes", "na\xc3\xafve", {'n', 'a', 0xEF, 'v', 'e'}},
      {"three bytes", "\xe6\x97\xa5\xe6\x9c\xac", {0x65E5, 0x672C}},
      {"four bytes", "\xf0\x9f\x98\x80", {0x1F600}},
      {"stray continuation", "a\x80z", {'a', R, 'z'}},
      {"byte never used", "\xff", {R}},
      {"overlong", "\xc0\xaf", {R, R}},
      {"overlong three", "\xe0\x80\xaf", {R, R, R}},
      {"surrogate", "\xed\xa0\x80", {R, R, R}},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", {R, R, R, R}},
      {"cut short at the end", "ok\xe6\x97", {'o', 'k', R, R}},
      {"cut short by ASCII", "\346a", {R, 'a'}},  // octal: "\xe6a" would be one escape
  };
  for (const Case& c : cases) EXPECT_EQ(xf::decode_utf8(c.bytes), c.code_points) << c.what;
}

TEST(Utf8, PopBackTakesAWholeCharacter) {
  std::string s = "a\xc3\xaf\xe6\x97\xa5";
  xf::utf8_pop_back(s);
  EXPECT_EQ(s, "a\xc3\xaf");
  xf::utf8_pop_back(s);
  EXPECT_EQ(s, "a");
  xf::utf8_pop_back(s);
  xf::utf8_pop_back(s);
  EXPECT_EQ(s, "");
}

class TextDraw : public WidgetScene {
 protected:
  static constexpr uint32_t kText = 0x000080;
  // Draws text at (x, 40) and returns the ink's first and last column (-1 without ink).
  std::pair<int, int> ink_of(const std::string& text, int x) {
    fill(kWhite, 0, 0, win_w, win_h);
    xf::draw_text(d, win, gc, font(), xf::alloc_color_cached(d, screen, 0, 0, 0x80), x, 40, text);
    snap();
    return {first_column(0, 20, win_w, 50, kText), last_column(0, 20, win_w, 50, kText)};
  }
};

// The style font is an ISO 8859-1 font; each character of these names takes one cell of it, or a
// double-width cell from a CJK font, never one cell per byte.
TEST_F(TextDraw, NamesAreMeasuredAsCharactersAndDrawnWithinTheirWidth) {
  const int cw = char_width();
  struct Case {
    const char* name;
    std::string text;
    int min_cells, max_cells;  // the width in cells of the style font
  } cases[] = {
      {"Latin-1 letters", "na\xc3\xafve-\xc3\xbc", 7, 7},
      {"CJK", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 4, 6},
      {"invalid bytes", "a\377\376b", 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int width = xf::text_width_cached(font(), c.text);
    EXPECT_GE(width, c.min_cells * cw);
    EXPECT_LE(width, c.max_cells * cw);
    EXPECT_EQ(width, xf::text_width(font(), c.text)) << "cached and uncached agree";
    const auto ink = ink_of(c.text, 20);
    ASSERT_GE(ink.first, 20) << "glyphs are drawn";
    EXPECT_LT(ink.second, 20 + width) << "nothing beyond the measured width";
    EXPECT_GE(ink.second, 20 + width - cw) << "the last glyph ends near it";
  }
}

// Every character gets a glyph of its own: each CJK cell and each replacement mark has ink.
TEST_F(TextDraw, EveryCharacterHasInkInItsOwnCell) {
  struct Case {
    const char* name;
    std::vector<std::string> characters;
  } cases[] = {
      {"CJK", {"\xe6\x97\xa5", "\xe6\x9c\xac", "\xe8\xaa\x9e"}},
      {"Latin-1", {"n", "a", "\xc3\xaf", "v", "e", "-", "\xc3\xbc"}},
      {"replacement marks", {"a", "\xff", "\x80", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const std::string& ch : c.characters) text += ch;
    fill(kWhite, 0, 0, win_w, win_h);
    xf::draw_text(d, win, gc, font(), xf::alloc_color_cached(d, screen, 0, 0, 0x80), 20, 40, text);
    snap();
    int x = 20;
    for (const std::string& ch : c.characters) {
      const int w = xf::text_width(font(), ch);
      EXPECT_GT(count_colour(x, 20, x + w, 50, kText), 0) << "character at x " << x;
      x += w;
    }
    EXPECT_EQ(x, 20 + xf::text_width(font(), text)) << "the parts add up to the whole";
  }
}

// The accented letters are the font's own glyphs, not two Latin-1 glyphs of the UTF-8 bytes.
TEST_F(TextDraw, AccentedLettersAreNotMojibake) {
  const auto utf8 = ink_of("\xc3\xaf", 20);
  std::vector<uint32_t> as_utf8;
  for (int x = 20; x < 20 + char_width(); ++x)
    for (int y = 20; y < 50; ++y) as_utf8.push_back(pixel(x, y));
  // The same letter from the ISO 8859-1 font's own 0xEF glyph.
  fill(kWhite, 0, 0, win_w, win_h);
  XSetForeground(d, gc, xf::alloc_color_cached(d, screen, 0, 0, 0x80));
  XSetFont(d, gc, font()->fid);
  XDrawString(d, win, gc, 20, 40, "\xef", 1);
  snap();
  std::vector<uint32_t> latin1;
  for (int x = 20; x < 20 + char_width(); ++x)
    for (int y = 20; y < 50; ++y) latin1.push_back(pixel(x, y));
  EXPECT_EQ(as_utf8, latin1);
  EXPECT_EQ(utf8.second, last_column(0, 20, win_w, 50, kText));
}

TEST_F(TextDraw, WidgetsShowUtf8NamesAndShortenThemByCharacters) {
  const std::string name = "na\xc3\xafve-\xc3\xbc";
  GtkLabel label(d, screen, win, gc, &styles, 20, 60, 300, 26);
  label.set_text(name);
  label.draw();
  snap();
  const int cw = char_width();
  EXPECT_GT(count_colour(22, 60, 22 + 7 * cw, 86, kInk), 0);
  EXPECT_EQ(count_colour(22 + 7 * cw, 60, 320, 86, kInk), 0) << "seven cells, not nine";

  const SStyle style = styles.resolve("");
  const std::string cjk = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
  const int two = xf::text_width(font(), "\xe6\x97\xa5\xe6\x9c\xac");
  for (int max = 0; max <= xf::text_width(font(), cjk) + 1; ++max) {
    const std::string fitted = xf::fit_text(style, cjk, max);
    EXPECT_LE(xf::text_width(font(), fitted), max) << max;
    for (uint32_t cp : xf::decode_utf8(fitted)) EXPECT_NE(cp, xf::kReplacementChar) << max;
  }
  EXPECT_EQ(xf::fit_text(style, cjk + cjk, two + xf::text_width(font(), "...")),
            "\xe6\x97\xa5\xe6\x9c\xac...");
}

}  // namespace
