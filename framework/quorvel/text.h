// Text is UTF-8 (process names come as the kernel stores them). A scalable face (face.h) measures
// and draws it through Xft, with fontconfig's fallbacks for what the face lacks. On a core font,
// pure ASCII goes to the style's
// font as it is. Anything else is decoded, a malformed byte becoming U+FFFD, and drawn with
// 16-bit requests through the Unicode (iso10646-1) fonts of the same pixel size: the font's own
// Unicode twin first, then others of that size for the characters it lacks (CJK sits in its own
// font). Measuring goes through the same runs, so a width is what the drawing takes. On a
// backend whose XDrawString reads UTF-8 itself (QVX_NATIVE_UTF8) the bytes go to it unchanged.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "face.h"
#include "pen.h"
#include "utf8.h"
#include "xlib.h"

namespace xf {

constexpr uint32_t kReplacementChar = 0xFFFD;

inline bool is_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

inline bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Drops the last character (all its bytes) of s.
inline void utf8_pop_back(std::string& s) {
  while (!s.empty() && is_utf8_continuation(static_cast<unsigned char>(s.back()))) s.pop_back();
  if (!s.empty()) s.pop_back();
}

// Code points of s; a byte that does not begin a well-formed sequence (a stray continuation, an
// overlong form, a surrogate, beyond U+10FFFF, cut short) becomes one U+FFFD.
inline std::vector<uint32_t> decode_utf8(const std::string& s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    size_t bad = 1;
    const size_t length = qv_utf8_char_length(p + i, n - i, bad);
    if (length == 0) {
      out.push_back(kReplacementChar);
      ++i;
      continue;
    }
    uint32_t cp = length == 1 ? p[i] : p[i] & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) cp = cp << 6 | (p[i + k] & 0x3Fu);
    out.push_back(cp);
    i += length;
  }
  return out;
}

