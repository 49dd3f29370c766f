// The theme's colours as a terminal can show them: mapped down to 256 or 8 colours, kept whole
// where the terminal takes 24-bit colour, and only bold and reverse video without colour
// (NO_COLOR, or a terminal without colours). Pure: the screen turns it into colour pairs.
#pragma once

#include <array>

#include <quorvel/themes.h>

enum class ColourDepth { none, basic8, xterm256, direct };

// What each part of the screen is drawn in.
enum PaintRole {
  kPaintNormal,
  kPaintTitle,
  kPaintHeader,
  kPaintSelected,
  kPaintBar,
  kPaintTrack,
  kPaintMuted,
  kPaintWarning,
  kPaintRoleCount
};

// Colour numbers as the terminal takes them (0..7, 0..255, or 0xRRGGBB); -1 is the terminal's own.
struct Paint {
  int fg = -1, bg = -1;
  bool bold = false, reverse = false;
};
using Palette = std::array<Paint, kPaintRoleCount>;

// The depth a terminal offers: `colours` as it reports them (0 without colour), whether it takes
// 24-bit colour, and NO_COLOR's value (null when unset; set but empty does not count).
ColourDepth colour_depth(int colours, bool direct, const char* no_color);

// The nearest colour of that depth: one of the 8 ANSI colours, of the xterm 256 (its cube and
// grey ramp), or the colour itself packed as 0xRRGGBB.
int terminal_colour(Rgb8 colour, ColourDepth depth);

// Every role's paint for a theme (null: the terminal's own colours with a cyan bar).
Palette palette_for(const QvTheme* theme, ColourDepth depth);
