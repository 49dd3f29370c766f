// Pixmaps, the GC turned into GDI objects, and every drawing primitive, all into back buffers.
//
// Index of sections
//   [SECTION] Pixmaps        XCreatePixmap, XCreateBitmapFromData, XFreePixmap
//   [SECTION] Applying a GC  gdi_colour, the clip region, apply_gc and the Applied guard
//   [SECTION] Points, lines  XDrawPoint(s), XDrawLine(s)
//   [SECTION] Rectangles     XDrawRectangle(s), XFillRectangle(s)
//   [SECTION] Arcs, polygons arc_points, XDrawArc, XFillArc, XFillPolygon
//   [SECTION] Copies, clears XCopyArea, XClearWindow, XClearArea
//
// X includes both end points of a line and draws a w x h outline over w + 1 by h + 1 pixels,
// while GDI leaves out the last pixel of a line and the right and bottom edges of a box; the
// primitives below add the missing pixel or widen the box so the result matches X.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "internal.h"

// [SECTION] Pixmaps

Pixmap XCreatePixmap(Display*, Drawable, unsigned int width, unsigned int height,
                     unsigned int depth) {
  Lock lock(xwin32::g_mu);
  auto record = std::make_unique<DrawableImpl>();
  record->depth = int(depth);
  if (width == 0 || height == 0 || !make_dib(*record, int(width), int(height))) return None;
  fill_pixels(*record, 0);
  xwin32::g_drawables.push_back(std::move(record));
  return Pixmap(xwin32::g_drawables.size());
}

Pixmap XCreateBitmapFromData(Display* display, Drawable d, const char* data, unsigned int width,
                             unsigned int height) {
  Lock lock(xwin32::g_mu);
  Pixmap pixmap = XCreatePixmap(display, d, width, height, 1);
  if (!pixmap) return None;
  DrawableImpl& bitmap = *find_drawable(pixmap);
  const unsigned stride = (width + 7) / 8;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x)
      bitmap.pixels[size_t(y) * width + x] = (bytes[y * stride + x / 8] >> (x % 8)) & 1;
  return pixmap;
}

int XFreePixmap(Display*, Pixmap pixmap) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_drawable(pixmap);
  if (!d || d->is_window || d->is_root) return 0;
  free_dib(*d);
  d->width = 0;
  d->height = 0;
  return 1;
}

// [SECTION] Applying a GC

COLORREF gdi_colour(unsigned long pixel) {
  return COLORREF(((pixel >> 16) & 0xff) | (pixel & 0xff00) | ((pixel & 0xff) << 16));
}

namespace {

// One region from many rectangles in a single call; an empty list gives an empty region.
HRGN region_from_rects(const std::vector<RECT>& rects) {
  if (rects.empty()) return CreateRectRgn(0, 0, 0, 0);
  std::vector<char> buffer(sizeof(RGNDATAHEADER) + rects.size() * sizeof(RECT));
  auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
  data->rdh.dwSize = sizeof(RGNDATAHEADER);
  data->rdh.iType = RDH_RECTANGLES;
  data->rdh.nCount = DWORD(rects.size());
  data->rdh.nRgnSize = DWORD(rects.size() * sizeof(RECT));
  RECT bounds = rects.front();
  for (const RECT& r : rects) {
    bounds.left = std::min(bounds.left, r.left);
    bounds.top = std::min(bounds.top, r.top);
    bounds.right = std::max(bounds.right, r.right);
    bounds.bottom = std::max(bounds.bottom, r.bottom);
  }
  data->rdh.rcBound = bounds;
  std::copy(rects.begin(), rects.end(), reinterpret_cast<RECT*>(data->Buffer));
  return ExtCreateRegion(nullptr, DWORD(buffer.size()), data);
}

}  // namespace

HRGN rectangles_region(const std::vector<XRectangle>& clip, int ox, int oy) {
  std::vector<RECT> rects;
  for (const XRectangle& r : clip)
    rects.push_back({r.x + ox, r.y + oy, r.x + ox + r.width, r.y + oy + r.height});
  return region_from_rects(rects);
}

