// TListView: shortening with "..", rows for a height, and the four views drawn on the server.
#include "widget_fixture.h"

#include <quorvel/widgets/list_view.h>

namespace {

TEST(ListViewLogic, ExampleDataAndAddColumn) {
  reset_look();
  TListView v(nullptr, 0, 0, nullptr, nullptr, 0, 0, 920, 460);
  EXPECT_EQ(v.class_name, "TListView");
  EXPECT_EQ(v.text, "TListView");
  ASSERT_EQ(v.columns.size(), 3u);
  EXPECT_EQ(v.columns[0].caption, "Name");
  EXPECT_EQ(v.columns[1].width, 70);
  EXPECT_EQ(v.columns[2].width, 110);
  ASSERT_EQ(v.items.size(), 6u);
  EXPECT_EQ(v.items[0], (std::vector<std::string>{"alpha.txt", "12 KB", "Text file"}));
  EXPECT_EQ(v.items[4], (std::vector<std::string>{"epsilon", "-", "Folder"}));
  EXPECT_EQ(v.items[5], (std::vector<std::string>{"zeta.dat", "96 KB", "Data file"}));
  EXPECT_EQ(hex(v.bg_color), 0xffffffu);
  EXPECT_EQ(hex(v.grid_color), 0xd7d7d7u);
  EXPECT_EQ(hex(v.selection_color), 0xb4cdf0u);
  v.add_column("PID", 90);
  EXPECT_EQ(v.columns.back().caption, "PID");
  EXPECT_EQ(v.columns.back().width, 90);

  qv_theme_active_ref() = qv_find_theme("gruvbox-dark");
  TListView themed(nullptr, 0, 0, nullptr, nullptr, 0, 0, 10, 10);
  EXPECT_EQ(hex(themed.bg_color), 0x282828u);
  EXPECT_EQ(hex(themed.grid_color), 0x665c54u);
  EXPECT_EQ(hex(themed.disabled_text_color), 0xbdae93u);
  EXPECT_EQ(hex(themed.selection_color), 0xb4cdf0u) << "not from the theme";
}

TEST(ListViewLogic, RowsShownForAHeight) {
  struct {
    int h, header, row, rows;
  } cases[] = {{460, 20, 18, 24}, {42, 20, 18, 1}, {41, 20, 18, 0}, {10, 20, 18, 0},
               {100, 0, 24, 4},   {460, 20, 0, 0}, {460, 20, -5, 0}};
  for (auto c : cases) {
    TListView v(nullptr, 0, 0, nullptr, nullptr, 20, 70, 920, c.h);
    v.header_height = c.header;
    v.row_height = c.row;
    EXPECT_EQ(v.report_rows_shown(), c.rows) << c.h << " " << c.header << " " << c.row;
  }
}

TEST(ListViewLogic, ShortenWithTwoDots) {
  // Without a font each byte is 8 pixels; ".." is 16.
  SStyle no_font;
  struct {
    const char* in;
    int limit;
    const char* out;
  } cases[] = {
      {"1234567890", 82, "1234567890"},   // 80 fits
      {"12345678901", 82, "12345678.."},  // 88 does not; 8 bytes and ".." are 80
      {"abc", 24, "abc"},
      {"abcd", 31, "a.."},
      {"abcd", 23, ".."},
      {"abcd", 3, ".."},  // ".." alone, whatever its width
      {"", 0, ""},
  };
  for (auto c : cases) EXPECT_EQ(TListView::shorten(no_font, c.in, c.limit), c.out) << c.in;
}

class ListViewDraw : public WidgetScene {
 protected:
  static constexpr uint32_t kBack = 0xf0f0e0, kSelection = 0xb4cdf0, kGrid = 0x20c0c0;
  TListView make(int x, int y, int w, int h) {
    TListView v(d, screen, win, gc, &styles, x, y, w, h);
    v.bg_color = srgb(kBack);
    v.grid_color = srgb(kGrid);
    return v;
  }
  int ascent() { return font()->ascent; }
  int descent() { return font()->descent; }
};

TEST_F(ListViewDraw, ReportShowsHeaderRowsSelectionAndGrid) {
  TListView v = make(10, 10, 320, 150);
  v.draw();
  snap();
  // Frame and background.
  EXPECT_EQ(pixel(10, 100), kBorder);
  EXPECT_EQ(pixel(10 + 319, 100), kBorder);
  EXPECT_EQ(pixel(10 + 320, 100), kWhite) << "frame is w - 1 wide";
  EXPECT_EQ(pixel(300, 150), kBack);
  // Header faces: flat polished from (cx, y1 + 1) to (cx + width, y1 + header_height).
  EXPECT_EQ(pixel(12, 11), kBorder);
  EXPECT_EQ(pixel(13, 12), kFace);
  EXPECT_EQ(pixel(12 + 130, 20), kBorder) << "first header ends where the second starts";
  EXPECT_GT(count_colour(12, 11, 12 + 130, 30, kInk), 10) << "\"Name\"";
  EXPECT_GT(count_colour(12 + 200, 11, 12 + 310, 30, kInk), 10) << "\"Type\"";
  // Rows start at y1 + header_height + 2, 18 high; row 0 is selected.
  const int ry0 = 10 + 20 + 2;
  EXPECT_EQ(pixel(12, ry0), kSelection);
  EXPECT_EQ(pixel(10 + 320 - 3, ry0 + 17), kSelection);
  EXPECT_EQ(pixel(10 + 320 - 2, ry0 + 5), kBack);
  EXPECT_EQ(pixel(12, ry0 + 19), kBack) << "row 1 is not selected";
  for (int k = 0; k < 6; ++k) {
    const int line = ry0 + (k + 1) * 18;
    EXPECT_EQ(pixel(12, line), kGrid) << "separator below row " << k;
    EXPECT_EQ(pixel(10 + 320 - 3, line), kGrid) << "a 1-pixel line stops before its end point";
  }
  // (150 - 20 - 4) / 18 = 7 rows fit but only six exist.
  EXPECT_EQ(count_colour(12, ry0 + 7 * 18 - 1, 328, 159, kGrid), 0);
  // Cell text of every row, at x = cx + 5 on its baseline.
  for (int k = 0; k < 6; ++k) {
    const int ry = ry0 + k * 18;
    const int baseline = ry + (18 + ascent() - descent()) / 2;
    EXPECT_GT(count_colour(12, baseline - ascent(), 12 + 130, baseline, kInk), 5) << "row " << k;
  }
  EXPECT_EQ(first_column(12, ry0 + 18, 12 + 130, ry0 + 36, kInk), 12 + 5) << "'b' has a stem";
}

// 70 rows in room for a few: a thumb at least 8 pixels long (scaled) and wide, at its place
// along the track, standing 3:1 from the track, which stands apart from the rows, in light and
// dark colours alike.
TEST_F(ListViewDraw, ScrollThumbIsLargeEnoughAndStandsOut) {
  struct Case {
    double scale;
    uint32_t back, grid;
    int top;
  } cases[] = {{1, kBack, kGrid, 0},        {1, kBack, kGrid, 66},
               {2, kBack, kGrid, 30},       {1, 0x22272e, 0x444c56, 0},
               {1, 0xfdf6e3, 0xeee8d5, 33}, {2, 0x282a36, 0x44475a, 66}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scale << " " << std::hex << c.back << " " << c.top);
    xf::scale_ref() = c.scale;
    TListView v = make(10, 10, 320, 150);
    v.bg_color = srgb(c.back);
    v.grid_color = srgb(c.grid);
    v.items.assign(70, {"a", "b", "c"});
    v.scroll_to(c.top);
    fill(kWhite, 0, 0, win_w, win_h);
    v.draw();
    snap();
    const int shown = v.report_rows_shown();
    const auto track = v.scroll_track(shown);
    const auto thumb = v.scroll_thumb(shown);
    ASSERT_TRUE(track.shown());
    EXPECT_GE(thumb.h, 8 * c.scale);
    EXPECT_GE(thumb.w, 8 * c.scale);
    EXPECT_EQ(thumb.y, track.y + (track.h - thumb.h) * v.top_index / (70 - shown));
    const int x = thumb.x + thumb.w / 2;
    const uint32_t on_thumb = pixel(x, thumb.y + thumb.h / 2);
    const uint32_t on_track = pixel(x, thumb.y > track.y ? track.y + 1 : track.y + track.h - 2);
    EXPECT_EQ(count_colour(x, thumb.y, x + 1, thumb.y + thumb.h, on_thumb), thumb.h)
        << "the whole thumb in one colour";
    EXPECT_GE(xf::contrast_ratio(srgb(on_thumb), srgb(on_track)), 3.0);
    EXPECT_NE(on_track, c.back);
  }
  xf::scale_ref() = 0;
}

