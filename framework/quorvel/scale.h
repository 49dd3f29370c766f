// One factor for every size the window draws: font sizes, margins, row heights, controls and
// line widths. It comes from --scale, else QUORVEL_SCALE, else the screen: the Xft.dpi resource
// (which desktops set, and which the Windows backend reports from the monitor), else the screen's
// size in millimetres. 96 DPI is 1.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xlib.h"

namespace xf {

constexpr double kMinScale = 0.5, kMaxScale = 4.0;

// 0 until decided; ui_scale() reads it as 1.
inline double& scale_ref() {
  static double scale = 0;
  return scale;
}

inline double ui_scale() { return scale_ref() > 0 ? scale_ref() : 1.0; }

// A length of the design at scale 1, in pixels at the current scale.
inline int scaled(int pixels) { return int(std::lround(pixels * ui_scale())); }

// A line width: never thinner than one pixel.
inline int scaled_line(int pixels) { return pixels <= 0 ? pixels : std::max(1, scaled(pixels)); }

// A factor from text: a number from 0.5 to 4 with nothing after it.
inline bool parse_scale(const char* text, double& scale) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end || !std::isfinite(v) || v < kMinScale || v > kMaxScale) return false;
  scale = v;
  return true;
}

// Screens report DPIs a little off the usual steps (Xvfb says 100, a 27" 4K monitor 163): the
// factor snaps to quarters, so 96 to 120 DPI all draw at 1 and text sizes stay whole pixels.
inline double scale_from_dpi(double dpi) {
  if (!(dpi > 0)) return 1.0;
  return std::clamp(std::round(dpi / 96.0 * 4.0) / 4.0, kMinScale, kMaxScale);
}

// The Xft.dpi value of a resource string ("Xft.dpi:\t192\n..."), or 0.
inline double xft_dpi_from_resources(const char* resources) {
  if (!resources) return 0;
  const char* key = "Xft.dpi:";
  for (const char* line = resources; line && *line;) {
    while (*line == ' ' || *line == '\t') ++line;
    if (std::strncmp(line, key, std::strlen(key)) == 0) {
      const double dpi = std::strtod(line + std::strlen(key), nullptr);
      return dpi > 0 ? dpi : 0;
    }
    line = std::strchr(line, '\n');
    if (line) ++line;
  }
  return 0;
}

// The screen's DPI: Xft.dpi, else its width in pixels over its width in millimetres.
inline double screen_dpi(Display* display) {
  if (!display) return 96;
  const double from_resources = xft_dpi_from_resources(XResourceManagerString(display));
  if (from_resources > 0) return from_resources;
  const int screen = QVXDefaultScreen(display);
  const int mm = QVXDisplayWidthMM(display, screen);
  if (mm <= 0) return 96;
  return QVXDisplayWidth(display, screen) * 25.4 / mm;
}

// Decides the factor once the display is open: `option` is --scale's value, 0 when not given.
// False (with a sentence) when QUORVEL_SCALE holds something that is not a factor.
inline bool scale_init(Display* display, double option, std::string& error) {
  double scale = option;
  if (!(scale > 0)) {
    const char* env = std::getenv("QUORVEL_SCALE");
    if (env && *env && !parse_scale(env, scale)) {
      error = "QUORVEL_SCALE '" + std::string(env) + "' is not a factor from 0.5 to 4";
      return false;
    }
  }
  if (!(scale > 0)) scale = scale_from_dpi(screen_dpi(display));
  scale_ref() = scale;
  return true;
}

}  // namespace xf
