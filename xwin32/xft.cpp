// The Xft subset on GDI: faces opened from fontconfig patterns, measured with
// GetTextExtentPoint32W and drawn with TextOutW at ClearType quality onto the drawable's DIB.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal.h"

struct _XftDraw {
  Drawable drawable = 0;
  bool clipped = false;
  std::vector<XRectangle> clip;
};

namespace {

struct FaceImpl {
  XftFont font{};
  HFONT hfont = nullptr;
};

struct FaceRequest {
  std::wstring family = L"Tahoma";
  bool fixed = false;
  int pixels = 13;
  int weight = FW_NORMAL;
  bool italic = false;
};

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "family:name=value:..." (the family before the first colon, escapes ignored); the first value
// of a property counts, as the first family does, so an override put in front wins.
FaceRequest parse_pattern(const char* name) {
  FaceRequest r;
  bool have_family = false, have_size = false, have_weight = false, have_slant = false;
  const std::string text = name ? name : "";
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    const std::string part = text.substr(start, colon == std::string::npos ? colon : colon - start);
    const size_t eq = part.find('=');
    if (eq == std::string::npos) {
      const std::string family = lower(part);
      if (!have_family && !family.empty()) {
        have_family = true;
        if (family == "monospace" || family == "mono") {
          r.family = L"Consolas";
          r.fixed = true;
        } else if (family == "sans" || family == "sans-serif") {
          r.family = L"Tahoma";
        } else if (family == "serif") {
          r.family = L"Times New Roman";
        } else {
          r.family = widen(part.c_str());
          r.fixed = family.find("mono") != std::string::npos;
        }
      }
    } else {
      const std::string key = lower(part.substr(0, eq)), value = lower(part.substr(eq + 1));
      if (key == "pixelsize" && !have_size) {
        have_size = true;
        r.pixels = std::max(1, int(std::atof(value.c_str()) + 0.5));
      } else if (key == "size" && !have_size) {
        have_size = true;
        r.pixels = std::max(1, int(std::atof(value.c_str()) * 96 / 72 + 0.5));
      } else if (key == "weight" && !have_weight) {
        have_weight = true;
        r.weight = value == "bold" || std::atoi(value.c_str()) >= 200 ? FW_BOLD : FW_NORMAL;
      } else if (key == "slant" && !have_slant) {
        have_slant = true;
        r.italic = value == "italic" || value == "oblique" || std::atoi(value.c_str()) > 0;
      }
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return r;
}

HFONT hfont_of(const XftFont* font) {
  return font ? reinterpret_cast<const FaceImpl*>(font)->hfont : nullptr;
}

SIZE measure(HFONT hfont, const std::wstring& text) {
  SIZE size = {};
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, hfont);
  GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &size);
  SelectObject(dc, old);
  DeleteDC(dc);
  return size;
}

}  // namespace

XftFont* XftFontOpenName(Display*, int, const char* name) {
  Lock lock(xwin32::g_mu);
  const FaceRequest r = parse_pattern(name);
  HFONT hfont = CreateFontW(-r.pixels, 0, 0, 0, r.weight, r.italic, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                            (r.fixed ? FIXED_PITCH | FF_MODERN : VARIABLE_PITCH | FF_SWISS),
                            r.family.c_str());
  if (!hfont) return nullptr;
  TEXTMETRICW metrics = {};
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, hfont);
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  DeleteDC(dc);
  auto* face = new FaceImpl();  // the XftFont first, so the font's address is the face's
  face->hfont = hfont;
  face->font.ascent = metrics.tmAscent;
  face->font.descent = metrics.tmDescent;
  face->font.height = metrics.tmHeight;
  face->font.max_advance_width =
      r.fixed ? int(measure(hfont, L"M").cx) : std::max(1, int(metrics.tmMaxCharWidth));
  return &face->font;
}

void XftFontClose(Display*, XftFont* font) {
  if (!font) return;
  Lock lock(xwin32::g_mu);
  auto* face = reinterpret_cast<FaceImpl*>(font);
  DeleteObject(face->hfont);
  delete face;
}

void XftTextExtentsUtf8(Display*, XftFont* font, const FcChar8* string, int len,
                        XGlyphInfo* extents) {
  if (!extents) return;
  *extents = XGlyphInfo{};
  if (!font || !string || len <= 0) return;
  Lock lock(xwin32::g_mu);
  const std::string bytes(reinterpret_cast<const char*>(string), size_t(len));
  const SIZE size = measure(hfont_of(font), widen(bytes.c_str()));
  extents->width = (unsigned short)size.cx;
  extents->height = (unsigned short)size.cy;
  extents->y = short(font->ascent);
  extents->xOff = short(size.cx);
}

XftDraw* XftDrawCreate(Display*, Drawable drawable, Visual*, Colormap) {
  auto* draw = new XftDraw();
  draw->drawable = drawable;
  return draw;
}

void XftDrawDestroy(XftDraw* draw) { delete draw; }

Bool XftDrawSetClip(XftDraw* draw, Region) {
  if (!draw) return False;
  draw->clipped = false;
  draw->clip.clear();
  return True;
}

Bool XftDrawSetClipRectangles(XftDraw* draw, int x_origin, int y_origin, const XRectangle* rects,
                              int n) {
  if (!draw) return False;
  draw->clipped = true;
  draw->clip.clear();
  for (int i = 0; i < n; ++i) {
    XRectangle r = rects[i];
    r.x = short(r.x + x_origin);
    r.y = short(r.y + y_origin);
    draw->clip.push_back(r);
  }
  return True;
}

void XftDrawStringUtf8(XftDraw* draw, const XftColor* color, XftFont* font, int x, int y,
                       const FcChar8* string, int len) {
  if (!draw || !color || !font || !string || len <= 0) return;
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_drawable(draw->drawable);
  if (!d || !d->hdc) return;
  const std::string bytes(reinterpret_cast<const char*>(string), size_t(len));
  const std::wstring text = widen(bytes.c_str());
  const int saved = SaveDC(d->hdc);
  if (draw->clipped) {
    HRGN region = rectangles_region(draw->clip);
    SelectClipRgn(d->hdc, region);
    DeleteObject(region);
  }
  SelectObject(d->hdc, hfont_of(font));
  SetTextColor(d->hdc, gdi_colour(color->pixel));
  SetBkMode(d->hdc, TRANSPARENT);
  SetTextAlign(d->hdc, TA_BASELINE);  // (x, y) is the left end of the baseline, as in Xft
  TextOutW(d->hdc, x, y, text.c_str(), int(text.size()));
  RestoreDC(d->hdc, saved);
  d->unshown = true;
}
