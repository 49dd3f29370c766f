// Font names matched to Windows faces, font ids, text widths and text drawn on the baseline.
#include <cwchar>
#include <set>

#include "pixels.h"

namespace {

struct FontCase {
  const char* label;
  const char* name;
  const wchar_t* face;
  int height;
  int weight;
  bool italic;
};

void PrintTo(const FontCase& c, std::ostream* os) { *os << c.label; }

// What CreateFontW was asked for, read back from the font object.
LOGFONTW asked_for(const XFontStruct* font) {
  LOGFONTW lf = {};
  GetObjectW(xwin32::g_fonts.at(font->fid).hfont, sizeof lf, &lf);
  return lf;
}

class FontNames : public testing::TestWithParam<FontCase> {
 protected:
  void SetUp() override { display = XOpenDisplay(nullptr); }
  void TearDown() override { XCloseDisplay(display); }
  Display* display = nullptr;
};

}  // namespace

TEST_P(FontNames, MatchFaceHeightWeightAndSlant) {
  const FontCase& c = GetParam();
  XFontStruct* font = XLoadQueryFont(display, c.name);
  ASSERT_NE(font, nullptr);
  LOGFONTW lf = asked_for(font);
  EXPECT_STREQ(lf.lfFaceName, c.face);
  EXPECT_EQ(lf.lfHeight, c.height);
  EXPECT_EQ(lf.lfWeight, c.weight);
  EXPECT_EQ(lf.lfItalic != 0, c.italic);
  EXPECT_GT(font->ascent, 0);
  EXPECT_GT(font->max_bounds.width, 0);
  EXPECT_EQ(font->min_char_or_byte2, 32u);
  EXPECT_EQ(font->max_char_or_byte2, 255u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FontNames,
    testing::Values(
        FontCase{"null_name", nullptr, L"Consolas", -13, FW_NORMAL, false},
        FontCase{"framework_default", "-misc-fixed-medium-r-normal--13-*", L"Consolas", -13,
                 FW_NORMAL, false},
        FontCase{"fixed", "fixed", L"Consolas", -13, FW_NORMAL, false},
        FontCase{"helvetica", "helvetica", L"Tahoma", -13, FW_NORMAL, false},
        FontCase{"mono_short_name", "DejaVuSansMono", L"Consolas", -13, FW_NORMAL, false},
        FontCase{"bold_short_name", "sans-bold", L"Tahoma", -13, FW_BOLD, false},
        FontCase{"pixel_size", "-adobe-courier-medium-r-normal--18-*-*-*-*-*-*-*", L"Consolas", -18,
                 FW_NORMAL, false},
        FontCase{"wildcard_size", "-*-helvetica-bold-r-normal--*-*-*-*-*-*-*-*", L"Tahoma", -13,
                 FW_BOLD, false},
        FontCase{"zero_size", "-*-helvetica-medium-r-normal--0-*-*-*-*-*-*-*", L"Tahoma", -13,
                 FW_NORMAL, false},
        FontCase{"slant_o_is_upright", "-adobe-helvetica-medium-o-normal--14-*", L"Tahoma", -14,
                 FW_NORMAL, false},
        FontCase{"slant_i_is_italic", "-adobe-helvetica-medium-i-normal--14-*", L"Tahoma", -14,
                 FW_NORMAL, true},
        FontCase{"oblique_word", "Sans Oblique", L"Tahoma", -13, FW_NORMAL, true},
        FontCase{"upper_case_words", "COURIER BOLD ITALIC", L"Consolas", -13, FW_BOLD, true}),
    [](const testing::TestParamInfo<FontCase>& info) { return info.param.label; });

TEST(Fonts, IdsCountUpAndAreNeverReused) {
  const bool fresh = xwin32::g_next_font == 1;  // ctest runs each test in a process of its own
  Display* display = XOpenDisplay(nullptr);
  XFontStruct* a = XLoadQueryFont(display, "fixed");
  XFontStruct* b = XLoadQueryFont(display, "fixed");
  ASSERT_TRUE(a && b);
  if (fresh) {
    EXPECT_EQ(a->fid, Font(1));
  }
  EXPECT_EQ(b->fid, a->fid + 1);
  const Font last = b->fid;
  XCloseDisplay(display);

  display = XOpenDisplay(nullptr);
  XFontStruct* c = XLoadQueryFont(display, "fixed");
  EXPECT_EQ(c->fid, last + 1);
  XCloseDisplay(display);
}

TEST(Fonts, TextWidthMeasuresUtf8UpToItsFirstNul) {
  Display* display = XOpenDisplay(nullptr);
  XFontStruct* mono = XLoadQueryFont(display, "fixed");
  const int m = XTextWidth(mono, "M", 1);
  EXPECT_GT(m, 0);
  EXPECT_EQ(m, mono->max_bounds.width);
  EXPECT_EQ(XTextWidth(mono, "MMMM", 4), 4 * m);
  EXPECT_EQ(XTextWidth(mono, "MMMM", 2), 2 * m);  // only count bytes
  EXPECT_EQ(XTextWidth(mono, "\xc3\xa9", 2), m);  // two bytes, one character
  EXPECT_EQ(XTextWidth(mono, "M\0MM", 4), m);     // an embedded NUL ends the text
  EXPECT_EQ(XTextWidth(mono, "M", 0), 0);
  EXPECT_EQ(XTextWidth(mono, "M", -3), 0);
  EXPECT_EQ(XTextWidth(mono, nullptr, 3), 0);
  EXPECT_EQ(XTextWidth(nullptr, "M", 1), 0);

  XFontStruct* sans = XLoadQueryFont(display, "helvetica");
  EXPECT_LT(XTextWidth(sans, "iiii", 4), XTextWidth(sans, "MMMM", 4));
  EXPECT_GE(sans->max_bounds.width, sans->min_bounds.width);
  XCloseDisplay(display);
}

TEST(Fonts, FreedFontIsEstimatedFromItsWidestCharacter) {
  Display* display = XOpenDisplay(nullptr);
  XFontStruct* font = XLoadQueryFont(display, "helvetica");
  // XFreeFont deletes the record, so the measuring below uses a copy of it.
  const XFontStruct copy = *font;
  EXPECT_EQ(XFreeFont(display, font), 1);
  EXPECT_EQ(xwin32::g_fonts.count(copy.fid), 0u);
  XFontStruct stale = copy;
  EXPECT_EQ(XTextWidth(&stale, "abc", 3), 3 * copy.max_bounds.width);
  EXPECT_EQ(XFreeFont(display, &stale), 1);  // unknown fid: nothing to free
  EXPECT_EQ(XFreeFont(display, nullptr), 0);
  XCloseDisplay(display);
}

class Text : public PixmapTest {
 protected:
  void SetUp() override {
    PixmapTest::SetUp();
    font = XLoadQueryFont(display, "-misc-fixed-medium-r-normal--13-*");
    ASSERT_NE(font, nullptr);
    gc = XCreateGC(display, pixmap, 0, nullptr);
    XSetFont(display, gc, font->fid);
  }

  // The rows of the pixmap that carry any pixel other than the ground.
  std::vector<int> inked_rows(uint32_t ground = kWhite) {
    std::vector<int> rows;
    std::vector<uint32_t> pixels = read_pixels(display, pixmap, 0, 0, kSize, kSize);
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x)
        if (pixels[size_t(y * kSize + x)] != ground) {
          rows.push_back(y);
          break;
        }
    return rows;
  }

  XFontStruct* font = nullptr;
  GC gc = nullptr;
};

