// Scalable faces and the scale factor: where the factor comes from, faces that measure what they
// draw with anti-aliased edges, fallbacks for characters the face lacks, the QUORVEL_FONT
// override and the core font that stands in when no face opens. Faces are picked by name from
// fonts-dejavu-core, which the bootstrap installs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <quorvel/caches.h>
#include <quorvel/retained.h>
#include <quorvel/style.h>

#include "x_canvas.h"

namespace {

constexpr const char* kMono = "DejaVu Sans Mono:pixelsize=13";

struct FontEnv {
  explicit FontEnv(const char* value) {
    if (value)
      setenv("QUORVEL_FONT", value, 1);
    else
      unsetenv("QUORVEL_FONT");
  }
  ~FontEnv() { unsetenv("QUORVEL_FONT"); }
};

TEST(ScaleFactor, FromDpiResourcesAndText) {
  const std::pair<double, double> dpis[] = {{96, 1},     {100, 1}, {120, 1.25}, {144, 1.5},
                                            {163, 1.75}, {192, 2}, {0, 1},      {2000, 4}};
  for (const auto& [dpi, scale] : dpis) EXPECT_EQ(xf::scale_from_dpi(dpi), scale) << dpi;

  EXPECT_EQ(xf::xft_dpi_from_resources("Xft.antialias:\t1\nXft.dpi:\t192\n"), 192);
  EXPECT_EQ(xf::xft_dpi_from_resources("Xft.dpi: 144"), 144);
  EXPECT_EQ(xf::xft_dpi_from_resources("Xft.dpix:\t192\n"), 0) << "another resource";
  EXPECT_EQ(xf::xft_dpi_from_resources(nullptr), 0);

  double v = 0;
  for (const char* bad : {"", "0.49", "4.01", "2x", "nan", "inf", "-1"})
    EXPECT_FALSE(xf::parse_scale(bad, v)) << bad;
  EXPECT_TRUE(xf::parse_scale("0.5", v));
  EXPECT_EQ(v, 0.5);
}

// --scale wins over QUORVEL_SCALE, which wins over the screen; a bad value is an error.
TEST(ScaleFactor, OptionThenEnvironmentThenScreen) {
  std::string error;
  setenv("QUORVEL_SCALE", "1.5", 1);
  EXPECT_TRUE(xf::scale_init(nullptr, 3, error));
  EXPECT_EQ(xf::ui_scale(), 3);
  EXPECT_TRUE(xf::scale_init(nullptr, 0, error));
  EXPECT_EQ(xf::ui_scale(), 1.5);
  setenv("QUORVEL_SCALE", "big", 1);
  EXPECT_FALSE(xf::scale_init(nullptr, 0, error));
  EXPECT_EQ(error, "QUORVEL_SCALE 'big' is not a factor from 0.5 to 4");
  unsetenv("QUORVEL_SCALE");
  EXPECT_TRUE(xf::scale_init(nullptr, 0, error));
  EXPECT_EQ(xf::ui_scale(), 1) << "no display: 96 DPI";
  xf::scale_ref() = 0;
}

// A server started at 192 DPI reports it through its size in millimetres, and Xft.dpi wins.
TEST(ScaleFactor, ScreenAt192DpiScalesByTwo) {
  PrivateXvfb server(1920, 1080, 192);
  ASSERT_TRUE(server.ok());
  Display* d = XOpenDisplay(server.name().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_NEAR(xf::screen_dpi(d), 192, 1);
  EXPECT_EQ(xf::scale_from_dpi(xf::screen_dpi(d)), 2);
  XCloseDisplay(d);
}

TEST(Face, PatternsAndCoreNamesAreTold) {
  for (const char* core : {"fixed", "-misc-fixed-medium-r-normal--13-*", "6x13", "", "variable"})
    EXPECT_FALSE(xf::is_face_pattern(core)) << core;
  for (const char* face : {"monospace:pixelsize=13", "DejaVu Sans", "Sans-10"})
    EXPECT_TRUE(xf::is_face_pattern(face)) << face;
  xf::scale_ref() = 2;
  EXPECT_EQ(xf::face_pattern("monospace", 13), "monospace:pixelsize=26");
  xf::scale_ref() = 0;
  EXPECT_EQ(xf::face_pattern("sans", 13, "weight=bold"), "sans:pixelsize=13:weight=bold");
}

// A face measures what it draws, its digits line up (monospace), its edges carry intermediate
// shades, and a second measurement asks the server nothing.
TEST(Face, MeasuresAndDrawsAntiAliased) {
  REQUIRE_DISPLAY();
  FontEnv env(nullptr);
  XCanvas canvas(200, 40, 0xFFFFFF);
  XFontStruct* face = xf::load_face_cached(canvas.d, kMono);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->fid, 0u) << "no core font behind it";
  ASSERT_NE(xf::face_of(face), nullptr);
  EXPECT_GE(face->ascent + face->descent, 13);
  EXPECT_LE(face->ascent + face->descent, 18);
  const int digit = xf::text_width(face, "0");
  EXPECT_GT(digit, 5);
  EXPECT_EQ(xf::text_width(face, "00000000"), 8 * digit);
  EXPECT_EQ(xf::text_width(face, "68.36 GiB"), xf::text_width(face, "12.00 MiB"));
  EXPECT_EQ(xf::load_face_cached(canvas.d, kMono), face) << "one face per pattern";

  xf::text_width_cache().clear();
  const std::string text = "GPU MEM 68.36";
  const int width = xf::text_width_cached(face, text);
  const unsigned long before = NextRequest(canvas.d);
  EXPECT_EQ(xf::text_width_cached(face, text), width);
  EXPECT_EQ(NextRequest(canvas.d), before) << "answered from the cache";

  xf::draw_text(canvas.d, canvas.win, canvas.gc, face, 0x000000, 4, 4 + face->ascent, text);
  std::set<uint32_t> shades;
  int right = -1;
  const std::vector<uint32_t> pixels = canvas.grab(0, 0, 200, 40);
  for (int i = 0; i < int(pixels.size()); ++i) {
    if (pixels[size_t(i)] == 0xFFFFFF) continue;
    shades.insert(pixels[size_t(i)]);
    right = std::max(right, i % 200);
  }
  EXPECT_GT(shades.size(), 3u) << "grey edges between black and white";
  EXPECT_LE(right, 4 + width) << "ink inside the measured width";
  EXPECT_GT(right, 4 + width - digit - 2);
}

// A command line of 300 KiB: measured without the 16-bit advance wrapping round, cut to what
// reaches the drawable's edge, and drawn without the server refusing the request (BadLength,
// which ends the connection).
TEST(Face, AHugeTextIsMeasuredWholeAndDrawnOnlyAsFarAsItShows) {
  REQUIRE_DISPLAY();
  for (const char* font : {"face", "core"}) {
    SCOPED_TRACE(font);
    FontEnv env(std::string(font) == "core" ? "core" : nullptr);
    XCanvas canvas(300, 40, 0xFFFFFF);
    XFontStruct* f = std::string(font) == "core" ? xf::load_font_cached(canvas.d, "fixed")
                                                 : xf::load_face_cached(canvas.d, kMono);
    ASSERT_NE(f, nullptr);
    const int x_width = xf::text_width(f, "x");
    struct Case {
      const char* what;
      std::string text;
      int each;  // pixels a character
    } cases[] = {{"ASCII", std::string(300 * 1024, 'x'), x_width},
                 {"accented", std::string(), xf::text_width(f, "\xc3\xaf")}};
    for (int i = 0; i < 100 * 1024; ++i) cases[1].text += "\xc3\xaf";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const long characters = long(xf::decode_utf8(c.text).size());
      // Asserted: a width that wrapped would let the whole text reach the server below.
      ASSERT_EQ(long(xf::text_width(f, c.text)), characters * c.each);
      const size_t reach = xf::text_reach(f, c.text, 300);
      EXPECT_GE(reach * size_t(c.each), 300u * (c.text.size() / size_t(characters)));
      EXPECT_LE(reach, 2048u);
      EXPECT_FALSE(xf::is_utf8_continuation(static_cast<unsigned char>(c.text[reach])));
      static int errors;
      errors = 0;
      XSync(canvas.d, False);
      XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return ++errors, 0; });
      xf::draw_text(canvas.d, canvas.win, canvas.gc, f, 0x000000, 4, 4 + f->ascent, c.text);
      XSync(canvas.d, False);
      XSetErrorHandler(previous);
      EXPECT_EQ(errors, 0);
    }
  }
}