namespace {

// The clip region of gc in drawable pixels, or null for no clipping.
HRGN clip_region(const _XGC& gc) {
  const int ox = gc.clip_x_origin, oy = gc.clip_y_origin;
  std::vector<RECT> rects;
  if (gc.clip_mask) {
    const DrawableImpl* mask = find_drawable(gc.clip_mask);
    if (!mask || !mask->pixels) return nullptr;
    for (int y = 0; y < mask->height; ++y) {
      const uint32_t* row = mask->pixels + size_t(y) * mask->width;
      for (int x = 0; x < mask->width;) {
        if (!row[x]) {
          ++x;
          continue;
        }
        int start = x;
        while (x < mask->width && row[x]) ++x;
        rects.push_back({start + ox, y + oy, x + ox, y + 1 + oy});
      }
    }
    return region_from_rects(rects);
  }
  if (!gc.has_clip_rects) return nullptr;
  return rectangles_region(gc.clip_rects, ox, oy);
}

int rop2_mode(int function) {
  switch (function) {
    case GXclear:
      return R2_BLACK;
    case GXnoop:
      return R2_NOP;
    case GXxor:
      return R2_XORPEN;
    case GXinvert:
      return R2_NOT;
    case GXset:
      return R2_WHITE;
    default:
      return R2_COPYPEN;
  }
}

HPEN make_pen(const _XGC& gc) {
  DWORD style =
      gc.line_style == LineOnOffDash || gc.line_style == LineDoubleDash ? PS_DASH : PS_SOLID;
  style |= gc.cap_style == CapRound        ? PS_ENDCAP_ROUND
           : gc.cap_style == CapProjecting ? PS_ENDCAP_SQUARE
                                           : PS_ENDCAP_FLAT;
  style |= gc.join_style == JoinRound   ? PS_JOIN_ROUND
           : gc.join_style == JoinBevel ? PS_JOIN_BEVEL
                                        : PS_JOIN_MITER;
  const int width = std::max(gc.line_width, 1);
  const COLORREF colour = gdi_colour(gc.foreground);
  if (style == (PS_SOLID | PS_ENDCAP_FLAT | PS_JOIN_MITER) && gc.line_width <= 1)
    return CreatePen(PS_SOLID, 1, colour);  // cosmetic: exactly one pixel wide
  LOGBRUSH brush = {BS_SOLID, colour, 0};
  HPEN pen = ExtCreatePen(style | PS_GEOMETRIC, DWORD(width), &brush, 0, nullptr);
  return pen ? pen : CreatePen(PS_SOLID, width, colour);
}

}  // namespace

void apply_gc(Applied& applied, DrawableImpl& d, GC gc, bool outline) {
  HDC hdc = d.hdc;
  applied.hdc = hdc;
  applied.pen = make_pen(*gc);
  applied.brush = outline ? static_cast<HBRUSH>(GetStockObject(NULL_BRUSH))
                          : CreateSolidBrush(gdi_colour(gc->foreground));
  applied.old_pen = SelectObject(hdc, applied.pen);
  applied.old_brush = SelectObject(hdc, applied.brush);
  SetTextColor(hdc, gdi_colour(gc->foreground));
  SetBkColor(hdc, gdi_colour(gc->background));
  SetBkMode(hdc, TRANSPARENT);
  if (gc->font) {
    auto font = xwin32::g_fonts.find(gc->font);
    if (font != xwin32::g_fonts.end() && font->second.hfont)
      applied.old_font = SelectObject(hdc, font->second.hfont);
  }
  applied.region = clip_region(*gc);
  SelectClipRgn(hdc, applied.region);
  applied.old_rop2 = SetROP2(hdc, rop2_mode(gc->function));
}

Applied::~Applied() {
  if (hdc) {
    SelectObject(hdc, old_pen);
    SelectObject(hdc, old_brush);
    if (old_font) SelectObject(hdc, old_font);
    SelectClipRgn(hdc, nullptr);
    SetROP2(hdc, old_rop2);
  }
  // Deleting the stock null brush is harmless, so the brush needs no special case.
  if (pen) DeleteObject(pen);
  if (brush) DeleteObject(brush);
  if (region) DeleteObject(region);
}

// [SECTION] Points, lines

namespace {

// The points with CoordModePrevious resolved: each after the first is relative to the one before.
std::vector<POINT> absolute_points(const XPoint* points, int n, int mode) {
  std::vector<POINT> out;
  if (!points || n <= 0) return out;
  out.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    POINT p = {points[i].x, points[i].y};
    if (mode == CoordModePrevious && i > 0) {
      p.x += out.back().x;
      p.y += out.back().y;
    }
    out.push_back(p);
  }
  return out;
}

}  // namespace