TEST_F(Text, BaselineAtTheAscentPutsTheCellsAtRowZero) {
  EXPECT_EQ(XDrawString(display, pixmap, gc, 0, font->ascent, "Mg", 2), 1);
  std::vector<uint32_t> ours = read_pixels(display, pixmap, 0, 0, kSize, kSize);

  // The same text drawn by GDI with its cell's top at row 0.
  clear(kWhite);
  DrawableImpl& d = *find_drawable(pixmap);
  HGDIOBJ old = SelectObject(d.hdc, xwin32::g_fonts.at(font->fid).hfont);
  SetTextAlign(d.hdc, TA_TOP | TA_LEFT);
  SetTextColor(d.hdc, RGB(0, 0, 0));
  SetBkMode(d.hdc, TRANSPARENT);
  TextOutW(d.hdc, 0, 0, L"Mg", 2);
  SelectObject(d.hdc, old);
  EXPECT_EQ(read_pixels(display, pixmap, 0, 0, kSize, kSize), ours);

  std::vector<int> rows = inked_rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_GE(rows.front(), 0);
  EXPECT_LT(rows.back(), font->ascent + font->descent);
  EXPECT_GE(rows.back(), font->ascent);  // the descender of g hangs below the baseline
}

TEST_F(Text, ImageStringLeavesTheGroundBetweenGlyphs) {
  clear(0x00ff00);
  XSetBackground(display, gc, 0xff0000);
  XSetForeground(display, gc, 0x0000ff);
  EXPECT_EQ(XDrawImageString(display, pixmap, gc, 2, font->ascent, "| |", 3), 1);
  EXPECT_EQ(count(0xff0000), 0);  // no background box
  EXPECT_GT(count(0x0000ff) + count(0x00ff00), kSize * kSize / 2);
  EXPECT_EQ(at(kSize - 1, 0), 0x00ff00u);
  EXPECT_NE(inked_rows(0x00ff00).size(), 0u);
}

