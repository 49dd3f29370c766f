// Named styles: widgets name a style and draw with a fresh copy of it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "caches.h"
#include "themes.h"
#include "xlib.h"

// A value type: copies share the pixel numbers and the font, never free them.
struct SStyle {
  unsigned long bg = 0;
  unsigned long bg_alt = 0;
  unsigned long border = 0;
  unsigned long fg = 0;
  Srgb bg_rgb;
  Srgb bg_alt_rgb;
  Srgb border_rgb;
  Srgb fg_rgb;
  bool has_rgb = false;
  int radius = 0;
  int border_width = 1;
  XFontStruct* font = nullptr;
  std::string name;
};

struct SStyle_Manager {
  std::vector<SStyle> styles;
  Display* display;
  Window window;
  int screen;
  GC gc;
  int default_index = 0;

  // The implicit destructor frees only the vector: pixels and fonts belong to the caches and
  // outlive the manager.

  void add_style_ex(std::string name, Srgb bg, Srgb bg_alt, Srgb border, Srgb fg, int radius,
                    int border_width, std::string font) {
    SStyle s;
    s.bg = xf::alloc_color_cached(display, screen, bg.r, bg.g, bg.b);
    s.bg_alt = xf::alloc_color_cached(display, screen, bg_alt.r, bg_alt.g, bg_alt.b);
    s.border = xf::alloc_color_cached(display, screen, border.r, border.g, border.b);
    s.fg = xf::alloc_color_cached(display, screen, fg.r, fg.g, fg.b);
    s.bg_rgb = bg;
    s.bg_alt_rgb = bg_alt;
    s.border_rgb = border;
    s.fg_rgb = fg;
    s.has_rgb = true;
    s.radius = xf::scaled(radius);
    s.border_width = xf::scaled_line(border_width);
    s.name = std::move(name);
    if (xf::is_face_pattern(font)) {
      s.font = xf::load_face_cached(display, font);
      if (!s.font) s.font = core_font_near(font);
    } else if (!font.empty()) {
      s.font = xf::load_font_cached(display, font);
    }
    if (!s.font) s.font = xf::load_font_cached(display, "fixed");
    if (!s.font) s.font = xf::load_font_cached(display, "helvetica");
    if (!s.font) {
      std::printf("Failed to load any font (tried: %s%sfixed, helvetica)\n", font.c_str(),
                  font.empty() ? "" : ", ");
      return;
    }
    styles.push_back(std::move(s));
  }

  // The core font standing in for a face that will not open: "fixed" at the pattern's pixel
  // size, or the largest smaller one the server has.
  XFontStruct* core_font_near(const std::string& pattern) {
    const size_t at = pattern.find("pixelsize=");
    const int want = at == std::string::npos ? 13 : std::atoi(pattern.c_str() + at + 10);
    for (int size : {want, 24, 20, 18, 15, 14, 13})
      if (size <= want)
        if (XFontStruct* f =
                xf::load_font_cached(display, "-misc-fixed-medium-r-*--" + std::to_string(size) +
                                                  "-*-*-*-*-*-iso8859-1"))
          return f;
    return nullptr;
  }

  SStyle resolve(const std::string& name) {
    if (!name.empty())
      for (const SStyle& s : styles)
        if (s.name == name) return s;
    if (styles.empty()) return SStyle{};
    if (default_index < 0 || default_index >= int(styles.size())) default_index = 0;
    return styles[size_t(default_index)];
  }

  void set_default(const std::string& name) {
    for (size_t i = 0; i < styles.size(); ++i)
      if (styles[i].name == name) {
        default_index = int(i);
        return;
      }
  }
};
