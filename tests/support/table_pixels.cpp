#include "table_pixels.h"

#include <X11/Xutil.h>

#include <map>

namespace {
// Pixels of the band of row k inside the first cell, between the separator lines.
XImage* row_band(Display* d, Drawable w, int k, const TableGeometry& t) {
  return XGetImage(d, w, t.x + 4, t.row_top(k) + 1, 80, t.row - 2, AllPlanes, ZPixmap);
}
}  // namespace

uint32_t table_row_fill(Display* d, Drawable w, int k, const TableGeometry& t) {
  XImage* img = row_band(d, w, k, t);
  if (!img) return 0xFFFFFFFFu;
  std::map<uint32_t, int> counts;
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) ++counts[uint32_t(XGetPixel(img, x, y)) & 0xFFFFFFu];
  XDestroyImage(img);
  uint32_t best = 0;
  int most = -1;
  for (auto [pixel, n] : counts)
    if (n > most) best = pixel, most = n;
  return best;
}

int count_table_rows(Display* d, Drawable w, const TableGeometry& t) {
  int rows = 0;
  for (int k = 0; k < t.rows_visible(); ++k) {
    uint32_t fill = table_row_fill(d, w, k, t);
    XImage* img = row_band(d, w, k, t);
    if (!img) break;
    bool text = false;
    for (int y = 0; y < img->height && !text; ++y)
      for (int x = 0; x < img->width && !text; ++x)
        text = (uint32_t(XGetPixel(img, x, y)) & 0xFFFFFFu) != fill;
    XDestroyImage(img);
    if (!text) break;
    ++rows;
  }
  return rows;
}