TEST_F(ListViewDraw, ApplicationTableShortensLongCells) {
  TListView v = make(20, 10, 460, 280);
  v.columns.clear();
  v.add_column("PID", 90);
  v.add_column("GPU MEM", 140);
  v.add_column("COMMAND", 660);
  v.items = {{"123456789012345", "8.00 GiB", std::string(120, 'x')}, {"42", "1 MiB", "short"}};
  v.selected = -1;
  v.draw();
  snap();
  const int cw = char_width();
  const int ry = 10 + 22;
  // The PID cell keeps to 82 pixels: its shortened text ends with "..".
  const std::string shown = TListView::shorten(styles.resolve(""), v.items[0][0], 82);
  ASSERT_EQ(shown.substr(shown.size() - 2), "..");
  EXPECT_LE(int(shown.size()) * cw, 82);
  EXPECT_LE(last_column(22, ry, 22 + 90, ry + 18, kInk), 22 + 5 + 82 - 1);
  // The command cell is cut where the window ends; nothing selected.
  EXPECT_EQ(TListView::shorten(styles.resolve(""), v.items[0][2], 652).size(),
            size_t(652 / cw - 2 + 2));
  EXPECT_EQ(count_colour(0, 0, 500, 300, kSelection), 0);
  EXPECT_GT(count_colour(22 + 230, ry, 480, ry + 18, kInk), 100);
}

