// Scalable faces through Xft and fontconfig: anti-aliased UTF-8 text at any pixel size. A face is
// handed out as an XFontStruct that carries only its metrics (ascent, descent, widest advance) and
// no core font id, so styles and widgets keep one font type; text.h measures and draws through the
// face behind it. Characters the face lacks come from the fonts fontconfig sorts after it.
//
// QUORVEL_FONT overrides what the program asks for: "core" keeps the core fonts (a bare server, or
// tests that compare glyph pixels), any other value is a fontconfig pattern ("DejaVu Sans Mono",
// "Noto Sans:weight=bold") put before the program's own request, so its family and properties
// win while the pixel size still comes from the program.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "retained.h"
#include "scale.h"
#include "utf8.h"
#include "xlib.h"

namespace xf {

namespace face_detail {

struct Face {
  Display* display = nullptr;
  int screen = 0;
  XftFont* font = nullptr;  // the face asked for
#if !QVX_NATIVE_UTF8
  FcPattern* request = nullptr;  // the pattern as matched, for the fallbacks
  FcFontSet* sorted = nullptr;   // the fonts in order of match, found at the first need
  bool sorted_done = false;
  std::unordered_map<int, XftFont*> fallbacks;  // opened, by their place in `sorted`
  std::vector<std::pair<FT_UInt, int>> ascii;   // each ASCII byte's glyph and advance
#endif
};

// Keyed by the metrics record handed out; faces live for the whole run, like core fonts.
inline std::unordered_map<const XFontStruct*, Face>& faces() {
  static std::unordered_map<const XFontStruct*, Face> table;
  return table;
}

// The metrics records themselves, owned here for the whole run.
inline std::vector<std::unique_ptr<XFontStruct>>& records() {
  static std::vector<std::unique_ptr<XFontStruct>> held;
  return held;
}

}  // namespace face_detail

// "core" in QUORVEL_FONT: no faces at all.
inline bool faces_disabled() {
  const char* v = std::getenv("QUORVEL_FONT");
  return v && std::strcmp(v, "core") == 0;
}

// What fontconfig is asked for: QUORVEL_FONT's pattern first, then the program's.
inline std::string face_request(const std::string& pattern) {
  const char* v = std::getenv("QUORVEL_FONT");
  if (!v || !*v || std::strcmp(v, "core") == 0) return pattern;
  return std::string(v) + ":" + pattern;
}

// A pattern for a family at a design size in pixels, grown by the scale factor.
inline std::string face_pattern(const std::string& family, int pixels,
                                const std::string& more = "") {
  std::string p = family + ":pixelsize=" + std::to_string(std::max(1, scaled(pixels)));
  if (!more.empty()) p += ":" + more;
  return p;
}

// Whether a font name is a fontconfig pattern rather than a core font name: core names are XLFDs
// ("-misc-fixed-...") and the server's aliases ("fixed", "variable", "6x13").
inline bool is_face_pattern(const std::string& name) {
  if (name.empty() || name[0] == '-') return false;
  if (name == "fixed" || name == "variable" || name == "helvetica" || name == "cursor")
    return false;
  const size_t x = name.find('x');
  if (x != std::string::npos && x > 0 && name.find_first_not_of("0123456789x") == std::string::npos)
    return false;  // "6x13", "10x20"
  return true;
}

// The face behind a metrics record, or null for a core font.
inline face_detail::Face* face_of(const XFontStruct* font) {
  if (!font || font->fid) return nullptr;
  auto& table = face_detail::faces();
  auto it = table.find(font);
  return it == table.end() ? nullptr : &it->second;
}

// Opens a face for a fontconfig pattern; null when no font can be opened (no fonts installed, or
// QUORVEL_FONT=core). Not cached: caches.h keeps one per pattern.
inline XFontStruct* open_face(Display* display, const std::string& pattern) {
  if (!display || faces_disabled()) return nullptr;
  const int screen = QVXDefaultScreen(display);
  const std::string request = face_request(pattern);
  XftFont* font = XftFontOpenName(display, screen, request.c_str());
  if (!font) return nullptr;
  face_detail::records().push_back(std::make_unique<XFontStruct>());
  XFontStruct* record = face_detail::records().back().get();
  record->fid = 0;  // no core font: XSetFont must never see this record
  record->ascent = record->max_bounds.ascent = font->ascent;
  record->descent = record->max_bounds.descent = font->descent;
  record->max_bounds.width = short(font->max_advance_width);
  XGlyphInfo m{};
  XftTextExtentsUtf8(display, font, reinterpret_cast<const FcChar8*>("m"), 1, &m);
  record->min_bounds.width = short(m.xOff);
  record->min_char_or_byte2 = 0;
  record->max_char_or_byte2 = 0xFF;
  record->max_byte1 = 0xFF;
  face_detail::Face face;
  face.display = display;
  face.screen = screen;
  face.font = font;
#if !QVX_NATIVE_UTF8
  face.request = FcNameParse(reinterpret_cast<const FcChar8*>(request.c_str()));
  if (face.request) {
    FcConfigSubstitute(nullptr, face.request, FcMatchPattern);
    XftDefaultSubstitute(display, screen, face.request);
  }
#endif
  face_detail::faces()[record] = face;
  return record;
}

namespace face_detail {

// Xft gives an advance in 16 bits: a long text is measured a piece at a time, each short enough
// that its advance cannot pass 32767 pixels even in a large face.
constexpr size_t kMeasureChunk = 128;

#if !QVX_NATIVE_UTF8
// The font that draws cp: the face, an opened fallback, else the next sorted font that has it;
// null when none has it.
inline XftFont* font_for(Face& face, FcChar32 cp) {
  if (XftCharExists(face.display, face.font, cp)) return face.font;
  for (const auto& [index, font] : face.fallbacks)
    if (font && XftCharExists(face.display, font, cp)) return font;
  if (!face.sorted_done) {
    face.sorted_done = true;
    FcResult result;
    if (face.request) face.sorted = FcFontSort(nullptr, face.request, FcTrue, nullptr, &result);
  }
  if (!face.sorted) return nullptr;
  for (int i = 0; i < face.sorted->nfont; ++i) {
    if (face.fallbacks.count(i)) continue;
    FcCharSet* chars = nullptr;
    if (FcPatternGetCharSet(face.sorted->fonts[i], FC_CHARSET, 0, &chars) != FcResultMatch ||
        !FcCharSetHasChar(chars, cp))
      continue;
    FcPattern* prepared = FcFontRenderPrepare(nullptr, face.request, face.sorted->fonts[i]);
    XftFont* font = prepared ? XftFontOpenPattern(face.display, prepared) : nullptr;
    if (!font && prepared) FcPatternDestroy(prepared);
    face.fallbacks[i] = font;  // a font that will not open is not tried again
    if (font && XftCharExists(face.display, font, cp)) return font;
  }
  return nullptr;
}

struct Run {
  XftFont* font;
  std::vector<FcChar32> chars;
};

// The text cut into runs of one font each; a character no font has becomes U+FFFD, or '?'.
inline std::vector<Run> runs(Face& face, const std::vector<uint32_t>& code_points) {
  std::vector<Run> out;
  for (uint32_t cp : code_points) {
    XftFont* f = font_for(face, cp);
    if (!f) {
      cp = 0xFFFD;
      f = font_for(face, cp);
      if (!f) {
        f = face.font;
        cp = '?';
      }
    }
    if (out.empty() || out.back().font != f) out.push_back(Run{f, {}});
    out.back().chars.push_back(cp);
  }
  return out;
}

inline int run_width(Face& face, const Run& run) {
  int width = 0;
  for (size_t at = 0; at < run.chars.size(); at += kMeasureChunk) {
    XGlyphInfo extents{};
    XftTextExtents32(face.display, run.font, run.chars.data() + at,
                     int(std::min(kMeasureChunk, run.chars.size() - at)), &extents);
    width += extents.xOff;
  }
  return width;
}
#endif

inline bool ascii_only(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// 0x00RRGGBB pixels of a 24-bit TrueColor visual (and of the Windows backend) as a render colour.
inline XftColor colour_of(unsigned long pixel) {
  XftColor c{};
  c.pixel = pixel;
  c.color.red = (unsigned short)(((pixel >> 16) & 0xFF) * 257);
  c.color.green = (unsigned short)(((pixel >> 8) & 0xFF) * 257);
  c.color.blue = (unsigned short)((pixel & 0xFF) * 257);
  c.color.alpha = 0xFFFF;
  return c;
}

}  // namespace face_detail

// The advance of UTF-8 text in the face, in pixels.
inline int face_text_width(face_detail::Face& face, const std::string& text,
                           const std::vector<uint32_t>* code_points) {
#if !QVX_NATIVE_UTF8
  if (code_points) {
    int width = 0;
    for (const face_detail::Run& run : face_detail::runs(face, *code_points))
      width += face_detail::run_width(face, run);
    return width;
  }
#endif
  (void)code_points;
  int width = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.size(), at + face_detail::kMeasureChunk);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    XGlyphInfo extents{};
    XftTextExtentsUtf8(face.display, face.font, reinterpret_cast<const FcChar8*>(text.data() + at),
                       int(end - at), &extents);
    width += extents.xOff;
    at = end;
  }
  return width;
}