int XDrawPoint(Display*, Drawable d, GC gc, int x, int y) {
  return draw_with_gc(d, gc, false, [&](HDC hdc, const _XGC& g) {
    SetPixelV(hdc, x, y, gdi_colour(g.foreground));
  });
}

int XDrawPoints(Display* display, Drawable d, GC gc, XPoint* points, int npoints, int mode) {
  for (const POINT& p : absolute_points(points, npoints, mode))
    XDrawPoint(display, d, gc, int(p.x), int(p.y));
  return 1;
}

int XDrawLine(Display*, Drawable d, GC gc, int x1, int y1, int x2, int y2) {
  return draw_with_gc(d, gc, false, [&](HDC hdc, const _XGC& g) {
    MoveToEx(hdc, x1, y1, nullptr);
    LineTo(hdc, x2, y2);
    SetPixelV(hdc, x2, y2, gdi_colour(g.foreground));
  });
}

int XDrawLines(Display*, Drawable d, GC gc, XPoint* points, int npoints, int mode) {
  std::vector<POINT> abs = absolute_points(points, npoints, mode);
  return draw_with_gc(d, gc, false, [&](HDC hdc, const _XGC& g) {
    if (abs.size() < 2) return;
    Polyline(hdc, abs.data(), int(abs.size()));
    SetPixelV(hdc, abs.back().x, abs.back().y, gdi_colour(g.foreground));
  });
}

// [SECTION] Rectangles

int XDrawRectangle(Display*, Drawable d, GC gc, int x, int y, unsigned int width,
                   unsigned int height) {
  return draw_with_gc(d, gc, true, [&](HDC hdc, const _XGC&) {
    Rectangle(hdc, x, y, int(x + width + 1), int(y + height + 1));
  });
}

int XDrawRectangles(Display* display, Drawable d, GC gc, XRectangle* rectangles, int nrectangles) {
  for (int i = 0; rectangles && i < nrectangles; ++i) {
    const XRectangle& r = rectangles[i];
    XDrawRectangle(display, d, gc, r.x, r.y, r.width, r.height);
  }
  return 1;
}

int XFillRectangle(Display*, Drawable d, GC gc, int x, int y, unsigned int width,
                   unsigned int height) {
  return draw_with_gc(d, gc, false, [&](HDC hdc, const _XGC&) {
    RECT r = {x, y, LONG(x + width), LONG(y + height)};
    FillRect(hdc, &r, static_cast<HBRUSH>(GetCurrentObject(hdc, OBJ_BRUSH)));
  });
}

int XFillRectangles(Display* display, Drawable d, GC gc, XRectangle* rectangles, int nrectangles) {
  for (int i = 0; rectangles && i < nrectangles; ++i) {
    const XRectangle& r = rectangles[i];
    XFillRectangle(display, d, gc, r.x, r.y, r.width, r.height);
  }
  return 1;
}

// [SECTION] Arcs, polygons

