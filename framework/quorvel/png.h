// PNG writer and window screenshot, with no image or compression library.
//
// The file is: the 8-byte signature, IHDR (8-bit RGB, no interlace), one IDAT holding a zlib
// stream of stored (uncompressed) deflate blocks of at most 65535 bytes, and IEND. Every row of
// the raw data starts with filter byte 0. Chunks carry the PNG CRC-32 (computed bit by bit) of
// their type and data; the zlib stream ends with the Adler-32 of the raw data.
//
// The writer never leaves a half-written picture at the target: it writes a temporary file
// beside it, checks every write and the close, and renames it over the target only then.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "files.h"
#include "os.h"
#include "retained.h"
#include "xlib.h"

namespace qv_detail {

inline uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

inline uint32_t adler32(const std::vector<uint8_t>& data) {
  uint32_t a = 1, b = 0;
  for (uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

inline void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

inline void put_chunk(std::vector<uint8_t>& out, const char type[4],
                      const std::vector<uint8_t>& data) {
  put_be32(out, uint32_t(data.size()));
  size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uint32_t crc = crc32_update(0xFFFFFFFFu, out.data() + type_at, 4 + data.size());
  put_be32(out, crc ^ 0xFFFFFFFFu);
}

// A zlib stream of stored deflate blocks.
inline std::vector<uint8_t> zlib_stored(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> z = {0x78, 0x01};
  z.reserve(raw.size() + raw.size() / 65535 * 5 + 16);
  size_t at = 0;
  do {
    size_t n = std::min<size_t>(65535, raw.size() - at);
    bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(uint8_t(n));
    z.push_back(uint8_t(n >> 8));
    z.push_back(uint8_t(~n));
    z.push_back(uint8_t(~n >> 8));
    z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
    at += n;
  } while (at < raw.size());
  put_be32(z, adler32(raw));
  return z;
}

}  // namespace qv_detail

// The bytes of a PNG file of `rgb` (width * height * 3 bytes, rows top to bottom).
inline std::vector<uint8_t> qv_png_encode(int width, int height, const std::vector<uint8_t>& rgb) {
  using namespace qv_detail;
  size_t row = size_t(width) * 3;
  std::vector<uint8_t> raw;
  raw.reserve((row + 1) * size_t(height));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + long(row * size_t(y)),
               rgb.begin() + long(row * size_t(y + 1)));
  }
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, uint32_t(width));
  put_be32(ihdr, uint32_t(height));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", zlib_stored(raw));
  put_chunk(png, "IEND", {});
  return png;
}

// Writes the picture to a new file of a short random name beside `path` (created exclusively,
// never through a link planted there) and renames it over `path` once every byte is written.
// A target that exists and is not a regular file (a device, a FIFO, a directory) is refused.
inline bool qv_write_png_rgb(const std::string& path, int width, int height,
                             const std::vector<uint8_t>& rgb, std::string& error) {
  const std::string failed = "cannot write screenshot " + path + ": ";
  if (width < 1 || height < 1 || rgb.size() != size_t(width) * size_t(height) * 3) {
    error = failed + "the picture has the wrong size";
    return false;
  }
  const qv_os::FileKind kind = qv_os::file_kind(path);
  if (kind != qv_os::FileKind::missing && kind != qv_os::FileKind::regular) {
    error = failed + "it exists and is " + qv_os::kind_name(kind) + ", not a regular file";
    return false;
  }
  qv_make_parent_dirs(path);
  std::vector<uint8_t> png = qv_png_encode(width, height, rgb);

  if (!qv_replace_file(path, reinterpret_cast<const char*>(png.data()), png.size())) {
    error = failed + std::strerror(errno);
    return false;
  }
  return true;
}

// One capture of a drawable's pixels as RGB bytes; false when XGetImage fails. A window is read
// only when the server can give it (QVXWindowCapturable); a pixmap always can.
inline bool qv_capture_rgb(Display* display, Drawable drawable, bool is_window, int width,
                           int height, std::vector<uint8_t>& rgb, std::string& error) {
  XImage* image = !is_window || QVXWindowCapturable(display, drawable, width, height)
                      ? XGetImage(display, drawable, 0, 0, unsigned(width), unsigned(height),
                                  AllPlanes, ZPixmap)
                      : nullptr;
  if (!image) {
    error = "XGetImage failed";
    return false;
  }
  rgb.assign(size_t(width) * size_t(height) * 3, 0);
  uint8_t* out = rgb.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      *out++ = uint8_t(p >> 16);
      *out++ = uint8_t(p >> 8);
      *out++ = uint8_t(p);
    }
  }
  XDestroyImage(image);
  return true;
}

inline bool qv_capture_window_rgb(Display* display, Window window, int width, int height,
                                  std::vector<uint8_t>& rgb, std::string& error) {
  return qv_capture_rgb(display, window, true, width, height, rgb, error);
}

// Captures the window's last whole frame, or the window itself before there is one (its own
// size; width and height only when its attributes cannot be read), and writes it to `path`.
// Called holding the display lock, so no frame is half drawn meanwhile. Each capture follows a
// sync and a 300 ms pause so drawing can finish; a picture that is all black is taken again,
// three times at most.
inline bool qv_screenshot_window(Display* display, Window window, int width, int height,
                                 const std::string& path, std::string& error) {
  std::vector<uint8_t> rgb;
  bool black = true;
  for (int attempt = 0; attempt < 3 && black; ++attempt) {
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Drawable source = xf::frame_last_complete(display, window, width, height);
    const bool is_window = !source;
    XWindowAttributes attributes;
    if (is_window) {
      source = window;
      if (XGetWindowAttributes(display, window, &attributes)) {
        width = attributes.width;
        height = attributes.height;
      }
    }
    if (!qv_capture_rgb(display, source, is_window, width, height, rgb, error)) return false;
    black = true;
    for (uint8_t channel : rgb) {
      if (channel) {
        black = false;
        break;
      }
    }
  }
  if (black) {
    error = "screenshot is solid black after retries";
    return false;
  }
  return qv_write_png_rgb(path, width, height, rgb, error);
}
