// The XRender subset on GDI: a picture is a drawable with a clip, and Over of a premultiplied
// ARGB picture is AlphaBlend with the source's own alpha (Src a plain BitBlt). Also the screen's
// resolution, which Xft readers take from the Xft.dpi resource.
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "internal.h"

namespace {

struct PictureImpl {
  Drawable drawable = 0;
  bool clipped = false;
  std::vector<XRectangle> clip;
};

std::map<Picture, PictureImpl>& pictures() {
  static std::map<Picture, PictureImpl> table;
  return table;
}

XRenderPictFormat g_argb{1, 32};
XRenderPictFormat g_screen{2, 24};

int screen_dpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

}  // namespace

const char* XResourceManagerString(Display*) {
  static char text[32];
  std::snprintf(text, sizeof text, "Xft.dpi:\t%d\n", screen_dpi());
  return text;
}

int QVXDisplayWidthMM(Display* display, int screen) {
  return int(QVXDisplayWidth(display, screen) * 25.4 / screen_dpi() + 0.5);
}

Bool XRenderQueryExtension(Display*, int* event_base, int* error_base) {
  if (event_base) *event_base = 0;
  if (error_base) *error_base = 0;
  return True;
}

XRenderPictFormat* XRenderFindStandardFormat(Display*, int format) {
  return format == PictStandardARGB32 ? &g_argb : nullptr;
}

XRenderPictFormat* XRenderFindVisualFormat(Display*, const Visual*) { return &g_screen; }

Picture XRenderCreatePicture(Display*, Drawable drawable, const XRenderPictFormat*, unsigned long,
                             const XRenderPictureAttributes*) {
  Lock lock(xwin32::g_mu);
  if (!find_drawable(drawable)) return 0;
  static Picture next = 1;
  const Picture id = next++;
  pictures()[id].drawable = drawable;
  return id;
}

void XRenderFreePicture(Display*, Picture picture) {
  Lock lock(xwin32::g_mu);
  pictures().erase(picture);
}

void XRenderChangePicture(Display*, Picture picture, unsigned long valuemask,
                          const XRenderPictureAttributes* attributes) {
  Lock lock(xwin32::g_mu);
  auto it = pictures().find(picture);
  if (it == pictures().end() || !(valuemask & CPClipMask) || !attributes) return;
  if (attributes->clip_mask == 0) {
    it->second.clipped = false;
    it->second.clip.clear();
  }
}

void XRenderSetPictureClipRectangles(Display*, Picture picture, int x_origin, int y_origin,
                                     const XRectangle* rects, int n) {
  Lock lock(xwin32::g_mu);
  auto it = pictures().find(picture);
  if (it == pictures().end()) return;
  it->second.clipped = true;
  it->second.clip.clear();
  for (int i = 0; i < n; ++i) {
    XRectangle r = rects[i];
    r.x = short(r.x + x_origin);
    r.y = short(r.y + y_origin);
    it->second.clip.push_back(r);
  }
}

void XRenderComposite(Display*, int op, Picture src, Picture, Picture dst, int src_x, int src_y,
                      int, int, int dst_x, int dst_y, unsigned int width, unsigned int height) {
  Lock lock(xwin32::g_mu);
  auto from = pictures().find(src), to = pictures().find(dst);
  if ((op != PictOpOver && op != PictOpSrc) || from == pictures().end() || to == pictures().end())
    return;
  DrawableImpl* source = find_drawable(from->second.drawable);
  DrawableImpl* target = find_drawable(to->second.drawable);
  if (!source || !target || !source->hdc || !target->hdc || !width || !height) return;
  const int saved = SaveDC(target->hdc);
  if (to->second.clipped) {
    HRGN region = rectangles_region(to->second.clip);
    SelectClipRgn(target->hdc, region);
    DeleteObject(region);
  }
  if (op == PictOpSrc) {
    BitBlt(target->hdc, dst_x, dst_y, int(width), int(height), source->hdc, src_x, src_y, SRCCOPY);
  } else {
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    AlphaBlend(target->hdc, dst_x, dst_y, int(width), int(height), source->hdc, src_x, src_y,
               int(width), int(height), blend);
  }
  RestoreDC(target->hdc, saved);
  target->unshown = true;
}

// Over with a premultiplied colour: one pixel of it blended across the rectangle (Src a fill).
void XRenderFillRectangle(Display*, int op, Picture dst, const XRenderColor* color, int x, int y,
                          unsigned int width, unsigned int height) {
  Lock lock(xwin32::g_mu);
  auto to = pictures().find(dst);
  if ((op != PictOpOver && op != PictOpSrc) || !color || to == pictures().end()) return;
  DrawableImpl* target = find_drawable(to->second.drawable);
  if (!target || !target->hdc || !width || !height) return;
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = 1;
  info.bmiHeader.biHeight = 1;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC source = CreateCompatibleDC(target->hdc);
  HBITMAP pixel = CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!source || !pixel || !bits) {
    if (pixel) DeleteObject(pixel);
    if (source) DeleteDC(source);
    return;
  }
  const BYTE alpha = BYTE(op == PictOpSrc ? 255 : color->alpha >> 8);
  *static_cast<uint32_t*>(bits) = uint32_t(alpha) << 24 | uint32_t(color->red >> 8) << 16 |
                                  uint32_t(color->green >> 8) << 8 | uint32_t(color->blue >> 8);
  HGDIOBJ old = SelectObject(source, pixel);
  const int saved = SaveDC(target->hdc);
  if (to->second.clipped) {
    HRGN region = rectangles_region(to->second.clip);
    SelectClipRgn(target->hdc, region);
    DeleteObject(region);
  }
  BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  AlphaBlend(target->hdc, x, y, int(width), int(height), source, 0, 0, 1, 1, blend);
  RestoreDC(target->hdc, saved);
  SelectObject(source, old);
  DeleteObject(pixel);
  DeleteDC(source);
  target->unshown = true;
}