namespace text_detail {

// The Unicode fonts that draw the text of one style font, found on first use.
struct UnicodeFace {
  Display* display = nullptr;
  bool resolved = false;
  std::vector<XFontStruct*> fonts;      // loaded, in order of preference
  std::vector<std::string> candidates;  // same pixel size, not loaded yet
};

// Keyed by the style font; fonts are never freed, like the font cache's.
inline std::unordered_map<const XFontStruct*, UnicodeFace>& faces() {
  static std::unordered_map<const XFontStruct*, UnicodeFace> table;
  return table;
}

// A 16-bit request has room for the Basic Multilingual Plane only.
inline bool has_glyph(const XFontStruct* f, uint32_t cp) {
  if (!f || cp > 0xFFFF) return false;
  const unsigned row = cp >> 8, col = cp & 0xFF;
  if (row < f->min_byte1 || row > f->max_byte1) return false;
  if (col < f->min_char_or_byte2 || col > f->max_char_or_byte2) return false;
  if (!f->per_char) return true;
  const unsigned cols = f->max_char_or_byte2 - f->min_char_or_byte2 + 1;
  const XCharStruct& cs = f->per_char[(row - f->min_byte1) * cols + (col - f->min_char_or_byte2)];
  return cs.width != 0 || cs.lbearing != 0 || cs.rbearing != 0 || cs.ascent != 0 || cs.descent != 0;
}

#if !QVX_NATIVE_UTF8
// A font's full XLFD name in lower case ("-misc-fixed-...-iso8859-1"), or empty.
inline std::string full_name(Display* display, XFontStruct* font) {
  unsigned long atom = 0;
  if (!font || !XGetFontProperty(font, XA_FONT, &atom) || !atom) return {};
  char* name = XGetAtomName(display, Atom(atom));
  if (!name) return {};
  std::string text = name;
  XFree(name);
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The 14 fields of an XLFD name, or none.
inline std::vector<std::string> name_fields(const std::string& name) {
  if (name.empty() || name[0] != '-') return {};
  std::vector<std::string> fields;
  size_t start = 1;
  for (;;) {
    const size_t dash = name.find('-', start);
    fields.push_back(name.substr(start, dash == std::string::npos ? dash : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  return fields.size() == 14 ? fields : std::vector<std::string>{};
}

// The twin of the style font with the Unicode registry (same family, weight, slant, width and
// pixel size), then every other Unicode font of that pixel size, medium upright ones first.
inline void resolve(UnicodeFace& face, XFontStruct* font) {
  face.resolved = true;
  const std::string own = full_name(face.display, font);
  const std::vector<std::string> f = name_fields(own);
  if (f.empty()) return;
  std::string loaded;
  if (f[12] == "iso10646" && f[13] == "1") {
    face.fonts.push_back(font);
    loaded = own;
  } else {
    const std::string twin = "-" + f[0] + "-" + f[1] + "-" + f[2] + "-" + f[3] + "-" + f[4] + "-" +
                             f[5] + "-" + f[6] + "-*-*-*-" + f[10] + "-" + f[11] + "-iso10646-1";
    if (XFontStruct* u = XLoadQueryFont(face.display, twin.c_str())) {
      face.fonts.push_back(u);
      loaded = full_name(face.display, u);
    }
  }
  const std::string others = "-*-*-*-*-*-*-" + f[6] + "-*-*-*-*-*-iso10646-1";
  int count = 0;
  char** names = XListFonts(face.display, others.c_str(), 64, &count);
  std::vector<std::string> preferred, rest;
  for (int i = 0; i < count; ++i) {
    std::string n = names[i];
    for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (n == loaded) continue;  // a 16-bit font's metrics are large: load each one once
    (n.find("-medium-r-") != std::string::npos ? preferred : rest).push_back(n);
  }
  if (names) XFreeFontNames(names);
  face.candidates = preferred;
  face.candidates.insert(face.candidates.end(), rest.begin(), rest.end());
}

// The font that draws cp: a loaded one, else the next candidate that has it; null for none.
inline XFontStruct* font_for(UnicodeFace& face, uint32_t cp) {
  for (XFontStruct* f : face.fonts)
    if (has_glyph(f, cp)) return f;
  while (!face.candidates.empty()) {
    const std::string name = face.candidates.front();
    face.candidates.erase(face.candidates.begin());
    XFontStruct* f = XLoadQueryFont(face.display, name.c_str());
    if (!f) continue;
    face.fonts.push_back(f);
    if (has_glyph(f, cp)) return f;
  }
  return nullptr;
}

struct Run {
  XFontStruct* font;
  std::vector<XChar2b> chars;
};

inline XChar2b char2b(uint32_t cp) {
  XChar2b c;
  c.byte1 = static_cast<unsigned char>(cp >> 8);
  c.byte2 = static_cast<unsigned char>(cp & 0xFF);
  return c;
}

// The text cut into runs of one font each. A font that was not loaded through the cache has no
// known display, so it draws what its own 8 or 16 bits reach (Latin-1 for an 8-bit font).
inline std::vector<Run> layout(XFontStruct* font, const std::string& text) {
  std::vector<Run> runs;
  UnicodeFace* face = nullptr;
  auto it = faces().find(font);
  if (it != faces().end()) {
    face = &it->second;
    if (!face->resolved) resolve(*face, font);
  }
  for (uint32_t cp : decode_utf8(text)) {
    XFontStruct* f = nullptr;
    if (face) f = font_for(*face, cp);
    if (!f && has_glyph(font, cp)) f = font;
    if (!f) {  // no font has it: the replacement mark, or '?' where even that is missing
      cp = kReplacementChar;
      if (face) f = font_for(*face, cp);
      if (!f) {
        f = font;
        cp = '?';
      }
    }
    if (runs.empty() || runs.back().font != f) runs.push_back(Run{f, {}});
    runs.back().chars.push_back(char2b(cp));
  }
  return runs;
}
#endif

}  // namespace text_detail

// Makes the fonts of the Unicode face findable: load_font_cached calls it with each new font.
inline void text_register_font(Display* display, XFontStruct* font) {
  if (!font) return;
  text_detail::UnicodeFace& face = text_detail::faces()[font];
  face.display = display;
}

// Width of UTF-8 text in pixels, as draw_text draws it.
inline int text_width(XFontStruct* font, const std::string& text) {
  if (!font || text.empty()) return 0;
  if (face_detail::Face* face = face_of(font)) {
    if (is_ascii(text)) return face_text_width(*face, text, nullptr);
    const std::vector<uint32_t> code_points = decode_utf8(text);
    return face_text_width(*face, text, &code_points);
  }
#if !QVX_NATIVE_UTF8
  if (!is_ascii(text)) {
    int width = 0;
    for (const text_detail::Run& run : text_detail::layout(font, text))
      width += XTextWidth16(run.font, run.chars.data(), int(run.chars.size()));
    return width;
  }
#endif
  return XTextWidth(font, text.data(), int(text.size()));
}

// A text this short is drawn and measured as it is: it never makes a request of note.
constexpr size_t kShortText = 256;
// The most of one text that goes to the server, whatever its glyphs' widths (zero-width marks
// reach no edge): a request past the server's length limit is refused with BadLength, and that
// ends the connection.
constexpr size_t kLongestDrawnText = 16384;

// The bytes from the start of `text` whose glyphs begin within `width` pixels, cut at a
// character's start and at most kLongestDrawnText; what lies past them would not show. A long
// text is measured a piece at a time until the width is reached, so a command line of
// megabytes costs what a screen's width of it does.
inline size_t text_reach(XFontStruct* font, const std::string& text, int width) {
  if (text.size() <= kShortText) return text.size();
  size_t limit = std::min(text.size(), kLongestDrawnText);
  while (limit < text.size() && is_utf8_continuation(static_cast<unsigned char>(text[limit])))
    --limit;
  size_t at = 0;
  int reached = 0;
  while (at < limit && reached <= width) {
    size_t end = std::min(limit, at + 64);
    while (end < limit && is_utf8_continuation(static_cast<unsigned char>(text[end]))) ++end;
    reached += text_width(font, text.substr(at, end - at));
    at = end;
  }
  return at;
}

// Where a drawable's pixels end to the right: the frame's width for the frame and its window,
// else the most an X coordinate reaches.
inline int drawable_right(Drawable d) {
  const QvFrame& f = frame_state();
  if (f.width > 0 && (d == f.pixmap || d == f.window)) return f.width;
  return 32767;
}

// Draws UTF-8 text with its baseline's left end at (x, y), in one solid colour; only what can
// show goes to the server.
inline void draw_text(Display* display, Drawable d, GC gc, XFontStruct* font, unsigned long pixel,
                      int x, int y, const std::string& whole) {
  if (!font || whole.empty()) return;
  std::string cut;
  if (whole.size() > kShortText) {
    const size_t keep = text_reach(font, whole, drawable_right(d) - x);
    if (keep == 0) return;
    if (keep < whole.size()) cut = whole.substr(0, keep);
  }
  const std::string& text = cut.empty() ? whole : cut;
  if (face_detail::Face* face = face_of(font)) {
    if (is_ascii(text)) return face_draw_text(*face, d, pixel, x, y, text, nullptr);
    const std::vector<uint32_t> code_points = decode_utf8(text);
    return face_draw_text(*face, d, pixel, x, y, text, &code_points);
  }
  set_brush(display, gc, pixel);
  XSetFont(display, gc, font->fid);
#if !QVX_NATIVE_UTF8
  if (!is_ascii(text)) {
    for (const text_detail::Run& run : text_detail::layout(font, text)) {
      XSetFont(display, gc, run.font->fid);
      const int n = int(run.chars.size());
      XDrawString16(display, d, gc, x, y, run.chars.data(), n);
      x += XTextWidth16(run.font, run.chars.data(), n);
    }
    XSetFont(display, gc, font->fid);
    return;
  }
#endif
  XDrawString(display, d, gc, x, y, text.data(), int(text.size()));
}

// Texts on one baseline in one colour, as draw_text draws each of them, where no two overlap.
inline void draw_texts(Display* display, Drawable d, GC gc, XFontStruct* font, unsigned long pixel,
                       int y, const std::vector<PlacedText>& texts) {
  if (!font || texts.empty()) return;
  const bool any_long = std::any_of(texts.begin(), texts.end(),
                                    [](const PlacedText& t) { return t.text.size() > kShortText; });
  if (any_long) {  // each one as draw_text cuts it
    for (const PlacedText& t : texts) draw_text(display, d, gc, font, pixel, t.x, y, t.text);
    return;
  }
  if (face_detail::Face* face = face_of(font))
    if (face_draw_texts(*face, d, pixel, y, texts)) return;
  for (const PlacedText& t : texts) draw_text(display, d, gc, font, pixel, t.x, y, t.text);
}

}  // namespace xf
