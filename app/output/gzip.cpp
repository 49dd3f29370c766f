#include "output/gzip.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "runtime_library.h"

namespace {

struct Zlib {
  decltype(&deflateInit2_) init = nullptr;
  decltype(&deflate) deflate_some = nullptr;
  decltype(&deflateEnd) end = nullptr;
  decltype(&deflateBound) bound = nullptr;
  std::string error;  // why it could not be loaded; empty when it was
};

const Zlib& zlib() {
  static const Zlib loaded = [] {
    Zlib z;
    RuntimeLibrary library("libz.so.1", "");
    library.find(z.init, "deflateInit2_");
    library.find(z.deflate_some, "deflate");
    library.find(z.end, "deflateEnd");
    library.find(z.bound, "deflateBound");
    z.error = library.error();
    return z;
  }();
  return loaded;
}

bool same_word(const char* text, size_t length, const char* word) {
  if (std::strlen(word) != length) return false;
  for (size_t i = 0; i < length; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

// Whether the parameters after a coding (";q=0.5;x=y") leave it acceptable: any q but zero.
bool acceptable(const char* params, const char* end) {
  for (const char* at = params; at < end;) {
    while (at < end && (*at == ';' || *at == ' ' || *at == '\t')) ++at;
    const char* next = at;
    while (next < end && *next != ';') ++next;
    if (next - at >= 2 && (at[0] == 'q' || at[0] == 'Q') && at[1] == '=') {
      const std::string value(at + 2, next);
      return std::strtod(value.c_str(), nullptr) > 0;
    }
    at = next;
  }
  return true;
}

}  // namespace

bool accepts_gzip(const char* accept_encoding) {
  if (!accept_encoding) return false;
  bool star = false, gzip = false, gzip_refused = false;
  for (const char* at = accept_encoding; *at;) {
    while (*at == ',' || *at == ' ' || *at == '\t') ++at;
    const char* end = at;
    while (*end && *end != ',') ++end;
    const char* name_end = at;
    while (name_end < end && *name_end != ';' && *name_end != ' ' && *name_end != '\t') ++name_end;
    const size_t length = size_t(name_end - at);
    const bool ok = acceptable(name_end, end);
    if (same_word(at, length, "gzip") || same_word(at, length, "x-gzip")) {
      gzip = gzip || ok;
      gzip_refused = gzip_refused || !ok;
    } else if (same_word(at, length, "*")) {
      star = ok;
    }
    at = end;
  }
  return gzip || (star && !gzip_refused);
}

bool gzip_bytes(const char* data, size_t size, std::string& out, std::string& error) {
  const Zlib& z = zlib();
  if (!z.error.empty()) {
    error = z.error;
    return false;
  }
  z_stream stream{};
  // 15 window bits, and 16 more for the gzip header and trailer.
  if (z.init(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY,
             ZLIB_VERSION, int(sizeof stream)) != Z_OK) {
    error = "cannot start zlib's compression";
    return false;
  }
  // The bound is what the text can grow to, plus the gzip header and trailer: one pass.
  out.resize(size_t(z.bound(&stream, uLong(size))) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = uInt(size);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = uInt(out.size());
  const int result = z.deflate_some(&stream, Z_FINISH);
  out.resize(stream.total_out);
  z.end(&stream);
  if (result != Z_STREAM_END) {
    error = "zlib could not compress the text";
    return false;
  }
  return true;
}
