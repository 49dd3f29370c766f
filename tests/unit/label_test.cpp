// GtkLabel: mnemonics, word wrap, padding, and what draw() leaves on the window.
#include "widget_fixture.h"

#include <quorvel/widgets/label.h>

namespace {

// Without a font every byte is 8 pixels wide and the flat padding is 2.
struct WrapCase {
  const char* text;
  int width;
  bool word_wrap;
  bool mnemonic_prefix;
  std::vector<std::string> lines;
};

TEST(LabelWrap, MnemonicsAndWordWrapWithoutFont) {
  reset_look();
  const WrapCase cases[] = {
      {"&&Save", 400, false, true, {"&Save"}},
      {"&Save", 400, false, true, {"Save"}},
      {"Save&", 400, false, true, {"Save"}},
      {"a&&&b", 400, false, true, {"a&b"}},
      {"&&&", 400, false, true, {"&"}},
      {"&Save && &Quit", 400, false, false, {"&Save && &Quit"}},
      {"", 400, false, true, {""}},
      {"", 400, true, true, {""}},
      {"a long line that does not wrap", 40, false, true, {"a long line that does not wrap"}},
      // "aa bb" is 40 pixels: it fits a padded width of 40 and breaks at 39.
      {"aa bb cc", 44, true, true, {"aa bb", "cc"}},
      {"aa bb cc", 43, true, true, {"aa", "bb", "cc"}},
      {"a verylongword b", 44, true, true, {"a", "verylongword", "b"}},
      {"&&x &y", 44, true, true, {"&x y"}},
      // Runs of spaces: empty words add nothing to an empty line and a space after text.
      {"  aa", 400, true, true, {"aa"}},
      {"aa  bb", 400, true, true, {"aa  bb"}},
      {"aa ", 400, true, true, {"aa "}},
      {"aaaa  bb", 44, true, true, {"aaaa ", "bb"}},
      {"aaaaa ", 44, true, true, {"aaaaa", ""}},
      {"a\tb c\nd", 400, true, true, {"a\tb c\nd"}},
      // A number stays with the words on either side: "GPU / 0)?" and "5 / s." never happen.
      {"ab GPU 0)?", 60, true, true, {"ab", "GPU 0)?"}},
      {"end in 5 s.", 60, true, true, {"end", "in 5 s."}},
      {"pid 48213, ab", 60, true, true, {"pid 48213,", "ab"}},
  };
  SStyle no_font;
  for (const WrapCase& c : cases) {
    GtkLabel label(nullptr, 0, 0, nullptr, nullptr, 10, 10, c.width, 20);
    label.text = c.text;
    label.word_wrap = c.word_wrap;
    label.mnemonic_prefix = c.mnemonic_prefix;
    EXPECT_EQ(label.wrap_lines(no_font), c.lines) << '"' << c.text << "\" width " << c.width;
  }
}

TEST(LabelWrap, RoundedLookWidensThePaddingWithTheFont) {
  reset_look();
  XFontStruct tall{};
  tall.ascent = 30;
  tall.descent = 20;
  XFontStruct fifteen{};
  fifteen.ascent = 12;
  fifteen.descent = 3;
  SStyle no_font, font15, font50;
  font15.font = &fifteen;
  font50.font = &tall;

  EXPECT_EQ(qv_text_pad(font15), 2) << "design off";
  xf::design_ref().enabled = true;
  EXPECT_EQ(qv_text_pad(no_font), 14);  // lround(16 * 0.9)
  EXPECT_EQ(qv_text_pad(font15), 14);
  EXPECT_EQ(qv_text_pad(font50), 36);  // the base stops at 40
  for (const char* off : {"0", "off"}) {
    setenv("QUORVEL_ROUNDED", off, 1);
    EXPECT_EQ(qv_text_pad(font15), 2) << off;
  }
  for (const char* on : {"1", "OFF", ""}) {
    setenv("QUORVEL_ROUNDED", on, 1);
    EXPECT_EQ(qv_text_pad(font15), 14) << on;
  }
  unsetenv("QUORVEL_ROUNDED");

  // The padding narrows the width words wrap into: 68 - 2 * 14 leaves room for "aa bb".
  GtkLabel label(nullptr, 0, 0, nullptr, nullptr, 0, 0, 68, 20);
  label.word_wrap = true;
  label.set_text("aa bb cc");
  EXPECT_EQ(label.wrap_lines(no_font), (std::vector<std::string>{"aa bb", "cc"}));
  label.x2 = 67;
  EXPECT_EQ(label.wrap_lines(no_font), (std::vector<std::string>{"aa", "bb", "cc"}));
}

TEST(LabelState, ConstructionAndSetText) {
  reset_look();
  GtkLabel plain(nullptr, 3, 7, nullptr, nullptr, 10, 20, 30, 40);
  EXPECT_EQ(plain.class_name, "GtkLabel");
  EXPECT_EQ(plain.text, "Label");
  EXPECT_EQ(plain.x2, 40);
  EXPECT_EQ(plain.y2, 60);
  EXPECT_EQ(hex(plain.disabled_color), 0x8c8c8cu);
  EXPECT_EQ(hex(plain.highlight_color), 0xa0bee6u);

  qv_theme_active_ref() = qv_find_theme("nord");
  GtkLabel themed(nullptr, 0, 0, nullptr, nullptr, 0, 0, 1, 1);
  EXPECT_EQ(hex(themed.disabled_color), 0xd8dee9u);
  EXPECT_EQ(hex(themed.highlight_color), 0xa0bee6u) << "not taken from the theme";

  themed.highlight_start = 1;
  themed.highlight_end = 3;
  themed.set_text("new");
  EXPECT_EQ(themed.text, "new");
  EXPECT_EQ(themed.highlight_start, -1);
  EXPECT_EQ(themed.highlight_end, -1);
}

class LabelDraw : public WidgetScene {
 protected:
  GtkLabel make(int x, int y, int w, int h, const char* text) {
    GtkLabel label(d, screen, win, gc, &styles, x, y, w, h);
    label.set_text(text);
    return label;
  }
  int line_height() { return font()->ascent + font()->descent + 2; }
};

TEST_F(LabelDraw, PaintsOnlyGlyphsOverWhatIsThere) {
  const uint32_t under = 0x40c040;
  fill(under, 20, 20, 200, 40);
  GtkLabel label = make(20, 20, 200, 40, "Hello, world");
  label.draw();
  GtkLabel empty = make(20, 70, 200, 40, "");
  empty.draw();
  snap();
  const int ink = count_colour(20, 20, 220, 60, kInk);
  const int kept = count_colour(20, 20, 220, 60, under);
  EXPECT_GT(ink, 20);
  EXPECT_EQ(ink + kept, 200 * 40) << "the label painted something besides its glyphs";
  EXPECT_EQ(count_colour(20, 70, 220, 110, kWhite), 200 * 40) << "an empty label drew";
  // Flat look: the text starts at the padding of 2 and is centred vertically.
  EXPECT_EQ(first_column(20, 20, 220, 60, kInk), 22);
}

TEST_F(LabelDraw, OverflowingBlockIsCentredAndStopsAtTheBottom) {
  // Three lines of 15 pixels in 30: the block starts 7 pixels above the label and the third line
  // would end below it, so only two are drawn.
  const int cw = char_width();
  GtkLabel label = make(40, 100, 3 * cw + 4, 2 * line_height(), "aaa bbb ccc");
  label.word_wrap = true;
  ASSERT_EQ(label.wrap_lines(styles.resolve("")).size(), 3u);
  label.draw();
  snap();
  const int top = 100 + (2 * line_height() - 3 * line_height()) / 2;
  EXPECT_EQ(top, 100 - line_height() / 2);
  EXPECT_GT(count_colour(40, top, 100, 100, kInk), 0) << "first line starts above y1";
  EXPECT_GT(count_colour(40, 100, 100, label.y2, kInk), 0);
  EXPECT_EQ(count_colour(0, label.y2 + 1, 500, 300, kInk), 0) << "a line past y2 was drawn";
}

TEST_F(LabelDraw, AlignmentPlacesEachLine) {
  const int cw = char_width();
  GtkLabel right = make(20, 20, 200, 20, "abc");
  right.halign = 1.0;
  right.draw();
  GtkLabel centre = make(20, 50, 200, 20, "abc");
  centre.halign = 0.5;
  centre.draw();
  GtkLabel wide = make(20, 80, 2 * cw, 20, "abcdef");  // wider than the label: starts at pad
  wide.halign = 1.0;
  wide.draw();
  snap();
  const int right_end = last_column(20, 20, 240, 40, kInk);
  EXPECT_LE(right_end, 220 - 2);
  EXPECT_GT(right_end, 220 - 2 - cw);
  const int centre_start = first_column(20, 50, 240, 70, kInk);
  EXPECT_GE(centre_start, 20 + 2 + (196 - 3 * cw) / 2);
  EXPECT_LT(centre_start, 20 + 2 + (196 - 3 * cw) / 2 + cw);
  EXPECT_LT(first_column(0, 80, 500, 100, kInk), 20 + 2 + cw);
  EXPECT_GT(last_column(0, 80, 500, 100, kInk), 20 + 2 * cw) << "long line is not clipped";
}

TEST_F(LabelDraw, DisabledTextTakesItsColourAndKeepsTheFont) {
  GtkLabel label = make(20, 20, 200, 30, "Disabled");
  label.enabled = false;
  label.disabled_color = Srgb{0x12, 0x9a, 0x34};
  label.draw();
  GtkLabel same = make(20, 60, 200, 30, "Disabled");
  same.draw();
  snap();
  EXPECT_EQ(count_colour(20, 20, 220, 50, kInk), 0);
  EXPECT_EQ(count_colour(20, 20, 220, 50, 0x129a34), count_colour(20, 60, 220, 90, kInk));
  EXPECT_GT(count_colour(20, 20, 220, 50, 0x129a34), 0);
}

TEST_F(LabelDraw, HighlightBandCoversTheRangeOfTheStoredText) {
  const int cw = char_width();
  const uint32_t band = 0xa0bee6;
  GtkLabel label = make(20, 20, 200, 30, "abcdef");
  label.show_highlight = true;
  label.highlight_start = 1;
  label.highlight_end = 3;
  label.draw();
  GtkLabel past_end = make(20, 60, 200, 30, "abc");
  past_end.show_highlight = true;
  past_end.highlight_start = 3;
  past_end.highlight_end = 9;
  past_end.draw();
  GtkLabel clipped = make(20, 100, 200, 30, "abc");
  clipped.show_highlight = true;
  clipped.highlight_start = 2;
  clipped.highlight_end = 9;
  clipped.draw();
  GtkLabel wrapped = make(20, 140, 2 * cw + 4, 60, "ab cd");
  wrapped.word_wrap = true;
  wrapped.show_highlight = true;
  wrapped.highlight_start = 0;
  wrapped.highlight_end = 2;
  wrapped.draw();
  snap();
  EXPECT_EQ(first_column(20, 20, 220, 50, band), 22 + cw);
  EXPECT_EQ(last_column(20, 20, 220, 50, band), 22 + 3 * cw - 1);
  EXPECT_EQ(count_colour(20, 60, 220, 90, band), 0) << "a range past the end draws no band";
  EXPECT_EQ(last_column(20, 100, 220, 130, band), 22 + 3 * cw - 1) << "clipped to the text";
  EXPECT_EQ(count_colour(0, 140, 500, 200, band), 0) << "two lines draw no band";
}

TEST_F(LabelDraw, StyleWithoutFontDrawsTheBandButNoText) {
  SStyle_Manager no_styles{{}, d, win, screen, gc, 0};
  GtkLabel label(d, screen, win, gc, &no_styles, 20, 20, 200, 30);
  label.set_text("abcdef");
  label.show_highlight = true;
  label.highlight_start = 2;
  label.highlight_end = 4;
  label.draw();
  snap();
  // 8 pixels a byte, padding 2, a line height of 14 centred in 30: the band is rows 29 to 40.
  const uint32_t band = 0xa0bee6;
  EXPECT_EQ(first_column(20, 20, 220, 50, band), 20 + 2 + 16);
  EXPECT_EQ(last_column(20, 20, 220, 50, band), 20 + 2 + 32 - 1);
  EXPECT_EQ(count_colour(20, 20, 220, 50, band), 16 * 12);
  EXPECT_EQ(pixel(30, 28), kWhite);
  EXPECT_EQ(pixel(40, 29), band);
  EXPECT_EQ(count_colour(20, 20, 220, 50, band) + count_colour(20, 20, 220, 50, kWhite), 200 * 30);
}

}  // namespace