namespace {

constexpr int kFullCircle = 360 * 64;
constexpr double kPi = 3.14159265358979323846;

// The points where an X arc starts and ends on its ellipse; angles are 1/64 degree,
// counter-clockwise from three o'clock. Equal points would make GDI draw the whole ellipse, so a
// short arc has its end nudged a pixel on along the sweep: GDI reads each point as a direction
// from the centre, and a nudge that turns that direction the other way draws all but the arc.
// Ends that meet on a sweep of half a turn or more mean nearly a full turn: the whole ellipse.
void arc_points(int x, int y, unsigned width, unsigned height, int angle1, int angle2, POINT& start,
                POINT& end) {
  const double cx = x + width / 2.0, cy = y + height / 2.0;
  const double rx = width / 2.0, ry = height / 2.0;
  const double a1 = angle1 / 64.0 * kPi / 180.0;
  const double a2 = (angle1 + angle2) / 64.0 * kPi / 180.0;
  start = {LONG(std::lround(cx + std::cos(a1) * rx)), LONG(std::lround(cy - std::sin(a1) * ry))};
  end = {LONG(std::lround(cx + std::cos(a2) * rx)), LONG(std::lround(cy - std::sin(a2) * ry))};
  if (end.x == start.x && end.y == start.y && angle2 != 0 && std::abs(angle2) < kFullCircle / 2) {
    const int turn = angle2 > 0 ? 1 : -1;  // y grows downwards: counter-clockwise is (-sin, -cos)
    const double s = std::sin(a2), c = std::cos(a2);
    if (std::abs(s) >= std::abs(c))
      end.x -= s > 0 ? turn : -turn;
    else
      end.y -= c > 0 ? turn : -turn;
  }
}

enum class ArcShape { kOutline, kPie, kChord };

int draw_arc(Drawable d, GC gc, int x, int y, unsigned width, unsigned height, int angle1,
             int angle2, bool outline) {
  return draw_with_gc(d, gc, outline, [&](HDC hdc, const _XGC& g) {
    const int right = int(x + width + 1), bottom = int(y + height + 1);
    if (std::abs(angle2) >= kFullCircle) {
      Ellipse(hdc, x, y, right, bottom);
      return;
    }
    POINT start, end;
    arc_points(x, y, width, height, angle1, angle2, start, end);
    if (angle2 < 0) std::swap(start, end);
    const ArcShape shape = outline                  ? ArcShape::kOutline
                           : g.arc_mode == ArcChord ? ArcShape::kChord
                                                    : ArcShape::kPie;
    switch (shape) {
      case ArcShape::kOutline:
        Arc(hdc, x, y, right, bottom, start.x, start.y, end.x, end.y);
        break;
      case ArcShape::kPie:
        Pie(hdc, x, y, right, bottom, start.x, start.y, end.x, end.y);
        break;
      case ArcShape::kChord:
        Chord(hdc, x, y, right, bottom, start.x, start.y, end.x, end.y);
        break;
    }
  });
}

}  // namespace

int XDrawArc(Display*, Drawable d, GC gc, int x, int y, unsigned int width, unsigned int height,
             int angle1, int angle2) {
  return draw_arc(d, gc, x, y, width, height, angle1, angle2, true);
}

int XFillArc(Display*, Drawable d, GC gc, int x, int y, unsigned int width, unsigned int height,
             int angle1, int angle2) {
  return draw_arc(d, gc, x, y, width, height, angle1, angle2, false);
}

int XFillPolygon(Display*, Drawable d, GC gc, XPoint* points, int npoints, int, int mode) {
  std::vector<POINT> abs = absolute_points(points, npoints, mode);
  return draw_with_gc(d, gc, false, [&](HDC hdc, const _XGC&) {
    if (abs.size() > 2) Polygon(hdc, abs.data(), int(abs.size()));
  });
}

// [SECTION] Copies, clears

int XCopyArea(Display*, Drawable src, Drawable dest, GC gc, int src_x, int src_y,
              unsigned int width, unsigned int height, int dest_x, int dest_y) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* from = find_drawable(src);
  if (!from || !from->hdc) return 0;
  return draw_with_gc(dest, gc, false, [&](HDC hdc, const _XGC&) {
    BitBlt(hdc, dest_x, dest_y, int(width), int(height), from->hdc, src_x, src_y, SRCCOPY);
  });
}

int XClearWindow(Display*, Window w) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_drawable(w);
  if (!d || !d->pixels) return 0;
  fill_pixels(*d, d->background);
  return 1;
}

int XClearArea(Display*, Window w, int x, int y, unsigned int width, unsigned int height,
               Bool exposures) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_drawable(w);
  if (!d || !d->pixels) return 0;
  // 64-bit edges, so a huge width or height cannot wrap round.
  const int64_t left = std::max<int64_t>(x, 0), top = std::max<int64_t>(y, 0);
  const int64_t right = std::min<int64_t>(int64_t(x) + width, d->width);
  const int64_t bottom = std::min<int64_t>(int64_t(y) + height, d->height);
  for (int64_t row = top; row < bottom; ++row)
    std::fill(d->pixels + row * d->width + left, d->pixels + row * d->width + std::max(left, right),
              uint32_t(d->background));
  d->unshown = true;
  if (exposures) {
    XEvent event = {};
    event.xexpose.type = Expose;
    event.xexpose.window = w;
    event.xexpose.x = x;
    event.xexpose.y = y;
    event.xexpose.width = int(width);
    event.xexpose.height = int(height);
    enqueue(event);
  }
  return 1;
}