// Right-aligned columns end every figure at the same pixel, whatever its length; a column's own
// cut mark ends what does not fit; the selected row takes its own text colour.
TEST_F(ListViewDraw, RightAlignedFiguresEndTogether) {
  TListView v = make(20, 10, 460, 120);
  v.columns.clear();
  v.add_column("GPU MEM", 140, TAlign::kRight);
  v.add_column("COMMAND", 300);
  v.columns[1].cut_mark = "~";
  v.items = {{"68.36 GiB", std::string(80, 'x')}, {"512 MiB", "short"}, {"8 B", "y"}};
  v.selected = 1;
  const uint32_t kSelectedInk = 0xff0000;
  v.selection_text_color = srgb(kSelectedInk);
  v.draw();
  snap();
  const int cw = char_width();
  const int end = 22 + 140 - 5;  // the cell's right edge less its padding
  std::vector<int> lasts;
  for (int k = 0; k < 3; ++k) {
    const int ry = 10 + 22 + k * 18;
    const uint32_t ink = k == 1 ? kSelectedInk : kInk;
    lasts.push_back(last_column(22, ry, 22 + 140, ry + 18, ink));
    EXPECT_LE(first_column(22, ry, 22 + 140, ry + 18, ink), end - 3 * cw) << "row " << k;
  }
  EXPECT_EQ(lasts[0], lasts[1]);
  EXPECT_EQ(lasts[0], lasts[2]);
  EXPECT_LE(lasts[0], end - 1);
  EXPECT_GE(lasts[0], end - cw);
  EXPECT_EQ(count_colour(22, 10 + 22 + 18, 480, 10 + 22 + 36, kInk), 0) << "all red when selected";
  EXPECT_EQ(TListView::shorten(styles.resolve(""), v.items[0][1], 292, "~"),
            std::string(size_t(292 / cw - 1), 'x') + "~");
}

TEST_F(ListViewDraw, NarrowColumnsAndOddIndexesDrawNoCells) {
  TListView narrow = make(10, 10, 200, 80);
  narrow.columns = {{"Ab", 15}, {"Cd", 16}};
  narrow.items = {{"xxxx", "yyyy"}};
  narrow.draw();
  TListView past_end = make(10, 100, 200, 80);
  past_end.top_index = 6;
  past_end.draw();
  TListView negative = make(10, 190, 200, 80);
  negative.top_index = -1;
  negative.draw();
  snap();
  const int ry = 10 + 22;
  EXPECT_GT(count_colour(12, 11, 12 + 15, 30, kInk), 0) << "the header caption is drawn";
  EXPECT_EQ(count_colour(12, ry, 12 + 15, ry + 18, kInk), 0) << "limit 7: no cell text";
  EXPECT_GT(count_colour(12 + 15, ry, 12 + 31, ry + 18, kInk), 0) << "limit 8: shortened";
  for (int y : {100, 190}) {
    EXPECT_GT(count_colour(12, y + 1, 200, y + 20, kInk), 10) << "header at " << y;
    EXPECT_EQ(count_colour(12, y + 22, 208, y + 79, kInk), 0) << "no rows at " << y;
    EXPECT_EQ(count_colour(12, y + 22, 208, y + 79, kGrid), 0);
    EXPECT_EQ(count_colour(12, y + 22, 208, y + 79, kSelection), 0);
  }
}

