// A display with one white pixmap to draw on, and its pixels read back through XGetImage.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal.h"

constexpr unsigned long kWhite = 0xffffff, kBlack = 0x000000;

// Reads a rectangle of a drawable; pixels outside it read as 0, as XGetImage gives them.
inline std::vector<uint32_t> read_pixels(Display* display, Drawable d, int x, int y, int w, int h) {
  XImage* image = XGetImage(display, d, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  if (!image) return {};
  std::vector<uint32_t> out;
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) out.push_back(uint32_t(XGetPixel(image, col, row)));
  XDestroyImage(image);
  return out;
}

class PixmapTest : public testing::Test {
 protected:
  static constexpr int kSize = 32;

  void SetUp() override {
    display = XOpenDisplay(nullptr);
    pixmap = XCreatePixmap(display, 1, kSize, kSize, 32);
    ASSERT_NE(pixmap, Pixmap(None));
    clear(kWhite);
  }
  void TearDown() override { XCloseDisplay(display); }

  // Paints the pixmap straight into its memory, so no drawing call is needed to prepare it.
  void clear(unsigned long pixel) { fill_pixels(*find_drawable(pixmap), pixel); }

  uint32_t at(int x, int y) { return read_pixels(display, pixmap, x, y, 1, 1).at(0); }

  // Rows of a rectangle as text: '#' for ink (the foreground), '.' for the white ground, '?' else.
  std::vector<std::string> picture(int x, int y, int w, int h, unsigned long ink = kBlack) {
    std::vector<uint32_t> pixels = read_pixels(display, pixmap, x, y, w, h);
    std::vector<std::string> rows(size_t(h), std::string(size_t(w), '?'));
    for (int row = 0; row < h; ++row)
      for (int col = 0; col < w; ++col) {
        uint32_t p = pixels[size_t(row * w + col)];
        rows[size_t(row)][size_t(col)] = p == ink ? '#' : p == kWhite ? '.' : '?';
      }
    return rows;
  }

  // How many pixels of the whole pixmap have the given value.
  int count(unsigned long pixel) {
    int n = 0;
    for (uint32_t p : read_pixels(display, pixmap, 0, 0, kSize, kSize)) n += p == pixel;
    return n;
  }

  Display* display = nullptr;
  Pixmap pixmap = None;
};