TEST_F(Text, FreedFontFallsBackToTheDefaultFont) {
  const Font fid = font->fid;
  XFreeFont(display, font);
  EXPECT_EQ(XDrawString(display, pixmap, gc, 0, 20, "MM", 2), 1);
  EXPECT_GT(count(kBlack), 0);
  EXPECT_EQ(gc->font, fid);  // the GC keeps the id
  EXPECT_EQ(XDrawString(display, pixmap, gc, 0, 20, nullptr, 2), 0);
  EXPECT_EQ(XDrawString(display, 9999, gc, 0, 20, "M", 1), 0);
}

// The Xft subset: a pattern's family, size and weight reach GDI; the text is measured as drawn,
// anti-aliased (grey edges between ink and ground), at its baseline and inside the draw's clip.
TEST_F(Text, FacesFromPatternsAreDrawnAntiAliased) {
  XftFont* face = XftFontOpenName(display, 0, "DejaVu Sans:monospace:pixelsize=26:weight=bold");
  ASSERT_NE(face, nullptr);
  EXPECT_GE(face->ascent + face->descent, 26);
  EXPECT_LE(face->ascent + face->descent, 34);
  XGlyphInfo extents{};
  XftTextExtentsUtf8(display, face, reinterpret_cast<const FcChar8*>("Mg"), 2, &extents);
  EXPECT_GT(extents.xOff, 20);

  XftDraw* draw = XftDrawCreate(display, pixmap, nullptr, 0);
  ASSERT_NE(draw, nullptr);
  XftColor black{};
  XftDrawStringUtf8(draw, &black, face, 0, face->ascent, reinterpret_cast<const FcChar8*>("Mg"), 2);
  std::set<uint32_t> shades;
  for (uint32_t p : read_pixels(display, pixmap, 0, 0, kSize, kSize))
    if (p != kWhite) shades.insert(p);
  EXPECT_GT(shades.size(), 3u) << "anti-aliased edges";
  std::vector<int> rows = inked_rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.back(), face->ascent + face->descent);

  clear(kWhite);
  const XRectangle none[1] = {};
  XftDrawSetClipRectangles(draw, 0, 0, none, 0);
  XftDrawStringUtf8(draw, &black, face, 0, face->ascent, reinterpret_cast<const FcChar8*>("Mg"), 2);
  EXPECT_TRUE(inked_rows().empty()) << "no rectangles clip everything away";
  XftDrawDestroy(draw);
  XftFontClose(display, face);
}

// Over of a premultiplied ARGB picture: half-covered white over black is mid-grey, Src copies.
TEST_F(Text, PicturesCompositeWithTheirAlpha) {
  Pixmap argb = XCreatePixmap(display, pixmap, 4, 1, 32);
  std::vector<uint32_t> words = {0x80808080u, 0xFFFFFFFFu, 0u, 0x80808080u};
  XImage* image = XCreateImage(display, nullptr, 32, ZPixmap, 0,
                               reinterpret_cast<char*>(words.data()), 4, 1, 32, 0);
  GC argb_gc = XCreateGC(display, argb, 0, nullptr);
  XPutImage(display, argb, argb_gc, image, 0, 0, 0, 0, 4, 1);
  image->data = nullptr;
  XDestroyImage(image);
  XFreeGC(display, argb_gc);
  clear(0x000000);
  Picture source = XRenderCreatePicture(
      display, argb, XRenderFindStandardFormat(display, PictStandardARGB32), 0, nullptr);
  Picture target =
      XRenderCreatePicture(display, pixmap, XRenderFindVisualFormat(display, nullptr), 0, nullptr);
  XRenderComposite(display, PictOpOver, source, None, target, 0, 0, 0, 0, 0, 0, 3, 1);
  XRenderComposite(display, PictOpSrc, source, None, target, 3, 0, 0, 0, 3, 0, 1, 1);
  std::vector<uint32_t> got = read_pixels(display, pixmap, 0, 0, 4, 1);
  EXPECT_NEAR(int(got[0] & 0xFF), 128, 1);
  EXPECT_EQ(got[1] & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(got[2] & 0xFFFFFF, 0u) << "nothing over nothing";
  EXPECT_NEAR(int(got[3] & 0xFF), 128, 1) << "copied";
  XRenderFreePicture(display, source);
  XRenderFreePicture(display, target);
  XFreePixmap(display, argb);
}
