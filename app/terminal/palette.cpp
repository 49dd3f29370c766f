#include "terminal/palette.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

int distance(Rgb8 a, int r, int g, int b) {
  const int dr = a.r - r, dg = a.g - g, db = a.b - b;
  return dr * dr + dg * dg + db * db;
}

int nearest_basic(Rgb8 c) {
  // A grey is black or white there: the nearest hue would paint muted text yellow.
  const int high = std::max({c.r, c.g, c.b}), low = std::min({c.r, c.g, c.b});
  if (high - low < 48) return (c.r + c.g + c.b) / 3 >= 128 ? 7 : 0;
  // The colours most terminals give the first eight numbers.
  static const int ansi[8][3] = {{0, 0, 0},   {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
                                 {0, 0, 238}, {205, 0, 205}, {0, 205, 205}, {229, 229, 229}};
  int best = 0, best_d = INT_MAX;
  for (int i = 0; i < 8; ++i) {
    const int d = distance(c, ansi[i][0], ansi[i][1], ansi[i][2]);
    if (d < best_d) best = i, best_d = d;
  }
  return best;
}

int nearest_256(Rgb8 c) {
  static const int levels[6] = {0, 95, 135, 175, 215, 255};
  auto level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i)
      if (std::abs(v - levels[i]) < std::abs(v - levels[best])) best = i;
    return best;
  };
  const int r = level(c.r), g = level(c.g), b = level(c.b);
  const int cube = 16 + 36 * r + 6 * g + b;
  const int cube_d = distance(c, levels[r], levels[g], levels[b]);
  // The grey ramp 232..255 runs 8, 18, ..., 238.
  const int mean = (c.r + c.g + c.b) / 3;
  int grey = (mean - 3) / 10;
  grey = grey < 0 ? 0 : (grey > 23 ? 23 : grey);
  const int v = 8 + 10 * grey;
  return distance(c, v, v, v) < cube_d ? 232 + grey : cube;
}

bool same(Rgb8 a, Rgb8 b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

}  // namespace

ColourDepth colour_depth(int colours, bool direct, const char* no_color) {
  if ((no_color && *no_color) || colours < 8) return ColourDepth::none;
  if (direct || colours >= 0x1000000) return ColourDepth::direct;
  return colours >= 256 ? ColourDepth::xterm256 : ColourDepth::basic8;
}

int terminal_colour(Rgb8 c, ColourDepth depth) {
  switch (depth) {
    case ColourDepth::direct:
      return (c.r << 16) | (c.g << 8) | c.b;
    case ColourDepth::xterm256:
      return nearest_256(c);
    case ColourDepth::basic8:
      return nearest_basic(c);
    case ColourDepth::none:
    default:
      return -1;
  }
}

Palette palette_for(const QvTheme* theme, ColourDepth depth) {
  Palette p;
  p[kPaintTitle] = {-1, -1, true, true};
  p[kPaintHeader] = {-1, -1, true, false};
  p[kPaintSelected] = {-1, -1, false, true};
  p[kPaintWarning] = {-1, -1, true, false};
  if (depth == ColourDepth::none) return p;
  if (!theme) {
    p[kPaintBar].fg = terminal_colour(Rgb8{0, 205, 205}, depth);
    p[kPaintWarning].fg = terminal_colour(Rgb8{205, 205, 0}, depth);
    return p;
  }
  auto c = [depth](Rgb8 rgb) { return terminal_colour(rgb, depth); };
  // A theme whose selection is its surface (solarized-light) shows the selected row with a
  // quarter of the accent over the surface, as the window does.
  Rgb8 selection = theme->selection;
  if (same(selection, theme->surface))
    selection = Rgb8{uint8_t((3 * theme->surface.r + theme->accent.r) / 4),
                     uint8_t((3 * theme->surface.g + theme->accent.g) / 4),
                     uint8_t((3 * theme->surface.b + theme->accent.b) / 4)};
  const int bg = c(theme->bg);
  p[kPaintNormal] = {c(theme->fg), bg};
  p[kPaintTitle] = {bg, c(theme->accent), true, false};
  p[kPaintHeader] = {c(theme->fg), c(theme->surface), true, false};
  p[kPaintSelected] = {c(theme->fg), c(selection)};
  p[kPaintBar] = {c(theme->accent), c(theme->surface)};
  p[kPaintTrack] = {c(theme->muted), c(theme->surface)};
  p[kPaintMuted] = {c(theme->muted), bg};
  p[kPaintWarning] = {c(theme->warning), bg};
  // Mapped down, a part that must stand out may land on the background: reverse video shows it.
  for (PaintRole role : {kPaintTitle, kPaintHeader, kPaintSelected})
    if (p[role].bg == bg) p[role] = {p[kPaintNormal].fg, bg, role != kPaintSelected, true};
  for (PaintRole role : {kPaintMuted, kPaintWarning, kPaintBar})
    if (p[role].fg == p[role].bg) p[role].fg = p[kPaintNormal].fg;
  return p;
}