TEST_F(ListViewDraw, DisabledTextKeepsFillsAndLines) {
  TListView v = make(10, 10, 320, 150);
  v.enabled = false;
  v.disabled_text_color = srgb(0x30a050);
  v.draw();
  snap();
  EXPECT_EQ(count_colour(10, 10, 331, 161, kInk), 0);
  EXPECT_GT(count_colour(10, 10, 331, 31, 0x30a050), 10) << "headers";
  EXPECT_GT(count_colour(10, 32, 331, 161, 0x30a050), 50) << "rows";
  EXPECT_EQ(pixel(12, 32), kSelection);
  EXPECT_EQ(pixel(12, 50), kGrid);
}

TEST_F(ListViewDraw, IconGridPlacesCellsByLine) {
  // 920 wide fits 11 cells a line; only the part inside the 500-pixel window is read back.
  TListView v = make(0, 0, 920, 150);
  v.view_style = 0;
  v.items.clear();
  for (int i = 0; i < 30; ++i) v.items.push_back({"item" + std::to_string(i)});
  v.items[3].clear();
  v.selected = 11;
  v.draw();
  snap();
  // Item 11 opens the second line: cell at (4, 70), selection 74 by 62, icon square inside.
  EXPECT_EQ(pixel(5, 71), kSelection);
  EXPECT_EQ(pixel(4 + 73, 70 + 61), kSelection);
  EXPECT_EQ(pixel(4 + 74, 70 + 61), kBack);
  EXPECT_EQ(pixel(4 + 20, 70 + 3), kBorder);
  EXPECT_EQ(pixel(4 + 30, 70 + 20), kFace);
  EXPECT_EQ(pixel(5, 5), kBack) << "item 0 not selected";
  // Only two lines fit in 150: 4 + 2 * 66 + 66 > 150.
  EXPECT_EQ(count_colour(1, 140, 500, 149, kBorder), 0);
  // Captions sit centred under the square; an item without cells has none.
  EXPECT_GT(count_colour(0, 44, 78, 66, kInk), 10);
  EXPECT_EQ(count_colour(3 * 78, 44, 4 * 78, 66, kInk), 0);
  EXPECT_EQ(pixel(3 * 78 + 4 + 20, 4 + 3), kBorder) << "its square is drawn";
  const int start = first_column(0, 44, 78, 66, kInk);
  const int end = last_column(0, 44, 78, 66, kInk);
  EXPECT_LE(std::abs((start - 4) - (78 - 4 - end)), 2 + char_width());
}

TEST_F(ListViewDraw, RowListsUseTheirRowHeights) {
  struct {
    int view_style, row, square, offset;
  } cases[] = {{2, 30, 22, 4}, {1, 20, 14, 3}, {4, 20, 14, 3}};
  for (auto c : cases) {
    XClearWindow(d, win);
    TListView v = make(10, 10, 300, 100);
    v.view_style = c.view_style;
    v.selected = 1;
    v.items[2].clear();
    v.draw();
    snap();
    SCOPED_TRACE("view_style " + std::to_string(c.view_style));
    const int ry1 = 12 + c.row;
    EXPECT_EQ(pixel(12, ry1), kSelection);
    EXPECT_EQ(pixel(12, ry1 - 1), kBack);
    EXPECT_EQ(pixel(12, ry1 + c.row), kBack);
    EXPECT_EQ(pixel(16, 12 + c.offset), kBorder) << "icon square of row 0";
    EXPECT_EQ(pixel(16 + c.square, 12 + c.offset + c.square), kBorder);
    EXPECT_EQ(pixel(17, 12 + c.offset + 1), kFace);
    const int text_x = 10 + c.square + 12;
    EXPECT_GT(count_colour(text_x, 12, 300, 12 + c.row, kInk), 10) << "caption of row 0";
    EXPECT_EQ(count_colour(text_x, 12 + 2 * c.row, 300, 12 + 3 * c.row, kInk), 0)
        << "row without cells";
    const int rows = (100 - 4) / c.row;
    EXPECT_EQ(count_colour(11, 12 + rows * c.row, 309, 109, kBorder), 0) << "rows past the end";
  }
}

}  // namespace
