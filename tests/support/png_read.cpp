#include "png_read.h"

#include <png.h>

#include <cstring>

uint32_t DecodedPng::pixel(int x, int y) const {
  const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

DecodedPng read_png(const std::string& path) {
  DecodedPng out;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str())) {
    image.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
      out.ok = true;
      out.width = int(image.width);
      out.height = int(image.height);
      return out;
    }
  }
  out.error = image.message;
  out.rgb.clear();
  png_image_free(&image);
  return out;
}