// A character the face lacks (Hebrew in DejaVu Sans Mono) comes from a font fontconfig sorts
// after it, with its own advance; one that no font has becomes the replacement mark.
TEST(Face, CharactersTheFaceLacksComeFromFallbacks) {
  REQUIRE_DISPLAY();
  FontEnv env(nullptr);
  XCanvas canvas(100, 30, 0xFFFFFF);
  XFontStruct* face = xf::load_face_cached(canvas.d, kMono);
  ASSERT_NE(face, nullptr);
  xf::face_detail::Face* f = xf::face_of(face);
  const std::vector<xf::face_detail::Run> runs = xf::face_detail::runs(*f, {'a', 0x5D0, 'b'});
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].font, f->font);
  EXPECT_NE(runs[1].font, f->font) << "aleph from another font";
  EXPECT_EQ(runs[1].chars[0], 0x5D0u);
  EXPECT_GT(xf::text_width(face, "\xD7\x90"), 0);
  xf::draw_text(canvas.d, canvas.win, canvas.gc, face, 0x000000, 4, 20, "\xD7\x90");
  int inked = 0;
  for (uint32_t p : canvas.grab(0, 0, 100, 30)) inked += p != 0xFFFFFF;
  EXPECT_GT(inked, 8);
  const std::vector<xf::face_detail::Run> none = xf::face_detail::runs(*f, {0x10FFFD});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].chars[0] == 0xFFFDu || none[0].chars[0] == '?');
}

