// The drawable table and the off-screen back buffers that every window and pixmap draws into.
#include "internal.h"

#include <algorithm>
#include <cstring>

DrawableImpl* find_drawable(XID id) {
  if (id == 0 || id > xwin32::g_drawables.size()) return nullptr;
  return xwin32::g_drawables[id - 1].get();
}

DrawableImpl* find_window(XID id) {
  DrawableImpl* d = find_drawable(id);
  return d && d->hwnd ? d : nullptr;
}

bool make_dib(DrawableImpl& d, int w, int h) {
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  d.bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  d.hdc = d.bitmap && bits ? CreateCompatibleDC(nullptr) : nullptr;
  if (!d.hdc) {
    free_dib(d);
    return false;
  }
  SelectObject(d.hdc, d.bitmap);
  d.pixels = static_cast<uint32_t*>(bits);
  d.width = w;
  d.height = h;
  return true;
}

void free_dib(DrawableImpl& d) {
  if (d.hdc) DeleteDC(d.hdc);
  if (d.bitmap) DeleteObject(d.bitmap);
  d.hdc = nullptr;
  d.bitmap = nullptr;
  d.pixels = nullptr;
}

void fill_pixels(DrawableImpl& d, unsigned long pixel) {
  if (d.pixels) std::fill_n(d.pixels, size_t(d.width) * size_t(d.height), uint32_t(pixel));
  d.unshown = true;
}

void resize_dib(DrawableImpl& d, int w, int h) {
  if (w <= 0 || h <= 0 || (w == d.width && h == d.height)) return;
  DrawableImpl fresh;
  fresh.background = d.background;
  if (!make_dib(fresh, w, h)) return;
  fill_pixels(fresh, d.background);
  if (d.pixels) {
    int cols = std::min(d.width, w), rows = std::min(d.height, h);
    for (int y = 0; y < rows; ++y)
      memcpy(fresh.pixels + size_t(y) * w, d.pixels + size_t(y) * d.width, size_t(cols) * 4);
  }
  free_dib(d);
  d.unshown = true;
  d.hdc = fresh.hdc;
  d.bitmap = fresh.bitmap;
  d.pixels = fresh.pixels;
  d.width = w;
  d.height = h;
}

std::wstring widen(const char* s) {
  if (!s) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, &out[0], n);
  out.resize(size_t(n - 1));  // drop the terminating NUL
  return out;
}
