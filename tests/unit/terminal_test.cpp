// The terminal interface's pure parts: what text may reach the terminal and how it is fitted,
// where the rows and columns go at each size, and the theme's colours at each depth.
#include <gtest/gtest.h>

#include <clocale>

#include "terminal/palette.h"
#include "terminal/screen_layout.h"
#include "terminal/terminal_text.h"

namespace {

class TerminalText : public testing::Test {
 protected:
  // Widths of characters come from the C library's UTF-8 tables, which every system has.
  void SetUp() override { ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr); }
  void TearDown() override { std::setlocale(LC_CTYPE, "C"); }
};

TEST_F(TerminalText, OnlyCharactersTheTerminalShowsAsTextPass) {
  const struct {
    const char* in;
    const char* utf8;
    const char* ascii;
  } cases[] = {
      {"train.py", "train.py", "train.py"},
      {"evil\x1b]0;pwned\x07x", "evil?]0;pwned?x", "evil?]0;pwned?x"},
      {"a\x7f"
       "b\tc\n",
       "a?b?c?", "a?b?c?"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf?"},  // é: one '?' for the character
      {"\xc2\x9b"
       "31m",
       "?31m", "?31m"},  // C1 CSI written as UTF-8
      {"\x9b"
       "31m",
       "?31m", "?31m"},                       // and as a single byte
      {"\xff\xfe", "??", "??"},               // not UTF-8
      {"\xe6\xbc\xa2", "\xe6\xbc\xa2", "?"},  // a double-width character
      {"e\xcc\x81", "e?", "e?"},              // a combining mark has no cell
      {"\xed\xa0\x80", "???", "???"},         // a surrogate is no character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(terminal_safe(c.in, TerminalCharset::utf8), c.utf8);
    EXPECT_EQ(terminal_safe(c.in, TerminalCharset::ascii), c.ascii);
  }
}

// One cut mark everywhere: "…" in UTF-8, ".." in ASCII; at the end, or in the middle for names
// whose end tells them apart.
TEST_F(TerminalText, FittingPadsAndCutsWithOneMarkAtTheEndOrInTheMiddle) {
  const auto utf8 = TerminalCharset::utf8, ascii = TerminalCharset::ascii;
  const std::string pod = "trainer-7d9f8b6c4-x2v9k/trainer";  // 31 columns
  const struct {
    const char* text;
    int width;
    TerminalCharset charset;
    bool middle;
    std::string fitted;
  } cases[] = {
      {"PID", 7, utf8, false, "PID    "},
      {"python train.py", 10, utf8, false, "python tr\u2026"},
      {"python train.py", 10, ascii, false, "python t.."},
      {"abcdef", 2, utf8, false, "ab"},  // too narrow for the mark
      {"abcdef", 3, ascii, false, "abc"},
      {"", 0, utf8, false, ""},
      {pod.c_str(), 25, utf8, true, "trainer-7d9f\u20262v9k/trainer"},
      {pod.c_str(), 25, ascii, true, "trainer-7d9..2v9k/trainer"},
      {pod.c_str(), 24, utf8, true, "trainer-7d9\u20262v9k/trainer"},
      {pod.c_str(), 31, utf8, true, pod},
      {pod.c_str(), 40, utf8, true, pod + std::string(9, ' ')},
      {"abcdef", 2, utf8, true, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.text << " in " << c.width << (c.charset == utf8 ? " utf8" : " ascii"));
    const std::string fitted =
        c.middle ? fit_middle(c.text, c.width, c.charset) : fit_text(c.text, c.width, c.charset);
    EXPECT_EQ(fitted, c.fitted);
    EXPECT_EQ(text_columns(fitted, c.charset), c.width);
  }
  EXPECT_EQ(fit_text("PID", 7, utf8, true), "    PID");
  // Each of these takes two columns: a cut never splits one.
  const std::string wide = "\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2";
  EXPECT_EQ(text_columns(wide, utf8), 6);
  EXPECT_EQ(fit_text(wide, 5, utf8), "\xe6\xbc\xa2\xe5\xad\x97\u2026");
  EXPECT_EQ(fit_text(wide, 4, utf8), "\xe6\xbc\xa2 \u2026");
  EXPECT_EQ(fit_middle(wide, 5, utf8), "\xe6\xbc\xa2\u2026\xe6\xbc\xa2");
  EXPECT_EQ(fit_text(wide, 6, utf8), wide);
  EXPECT_EQ(text_columns("\xe2\x96\xbc", utf8), 1);
}

TEST(WrapWords, BreaksAtBlanksAndInsideOnlyAWordLongerThanALine) {
  const std::string hint =
      "vramtally: no display (DISPLAY is not set), so the terminal interface (--tui); --once "
      "prints one table";
  EXPECT_EQ(wrap_words(hint, 80),
            "vramtally: no display (DISPLAY is not set), so the terminal interface (--tui);\n"
            "--once prints one table\n");
  EXPECT_EQ(wrap_words(hint, 200), hint + "\n");
  EXPECT_EQ(wrap_words("a  b", 80), "a b\n");
  EXPECT_EQ(wrap_words("abcdefgh ij", 3), "abc\ndef\ngh\nij\n");
  EXPECT_EQ(wrap_words("", 10), "\n");
}

std::array<int, kColumnCount> natural_widths() {
  std::array<int, kColumnCount> w{};
  w[kColPid] = 7;
  w[kColUser] = 8;
  w[kColGpu] = 4;
  w[kColType] = 5;
  w[kColMem] = 10;
  return w;
}

std::string shown_columns(const ScreenLayout& l) {
  std::string names;
  for (int c = 0; c < kColumnCount; ++c)
    if (l.column_widths[size_t(c)] > 0)
      names += std::string(names.empty() ? "" : ",") + kColumnCaptions[c];
  return names;
}

TEST(ScreenLayout, NarrowScreensDropColumnsInTheWindowsOrder) {
  const struct {
    int cols;
    const char* columns;
  } cases[] = {
      {132, "PID,USER,GPU,TYPE,GPU MEM,COMMAND"},
      {60, "PID,USER,GPU,TYPE,GPU MEM,COMMAND"},
      {59, "PID,USER,TYPE,GPU MEM,COMMAND"},
      {54, "PID,USER,TYPE,GPU MEM,COMMAND"},
      {53, "PID,USER,GPU MEM,COMMAND"},
      {47, "PID,USER,GPU MEM,COMMAND"},
      {46, "PID,GPU MEM,COMMAND"},
      {40, "PID,GPU MEM,COMMAND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cols);
    const ScreenLayout l = compute_screen_layout(c.cols, 24, 0, natural_widths());
    EXPECT_EQ(shown_columns(l), c.columns);
    // COMMAND takes the rest: the columns and their gaps fill the width exactly.
    EXPECT_EQ(l.column_x[kColCommand] + l.column_widths[kColCommand], c.cols);
    EXPECT_GE(l.column_widths[kColCommand], kCommandMinWidth);
  }
}

TEST(ScreenLayout, SystemMemoryShowsWhileItHasFiguresAndGoesFirst) {
  std::array<int, kColumnCount> natural = natural_widths();
  natural[kColSysMem] = 9;
  EXPECT_EQ(shown_columns(compute_screen_layout(71, 24, 0, natural)),
            "PID,USER,GPU,TYPE,GPU MEM,SYS MEM,COMMAND");
  EXPECT_EQ(shown_columns(compute_screen_layout(70, 24, 0, natural)),
            "PID,USER,GPU,TYPE,GPU MEM,COMMAND");
}

TEST(ScreenLayout, ShortScreensDropTheTitleAndShareRowsWithTheDevices) {
  const struct {
    int rows, devices;
    bool title;
    int device_lines, table_rows;
  } cases[] = {
      {43, 2, true, 2, 35}, {24, 8, true, 6, 12}, {24, 0, true, 0, 18},
      {12, 4, true, 2, 4},  {11, 4, false, 2, 4}, {10, 8, false, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.devices << " devices");
    const ScreenLayout l = compute_screen_layout(80, c.rows, c.devices, natural_widths());
    EXPECT_FALSE(l.too_small);
    EXPECT_EQ(l.title_row >= 0, c.title);
    EXPECT_EQ(l.device_lines, c.device_lines);
    EXPECT_EQ(l.table_rows, c.table_rows);
    EXPECT_EQ(l.header_row, l.devices_row + l.device_lines);
    EXPECT_EQ(l.table_row + l.table_rows, l.command_row);
    EXPECT_EQ(l.summary_row, c.rows - 2);
    EXPECT_EQ(l.keys_row, c.rows - 1);
  }
  EXPECT_TRUE(compute_screen_layout(39, 24, 0, natural_widths()).too_small);
  EXPECT_TRUE(compute_screen_layout(80, 9, 0, natural_widths()).too_small);
}

TEST(TerminalColours, DepthAndTheNearestColourOfEach) {
  EXPECT_EQ(colour_depth(256, false, nullptr), ColourDepth::xterm256);
  EXPECT_EQ(colour_depth(256, false, ""), ColourDepth::xterm256);  // NO_COLOR set but empty
  EXPECT_EQ(colour_depth(256, true, "1"), ColourDepth::none);
  EXPECT_EQ(colour_depth(8, false, nullptr), ColourDepth::basic8);
  EXPECT_EQ(colour_depth(0, false, nullptr), ColourDepth::none);
  EXPECT_EQ(colour_depth(256, true, nullptr), ColourDepth::direct);
  EXPECT_EQ(colour_depth(0x1000000, false, nullptr), ColourDepth::direct);

  const struct {
    Rgb8 colour;
    int basic, x256, direct;
  } cases[] = {
      {{0, 0, 0}, 0, 16, 0x000000},           {{255, 255, 255}, 7, 231, 0xffffff},
      {{128, 128, 128}, 7, 244, 0x808080},    {{0x0d, 0x11, 0x17}, 0, 233, 0x0d1117},
      {{0xf8, 0x51, 0x49}, 1, 203, 0xf85149}, {{0x2f, 0x81, 0xf7}, 6, 33, 0x2f81f7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.colour.r) << "," << int(c.colour.g) << "," << int(c.colour.b));
    EXPECT_EQ(terminal_colour(c.colour, ColourDepth::basic8), c.basic);
    EXPECT_EQ(terminal_colour(c.colour, ColourDepth::xterm256), c.x256);
    EXPECT_EQ(terminal_colour(c.colour, ColourDepth::direct), c.direct);
  }
}

TEST(TerminalColours, PartsThatMustStandOutDoWhenColoursRunShort) {
  const QvTheme* dark = qv_find_theme("github-dark");
  ASSERT_NE(dark, nullptr);
  // 256 colours tell the header's surface from the background.
  const Palette rich = palette_for(dark, ColourDepth::xterm256);
  EXPECT_NE(rich[kPaintHeader].bg, rich[kPaintNormal].bg);
  EXPECT_FALSE(rich[kPaintHeader].reverse);
  // With 8 both are black: the header goes to reverse video.
  const Palette poor = palette_for(dark, ColourDepth::basic8);
  EXPECT_EQ(poor[kPaintNormal].bg, 0);
  EXPECT_TRUE(poor[kPaintHeader].reverse);
  // Without colour only attributes tell the parts apart.
  const Palette none = palette_for(dark, ColourDepth::none);
  for (const Paint& p : none) {
    EXPECT_EQ(p.fg, -1);
    EXPECT_EQ(p.bg, -1);
  }
  EXPECT_TRUE(none[kPaintSelected].reverse);
  EXPECT_TRUE(none[kPaintTitle].reverse);
  // solarized-light's selection is its surface: the accent mixed in shows the selected row.
  const Palette light = palette_for(qv_find_theme("solarized-light"), ColourDepth::direct);
  EXPECT_NE(light[kPaintSelected].bg, terminal_colour({0xee, 0xe8, 0xd5}, ColourDepth::direct));
}

}  // namespace