// The frame's pixmap keeps one XftDraw, clipped like the widgets' GC to the damage of a partial
// frame; any other drawable gets one for the call.
inline void face_draw_text(face_detail::Face& face, Drawable d, unsigned long pixel, int x, int y,
                           const std::string& text, const std::vector<uint32_t>* code_points) {
  XftDraw* draw = frame_text_draw(face.display, d);
  const bool own = !draw;
  if (own) {
    draw = XftDrawCreate(face.display, d, QVXDefaultVisual(face.display, face.screen),
                         QVXDefaultColormap(face.display, face.screen));
    if (!draw) return;
  }
  const XftColor colour = face_detail::colour_of(pixel);
#if !QVX_NATIVE_UTF8
  if (code_points) {
    for (const face_detail::Run& run : face_detail::runs(face, *code_points)) {
      XftDrawString32(draw, &colour, run.font, x, y, run.chars.data(), int(run.chars.size()));
      x += face_detail::run_width(face, run);
    }
  } else
#endif
  {
    (void)code_points;
    XftDrawStringUtf8(draw, &colour, face.font, x, y, reinterpret_cast<const FcChar8*>(text.data()),
                      int(text.size()));
  }
  if (own) XftDrawDestroy(draw);
}

struct PlacedText {
  int x = 0;
  std::string text;
};