// A Japanese process name in the window's faces: every character a glyph of the CJK face the
// bootstrap and the package bring (fonts-wqy-microhei), none a replacement mark, each with ink.
TEST(Face, ACjkNameIsDrawnWithTheInstalledCjkFace) {
  REQUIRE_DISPLAY();
  FontEnv env(nullptr);
  const std::string name =
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x8e\xa8"
      "\xe8\xab\x96\xe3\x82\xb5\xe3\x83\xbc\xe3\x83\x90";  // 日本語の推論サーバ
  const std::vector<uint32_t> code_points = xf::decode_utf8(name);
  ASSERT_EQ(code_points.size(), 9u);
  for (const char* family : {"monospace", "sans"}) {
    SCOPED_TRACE(family);
    XCanvas canvas(400, 40, 0xFFFFFF);
    XFontStruct* face = xf::load_face_cached(canvas.d, xf::face_pattern(family, 13));
    ASSERT_NE(face, nullptr);
    xf::face_detail::Face* f = xf::face_of(face);
    ASSERT_NE(f, nullptr);
    size_t from_cjk = 0;
    for (const xf::face_detail::Run& run : xf::face_detail::runs(*f, code_points)) {
      FcChar8* file = nullptr;
      ASSERT_EQ(FcPatternGetString(run.font->pattern, FC_FILE, 0, &file), FcResultMatch);
      const std::string path = reinterpret_cast<const char*>(file);
      for (FcChar32 c : run.chars) {
        EXPECT_NE(c, 0xFFFDu);
        EXPECT_NE(c, FcChar32('?'));
      }
      if (path.find("/wqy/") != std::string::npos) from_cjk += run.chars.size();
    }
    EXPECT_EQ(from_cjk, 9u) << "every character from the CJK face";
    // Each character's cell holds ink: nine glyphs, not one mark repeated nor blanks.
    xf::draw_text(canvas.d, canvas.win, canvas.gc, face, 0x000000, 4, 30, name);
    const std::vector<uint32_t> pixels = canvas.grab(0, 0, 400, 40);
    std::vector<size_t> starts;  // each character's first byte, and the end
    for (size_t i = 0; i < name.size(); ++i)
      if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(name.size());
    int x = 4;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
      const int w = xf::text_width(face, name.substr(starts[k], starts[k + 1] - starts[k]));
      int inked = 0;
      for (int y = 0; y < 40; ++y)
        for (int px = x; px < x + w && px < 400; ++px)
          inked += pixels[size_t(y * 400 + px)] != 0xFFFFFFu;
      EXPECT_GT(inked, 10) << "character " << k;
      x += w;
    }
  }
}

