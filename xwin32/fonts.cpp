// X font names mapped onto two Windows faces, measured and drawn with GDI.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "internal.h"

namespace {

struct FontRequest {
  int height;  // negative: a character height in pixels
  bool fixed;
  int weight;
  bool italic;
};

// Every name maps onto Consolas or Tahoma; the XLFD pixel size, weight and slant carry over.
FontRequest match_font(const char* name) {
  const std::string given = name ? name : "fixed";
  std::string lower = given;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };

  std::vector<std::string> fields(1);
  for (char c : given) {
    if (c == '-')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  int pixels = fields.size() >= 8 ? std::atoi(fields[7].c_str()) : 0;

  FontRequest request;
  request.height = pixels > 0 ? -pixels : -13;
  request.fixed = has("fixed") || has("courier") || has("mono");
  request.weight = has("bold") ? FW_BOLD : FW_NORMAL;
  request.italic = has("-i-") || has("italic") || has("oblique");
  return request;
}

}  // namespace

XFontStruct* XLoadQueryFont(Display*, const char* name) {
  Lock lock(xwin32::g_mu);
  const FontRequest request = match_font(name);
  HFONT hfont =
      CreateFontW(request.height, 0, 0, 0, request.weight, request.italic, FALSE, FALSE,
                  DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                  request.fixed ? FIXED_PITCH | FF_MODERN : VARIABLE_PITCH | FF_SWISS,
                  request.fixed ? L"Consolas" : L"Tahoma");
  if (!hfont) return nullptr;

  TEXTMETRICW metrics = {};
  SIZE m = {};
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, hfont);
  GetTextMetricsW(dc, &metrics);
  GetTextExtentPoint32W(dc, L"M", 1, &m);
  SelectObject(dc, old);
  DeleteDC(dc);

  auto* info = new XFontStruct();
  info->fid = xwin32::g_next_font++;
  info->min_char_or_byte2 = 32;
  info->max_char_or_byte2 = 255;
  info->ascent = info->min_bounds.ascent = info->max_bounds.ascent = metrics.tmAscent;
  info->descent = info->min_bounds.descent = info->max_bounds.descent = metrics.tmDescent;
  if (request.fixed) {
    info->min_bounds.width = info->max_bounds.width = m.cx;
  } else {
    info->min_bounds.width = metrics.tmAveCharWidth;
    info->max_bounds.width = metrics.tmMaxCharWidth;
  }
  xwin32::g_fonts[info->fid] = {hfont, info};
  return info;
}

int XFreeFont(Display*, XFontStruct* font_struct) {
  if (!font_struct) return 0;
  Lock lock(xwin32::g_mu);
  auto found = xwin32::g_fonts.find(font_struct->fid);
  if (found == xwin32::g_fonts.end()) return 1;
  DeleteObject(found->second.hfont);
  delete found->second.info;
  xwin32::g_fonts.erase(found);
  return 1;
}

int XTextWidth(XFontStruct* font_struct, const char* string, int count) {
  if (!font_struct || !string || count <= 0) return 0;
  Lock lock(xwin32::g_mu);
  auto found = xwin32::g_fonts.find(font_struct->fid);
  if (found == xwin32::g_fonts.end()) return count * font_struct->max_bounds.width;
  // The std::string keeps the first count bytes; widen stops at an embedded NUL.
  const std::wstring text = widen(std::string(string, size_t(count)).c_str());
  SIZE size = {};
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, found->second.hfont);
  GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &size);
  SelectObject(dc, old);
  DeleteDC(dc);
  return size.cx;
}

int XDrawString(Display*, Drawable d, GC gc, int x, int y, const char* string, int length) {
  if (!string) return 0;
  const std::wstring text = widen(std::string(string, size_t(std::max(length, 0))).c_str());
  return draw_with_gc(d, gc, false, [&](HDC hdc, const _XGC&) {
    SetTextAlign(hdc, TA_BASELINE);  // (x, y) is the left end of the baseline, as in X
    TextOutW(hdc, x, y, text.c_str(), int(text.size()));
  });
}

// The same as XDrawString: the box behind the glyphs is left as it was.
int XDrawImageString(Display* display, Drawable d, GC gc, int x, int y, const char* string,
                     int length) {
  return XDrawString(display, d, gc, x, y, string, length);
}