// ASCII texts of the face on one baseline of the frame's pixmap, each starting at its own x, in
// one colour and one request; false, with nothing drawn, for other text or another drawable.
// The glyphs go through one mask, so the picture is that of drawing the texts one by one as long
// as no two of them overlap.
inline bool face_draw_texts(face_detail::Face& face, Drawable d, unsigned long pixel, int y,
                            const std::vector<PlacedText>& texts) {
#if QVX_NATIVE_UTF8
  (void)face, (void)d, (void)pixel, (void)y, (void)texts;
  return false;
#else
  size_t glyphs = 0;
  for (const PlacedText& t : texts) {
    if (!face_detail::ascii_only(t.text)) return false;
    glyphs += t.text.size();
  }
  XftDraw* draw = frame_text_draw(face.display, d);
  if (!draw) return false;
  if (face.ascii.empty()) {
    for (FcChar32 c = 0; c < 128; ++c) {
      const FT_UInt glyph = XftCharIndex(face.display, face.font, c);
      XGlyphInfo info{};
      XftGlyphExtents(face.display, face.font, &glyph, 1, &info);
      face.ascii.emplace_back(glyph, info.xOff);
    }
  }
  static std::vector<XftGlyphSpec> specs;  // kept between calls, as a row is drawn many times
  specs.clear();
  specs.reserve(glyphs);
  for (const PlacedText& t : texts) {
    int x = t.x;
    for (unsigned char c : t.text) {
      specs.push_back(XftGlyphSpec{face.ascii[c].first, short(x), short(y)});
      x += face.ascii[c].second;
    }
  }
  const XftColor colour = face_detail::colour_of(pixel);
  if (!specs.empty()) XftDrawGlyphSpec(draw, &colour, face.font, specs.data(), int(specs.size()));
  return true;
#endif
}

}  // namespace xf
