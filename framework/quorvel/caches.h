// Colour, font and text-width caches: widgets allocate and measure on every draw and rely on
// these to answer from memory instead of the server.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "text.h"
#include "xlib.h"

namespace xf {

// -1 not decided yet, 0 caches on, 1 caches off.
inline int& no_cache() {
  static int state = -1;
  return state;
}

inline bool caches_off() {
  int& state = no_cache();
  if (state == -1) {
    const char* v = std::getenv("QUORVEL_NO_CACHE");
    state = (v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "on") == 0)) ? 1 : 0;
  }
  return state == 1;
}

using ColorKey = std::tuple<Display*, int, unsigned long>;

inline std::map<ColorKey, unsigned long>& color_cache() {
  static std::map<ColorKey, unsigned long> cache;
  return cache;
}

inline unsigned long alloc_color_cached(Display* display, int screen, int r, int g, int b) {
  const unsigned long rgb = (unsigned long)(r & 255) << 16 | (g & 255) << 8 | (b & 255);
  const bool cached = !caches_off();
  const ColorKey key{display, screen, rgb};
  if (cached) {
    auto it = color_cache().find(key);
    if (it != color_cache().end()) return it->second;
  }
  XColor c{};
  c.red = (unsigned short)((r & 255) << 8);
  c.green = (unsigned short)((g & 255) << 8);
  c.blue = (unsigned short)((b & 255) << 8);
  c.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(display, QVXDefaultColormap(display, screen), &c))
    return QVXBlackPixel(display, screen);  // not cached: the next call tries again
  if (cached) color_cache()[key] = c.pixel;
  return c.pixel;
}

inline std::map<std::pair<Display*, std::string>, XFontStruct*>& font_cache() {
  static std::map<std::pair<Display*, std::string>, XFontStruct*> cache;
  return cache;
}

// Cached fonts are never freed: styles and widgets share the pointers for the whole run.
inline XFontStruct* load_font_cached(Display* display, const std::string& name) {
  if (name.empty()) return nullptr;
  const bool cached = !caches_off();
  if (cached) {
    auto it = font_cache().find({display, name});
    if (it != font_cache().end()) return it->second;
  }
  XFontStruct* font = XLoadQueryFont(display, name.c_str());
  if (font && cached) font_cache()[{display, name}] = font;
  text_register_font(display, font);
  return font;
}

// Faces by fontconfig pattern, opened once per display like the core fonts; null (not cached, so
// the next call tries again) when no face opens.
inline XFontStruct* load_face_cached(Display* display, const std::string& pattern) {
  if (pattern.empty()) return nullptr;
  const bool cached = !caches_off();
  const std::string key = "face:" + face_request(pattern);
  if (cached) {
    auto it = font_cache().find({display, key});
    if (it != font_cache().end()) return it->second;
  }
  XFontStruct* face = open_face(display, pattern);
  if (face && cached) font_cache()[{display, key}] = face;
  return face;
}

constexpr size_t kTextWidthCacheLimit = 8192;

// Keyed by "<font record>\0<text>", so one map serves every font and face.
inline std::unordered_map<std::string, int>& text_width_cache() {
  static std::unordered_map<std::string, int> cache;
  return cache;
}

// UTF-8 text, measured as xf::draw_text draws it; without a font, 8 pixels a character.
inline int text_width_cached(XFontStruct* font, const std::string& text) {
  if (!font) return 8 * int(is_ascii(text) ? text.size() : decode_utf8(text).size());
  if (caches_off()) return text_width(font, text);
  std::string key = std::to_string((uintptr_t)font);
  key.push_back('\0');
  key += text;
  auto& cache = text_width_cache();
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const int width = text_width(font, text);
  if (cache.size() > kTextWidthCacheLimit) cache.clear();
  cache.emplace(std::move(key), width);
  return width;
}

}  // namespace xf
