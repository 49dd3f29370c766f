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
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// The directories that lead to `path`, outermost first: "a/b/c.png" gives "a", "a/b". With
// `windows`, '\\' separates too, and a drive ("C:") or a UNC share ("\\\\server\\share") is kept
// whole as the start, never made.
inline std::vector<std::string> qv_parent_directories(const std::string& path, bool windows) {
  auto separator = [&](char c) { return c == '/' || (windows && c == '\\'); };
  size_t start = 0;  // where the directories that may be missing begin
  if (windows && path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    size_t server_end = 2;
    while (server_end < path.size() && !separator(path[server_end])) ++server_end;
    start = server_end + 1;
    while (start < path.size() && !separator(path[start])) ++start;
  } else if (windows && path.size() >= 2 && path[1] == ':' &&
             ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    start = 2;
  }
  std::vector<std::string> dirs;
  for (size_t i = start; i < path.size(); ++i) {
    // Not the root, the drive or share itself, nor the empty name between two separators.
    if (!separator(path[i]) || i == 0 || i == start || separator(path[i - 1])) continue;
    dirs.push_back(path.substr(0, i));
  }
  return dirs;
}

// Creates the missing directories that lead to `path`, with this system's separators.
inline void qv_make_parent_dirs(const std::string& path) {
  for (const std::string& dir : qv_parent_directories(path, qv_os::kWindows))
    qv_os::make_directory(dir);
}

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

// The directory part of `path` with its last separator ("" for a bare name).
inline std::string qv_directory_prefix(const std::string& path) {
  size_t at = path.find_last_of(qv_os::kWindows ? "/\\:" : "/");
  return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

// A new file beside `path` with a short random name no other file has (created exclusively,
// never through a link planted there, so a 254-byte file name still works); -1 with errno set
// when none can be made.
inline int qv_create_beside(const std::string& path, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = qv_directory_prefix(path) + ".vt" + qv_os::random_letters(6);
    const int fd = qv_os::create_exclusive(name);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Removes the files qv_create_beside made beside `path` that are older than `seconds`: a writer
// killed between creating and renaming one leaves it, and no later write would take its name.
// A young one may be another writer's at work, so it stays.
inline void qv_remove_stale_beside(const std::string& path, double seconds = 60) {
  namespace fs = std::filesystem;
  const std::string prefix = qv_directory_prefix(path);
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(prefix.empty() ? "." : prefix, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 9 || name.compare(0, 3, ".vt") != 0) continue;
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
                               3) != std::string::npos)
      continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const auto written = fs::last_write_time(it->path(), file_ec);
    if (file_ec || std::chrono::duration<double>(now - written).count() < seconds) continue;
    fs::remove(it->path(), file_ec);
  }
}

// Writes the bytes to a new file beside `path` and renames it over `path` once every byte is
// written, so a reader sees the old file or the new one, never half of one. False with errno
// set; the new file is then removed.
inline bool qv_replace_file(const std::string& path, const char* data, size_t size) {
  std::string temporary;
  const int fd = qv_create_beside(path, temporary);
  if (fd < 0) return false;
  bool ok = qv_os::write_all(fd, data, size);
  int saved = errno;
  if (!qv_os::close_fd(fd) && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && !qv_os::rename_over(temporary, path)) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    qv_os::remove_file(temporary);
    errno = saved;
  }
  return ok;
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

// libX11 answers XGetImage of a window that is unmapped or reaches past the screen (a
// --geometry larger than the display) with an X error whose default handler ends the program.
// Such a window is refused here instead, without swapping the process-wide error handler under
// the main thread's feet. The Win32 backend reads its back buffer and has no such limit.
inline bool qv_window_capturable(Display* display, Window window, int width, int height) {
#ifdef _WIN32
  (void)display, (void)window, (void)width, (void)height;
  return true;
#else
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return true;  // let XGetImage decide
  if (attributes.map_state != IsViewable) return false;
  int x = 0, y = 0;
  Window child;
  if (!XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child)) return false;
  const Screen* screen = attributes.screen;
  return x >= 0 && y >= 0 && x + width <= WidthOfScreen(screen) &&
         y + height <= HeightOfScreen(screen);
#endif
}

// One capture of a drawable's pixels as RGB bytes; false when XGetImage fails. A window is read
// only when the server can give it (qv_window_capturable); a pixmap always can.
inline bool qv_capture_rgb(Display* display, Drawable drawable, bool is_window, int width,
                           int height, std::vector<uint8_t>& rgb, std::string& error) {
  XImage* image = !is_window || qv_window_capturable(display, drawable, width, height)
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
