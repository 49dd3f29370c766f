// Named styles: widgets name a style and draw with a fresh copy of it.
#pragma once

#include <cstdio>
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
    s.radius = radius;
    s.border_width = border_width;
    s.name = std::move(name);
    if (!font.empty()) s.font = xf::load_font_cached(display, font);
    if (!s.font) s.font = xf::load_font_cached(display, "fixed");
    if (!s.font) s.font = xf::load_font_cached(display, "helvetica");
    if (!s.font) {
      std::printf("Failed to load any font (tried: %s%sfixed, helvetica)\n", font.c_str(),
                  font.empty() ? "" : ", ");
      return;
    }
    styles.push_back(std::move(s));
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
