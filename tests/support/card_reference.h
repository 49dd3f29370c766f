// The plain way to draw a cached card: read back the whole visible bitmap rectangle, blend every
// pixel and put it all back. draw_card must leave the same pixels, more cheaply; the tests
// compare the two and the benchmarks time them side by side.
#pragma once

#include <algorithm>
#include <cstdint>

#include <quorvel/cards.h>

// The card's rectangle starts at (x1, y1); false when the drawable cannot be measured or read.
inline bool draw_card_whole_rectangle(Display* d, Drawable dr, GC gc, const CachedCard& card,
                                      int x1, int y1) {
  Window root;
  int gx, gy;
  unsigned dw, dh, border, depth;
  if (!XGetGeometry(d, dr, &root, &gx, &gy, &dw, &dh, &border, &depth)) return false;
  const int ox = x1 - card.margin, oy = y1 - card.margin;
  const int sx = std::max(ox, 0), sy = std::max(oy, 0);
  const int ex = std::min(int(dw), ox + card.w), ey = std::min(int(dh), oy + card.h);
  if (sx >= ex || sy >= ey) return true;
  XImage* image =
      XGetImage(d, dr, sx, sy, unsigned(ex - sx), unsigned(ey - sy), AllPlanes, ZPixmap);
  if (!image) return false;
  // Blended in place; 32-bit little-endian pixels directly, any other layout through the library.
  const bool words = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
  for (int y = sy; y < ey; ++y) {
    const uint32_t* src = card.pixels.data() + size_t(y - oy) * size_t(card.w) + size_t(sx - ox);
    auto* row =
        reinterpret_cast<uint32_t*>(image->data + size_t(y - sy) * size_t(image->bytes_per_line));
    for (int x = sx; x < ex; ++x) {
      const uint32_t c = src[x - sx], a = c >> 24;
      const uint32_t screen = words ? row[x - sx] : uint32_t(XGetPixel(image, x - sx, y - sy));
      uint32_t out = 0;
      for (int shift = 0; shift <= 16; shift += 8)
        out |= ((((c >> shift) & 255) * a + ((screen >> shift) & 255) * (255 - a)) / 255) << shift;
      if (words)
        row[x - sx] = out;
      else
        XPutPixel(image, x - sx, y - sy, out);
    }
  }
  XPutImage(d, dr, gc, image, 0, 0, sx, sy, unsigned(ex - sx), unsigned(ey - sy));
  XDestroyImage(image);
  return true;
}