// Texts on one baseline drawn together leave the pixels that drawing each in turn leaves, in a
// monospace and a proportional face; ASCII goes in one request, other text one text at a time.
TEST(Face, TextsDrawnTogetherLeaveThePixelsOfEachDrawnInTurn) {
  REQUIRE_DISPLAY();
  FontEnv env(nullptr);
  XCanvas canvas(320, 30, 0x202020);
  struct Case {
    const char* pattern;
    std::vector<xf::PlacedText> texts;
    bool one_request;
  } cases[] = {
      {kMono, {{4, "2345"}, {60, "alice"}, {120, "8.00 GiB"}, {230, "llama-0/server"}}, true},
      {"DejaVu Sans:pixelsize=13", {{4, "Wolf AVA"}, {90, "fifty, 7.75"}, {200, "Tj."}}, true},
      {kMono, {{4, "bob"}, {60, "caf\xC3\xA9 \xD7\x90"}, {200, "x"}}, false},
  };
  for (const Case& c : cases) {
    XFontStruct* face = xf::load_face_cached(canvas.d, c.pattern);
    ASSERT_NE(face, nullptr) << c.pattern;
    auto frame = [&](bool together) {
      const Drawable d = xf::frame_begin(canvas.d, canvas.win, 0x202020);
      const unsigned long before = NextRequest(canvas.d);
      if (together)
        xf::draw_texts(canvas.d, d, canvas.gc, face, 0xE0E0E0, 20, c.texts);
      else
        for (const xf::PlacedText& t : c.texts)
          xf::draw_text(canvas.d, d, canvas.gc, face, 0xE0E0E0, t.x, 20, t.text);
      const unsigned long requests = NextRequest(canvas.d) - before;
      xf::frame_present(canvas.d, canvas.win);
      return requests;
    };
    frame(false);  // glyphs loaded and pictures made before anything is counted
    frame(true);
    frame(false);
    const std::vector<uint32_t> in_turn = canvas.grab(0, 0, canvas.w, canvas.h);
    const unsigned long requests = frame(true);
    EXPECT_EQ(canvas.grab(0, 0, canvas.w, canvas.h), in_turn) << c.texts[1].text;
    if (c.one_request) {
      EXPECT_EQ(requests, 1u) << c.texts[1].text;
    }
  }
}

// QUORVEL_FONT=core keeps faces shut: the style gets "fixed" near the pattern's pixel size. Any
// other value names the family.
TEST(Face, OverrideByEnvironment) {
  REQUIRE_DISPLAY();
  Display* d = test_display();
  SStyle_Manager m{{}, d, QVXRootWindow(d, 0), 0, QVXDefaultGC(d, 0), 0};
  {
    FontEnv env("core");
    EXPECT_EQ(xf::load_face_cached(d, "monospace:pixelsize=20"), nullptr);
    m.add_style_ex("big", {}, {}, {}, {}, 0, 1, "monospace:pixelsize=20");
    ASSERT_EQ(m.styles.size(), 1u);
    EXPECT_NE(m.styles[0].font->fid, 0u) << "a core font";
    EXPECT_EQ(m.styles[0].font->ascent + m.styles[0].font->descent, 20);
  }
  int serif = 0, mono = 0;
  {
    FontEnv env("DejaVu Serif");
    XFontStruct* f = xf::load_face_cached(d, kMono);
    ASSERT_NE(f, nullptr);
    serif = xf::text_width(f, "iiiiWWWW");
  }
  {
    FontEnv env(nullptr);
    XFontStruct* f = xf::load_face_cached(d, kMono);
    ASSERT_NE(f, nullptr);
    mono = xf::text_width(f, "iiiiWWWW");
  }
  EXPECT_NE(serif, mono) << "a proportional family replaced the monospace one";
}

}  // namespace
