// Contrast as WCAG 2 measures it (relative luminance of sRGB, ratio (L1 + 0.05) / (L2 + 0.05)),
// and colours derived from a theme's own where those fall short: 4.5:1 for text, 3:1 for the
// parts that show state (a selection band, a focus mark).
#pragma once

#include <algorithm>
#include <cmath>

#include "themes.h"

namespace xf {

constexpr double kTextContrast = 4.5, kPartContrast = 3.0;

inline double relative_luminance(Srgb c) {
  auto linear = [](int v) {
    const double s = std::clamp(v, 0, 255) / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

inline double contrast_ratio(Srgb a, Srgb b) {
  const double la = relative_luminance(a), lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

inline Srgb mix(Srgb from, Srgb to, double k) {
  auto m = [k](int a, int b) { return int(std::lround(a + (b - a) * k)); };
  return Srgb{m(from.r, to.r), m(from.g, to.g), m(from.b, to.b)};
}

// `c` itself when it stands `ratio` apart from `against`; else the least step from it toward
// black or white (whichever gets further from `against`) that does, or that end itself.
inline Srgb with_contrast(Srgb c, Srgb against, double ratio) {
  if (contrast_ratio(c, against) >= ratio) return c;
  const Srgb black{0, 0, 0}, white{255, 255, 255};
  const Srgb end = contrast_ratio(white, against) >= contrast_ratio(black, against) ? white : black;
  for (int step = 1; step <= 20; ++step) {
    const Srgb t = mix(c, end, step / 20.0);
    if (contrast_ratio(t, against) >= ratio) return t;
  }
  return end;
}

// The colours a table draws with, made from the ones it is given.
struct TableColours {
  Srgb band;       // the selected row's background: 3:1 against the rows
  Srgb text;       // 4.5:1 against the rows
  Srgb band_text;  // 4.5:1 against the band
  Srgb focus;      // 3:1 against the rows
};

// A band that stands apart from the rows and still carries readable text: the selection colour
// moved toward the accent until it differs from the rows by 3:1, and on it whichever of the
// text and the rows' colour reads better.
inline TableColours table_colours(Srgb rows, Srgb selection, Srgb text, Srgb accent) {
  TableColours t;
  t.text = with_contrast(text, rows, kTextContrast);
  t.band = selection;
  for (int step = 1; step <= 10 && contrast_ratio(t.band, rows) < kPartContrast; ++step)
    t.band = mix(selection, accent, step / 10.0);
  t.band = with_contrast(t.band, rows, kPartContrast);
  const Srgb on_band =
      contrast_ratio(t.text, t.band) >= contrast_ratio(rows, t.band) ? t.text : rows;
  t.band_text = with_contrast(on_band, t.band, kTextContrast);
  t.focus = with_contrast(accent, rows, kPartContrast);
  return t;
}

}  // namespace xf
