// Colours on the one TrueColor visual, client-side images and their transfer to and from drawables.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "internal.h"

// [SECTION] Colours

namespace {

const std::map<std::string, unsigned long>& named_colours() {
  static const std::map<std::string, unsigned long> table = {
      {"black", 0x000000}, {"white", 0xffffff},  {"red", 0xff0000},    {"green", 0x00ff00},
      {"blue", 0x0000ff},  {"yellow", 0xffff00}, {"cyan", 0x00ffff},   {"magenta", 0xff00ff},
      {"gray", 0x808080},  {"grey", 0x808080},   {"orange", 0xffa500}, {"purple", 0x800080},
  };
  return table;
}

// 8-bit channels of a pixel as X's 16-bit intensities (each byte repeated).
void set_channels(XColor& color, unsigned long pixel) {
  color.red = static_cast<unsigned short>(((pixel >> 16) & 0xff) * 257);
  color.green = static_cast<unsigned short>(((pixel >> 8) & 0xff) * 257);
  color.blue = static_cast<unsigned short>((pixel & 0xff) * 257);
}

}  // namespace

Status XAllocColor(Display*, Colormap, XColor* color) {
  if (!color) return 0;
  color->pixel = (unsigned long)(color->red >> 8) << 16 | (unsigned long)(color->green >> 8) << 8 |
                 (unsigned long)(color->blue >> 8);
  return 1;
}

int XQueryColor(Display*, Colormap, XColor* color) {
  if (!color) return 0;
  set_channels(*color, color->pixel);
  return 1;
}

Status XAllocNamedColor(Display*, Colormap, const char* name, XColor* screen_def,
                        XColor* exact_def) {
  auto found = named_colours().find(name ? name : "");
  const bool known = found != named_colours().end();
  for (XColor* out : {screen_def, exact_def}) {
    if (!out) continue;
    out->pixel = known ? found->second : 0;
    if (known) {
      set_channels(*out, out->pixel);
    } else {
      out->red = out->green = out->blue = 0;
    }
  }
  return known ? 1 : 0;
}

// [SECTION] Images

XImage* XCreateImage(Display*, Visual*, unsigned int depth, int format, int offset, char* data,
                     unsigned int width, unsigned int height, int bitmap_pad, int bytes_per_line) {
  auto* image = new XImage();
  image->width = int(width);
  image->height = int(height);
  image->xoffset = offset;
  image->format = format;
  image->data = data;
  image->depth = int(depth);
  image->byte_order = LSBFirst;
  image->bitmap_bit_order = LSBFirst;
  image->bitmap_unit = 32;
  image->bitmap_pad = bitmap_pad ? bitmap_pad : 32;
  image->red_mask = 0xff0000;
  image->green_mask = 0x00ff00;
  image->blue_mask = 0x0000ff;
  if (depth <= 1) {
    image->bits_per_pixel = 1;
    image->bytes_per_line = bytes_per_line ? bytes_per_line : int((width + 7) / 8);
  } else {
    image->bits_per_pixel = 32;
    image->bytes_per_line = bytes_per_line ? bytes_per_line : int(width * 4);
  }
  return image;
}

int XDestroyImage(XImage* image) {
  if (!image) return 0;
  free(image->data);
  delete image;
  return 1;
}

namespace {

bool inside(const XImage* image, int x, int y) {
  return image && image->data && x >= 0 && y >= 0 && x < image->width && y < image->height;
}

// The 32-bit word of an image pixel; memcpy because rows need not be 4-byte aligned.
uint32_t* word_at(XImage* image, int x, int y) {
  return reinterpret_cast<uint32_t*>(image->data + size_t(y) * image->bytes_per_line +
                                     size_t(x) * 4);
}

}  // namespace

unsigned long XGetPixel(XImage* image, int x, int y) {
  if (!inside(image, x, y)) return 0;
  if (image->bits_per_pixel == 1) {
    auto byte = static_cast<unsigned char>(image->data[size_t(y) * image->bytes_per_line + x / 8]);
    return (byte >> (x % 8)) & 1;
  }
  uint32_t word;
  memcpy(&word, word_at(image, x, y), 4);
  return word & 0xffffff;
}

int XPutPixel(XImage* image, int x, int y, unsigned long pixel) {
  if (!inside(image, x, y)) return 0;
  if (image->bits_per_pixel == 1) {
    char& byte = image->data[size_t(y) * image->bytes_per_line + x / 8];
    const char bit = char(1 << (x % 8));
    byte = pixel ? char(byte | bit) : char(byte & ~bit);
    return 1;
  }
  const uint32_t word = uint32_t(pixel);
  memcpy(word_at(image, x, y), &word, 4);
  return 1;
}

XImage* XGetImage(Display*, Drawable d, int x, int y, unsigned int width, unsigned int height,
                  unsigned long, int format) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* source = find_drawable(d);
  if (!source || !source->pixels) return nullptr;
  char* data = static_cast<char*>(malloc(size_t(width) * height * 4));
  if (!data) return nullptr;
  XImage* image =
      XCreateImage(xwin32::g_display, nullptr, 32, format, 0, data, width, height, 32, 0);
  auto* out = reinterpret_cast<uint32_t*>(data);
  for (unsigned i = 0; i < height; ++i) {
    for (unsigned j = 0; j < width; ++j) {
      const int64_t sx = int64_t(x) + j, sy = int64_t(y) + i;
      const bool in = sx >= 0 && sy >= 0 && sx < source->width && sy < source->height;
      out[size_t(i) * width + j] = in ? source->pixels[sy * source->width + sx] : 0;
    }
  }
  return image;
}

int XPutImage(Display*, Drawable d, GC gc, XImage* image, int src_x, int src_y, int dest_x,
              int dest_y, unsigned int width, unsigned int height) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* target = find_drawable(d);
  if (!gc && xwin32::g_display) gc = xwin32::g_display->default_gc;
  if (!target || !target->pixels || !image || !image->data) return 0;
  target->unshown = true;
  // A 32-bit pixmap (an ARGB picture's) keeps the alpha byte that XGetPixel leaves out.
  const bool with_alpha = target->depth == 32 && image->bits_per_pixel == 32;
  auto value = [&](unsigned i, unsigned j) {
    const int x = int(src_x + int64_t(j)), y = int(src_y + int64_t(i));
    if (with_alpha && inside(image, x, y)) {
      uint32_t word;
      memcpy(&word, word_at(image, x, y), 4);
      return word;
    }
    return uint32_t(XGetPixel(image, x, y));
  };

  if (!gc || (!gc->clip_mask && !gc->has_clip_rects)) {
    for (unsigned i = 0; i < height; ++i) {
      const int64_t ty = int64_t(dest_y) + i;
      if (ty < 0 || ty >= target->height) continue;
      for (unsigned j = 0; j < width; ++j) {
        const int64_t tx = int64_t(dest_x) + j;
        if (tx >= 0 && tx < target->width) target->pixels[ty * target->width + tx] = value(i, j);
      }
    }
    return 1;
  }

  // Clipped: the values go through a buffer of their own and BitBlt, which honours the region.
  DrawableImpl staging;
  if (!make_dib(staging, int(width), int(height))) return 0;
  for (unsigned i = 0; i < height; ++i)
    for (unsigned j = 0; j < width; ++j) staging.pixels[size_t(i) * width + j] = value(i, j);
  {
    Applied applied;
    apply_gc(applied, *target, gc, false);
    BitBlt(target->hdc, dest_x, dest_y, int(width), int(height), staging.hdc, 0, 0, SRCCOPY);
  }
  free_dib(staging);
  return 1;
}
