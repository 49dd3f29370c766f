// Reading the process table back from the window's pixels.
#pragma once

#include <cstdint>

#include <X11/Xlib.h>

// The table's geometry in the window: report rows of 18 pixels under a 20-pixel header. The
// default is the table of the 960x680 window without device lines.
struct TableGeometry {
  int x = 20, y = 70, width = 920, height = 436;
  int header = 20, row = 18;
  int rows_visible() const { return (height - header - 4) / row; }
  int row_top(int k) const { return y + header + 2 + k * row; }
};

// The geometry of a layout's table rectangle (app/layout.h's Rect).
template <class R>
TableGeometry table_at(const R& r) {
  TableGeometry t;
  t.x = r.x, t.y = r.y, t.width = r.w, t.height = r.h;
  return t;
}

// How many rows show text in their first cell (a row with glyphs differs from its own fill).
int count_table_rows(Display* d, Drawable w, const TableGeometry& t = {});
// The fill colour of row k's band (selection colour for the selected row), as 0xRRGGBB.
uint32_t table_row_fill(Display* d, Drawable w, int k, const TableGeometry& t = {});
