// UTF-8 as Unicode defines its well-formed byte sequences: for the text drawn in the window and the
// text that leaves the process in formats that require UTF-8 (JSON, the Prometheus text format).
#pragma once

#include <cstddef>
#include <string>

inline const char* const kQvReplacementUtf8 = "\xef\xbf\xbd";  // U+FFFD

// The length (1..4) of the well-formed UTF-8 character at the start of `p` (n bytes), or 0 when
// none starts there; then `bad` is how many bytes one U+FFFD replaces: the longest start of a
// well-formed character (Unicode's "maximal subpart"), at least 1.
inline size_t qv_utf8_char_length(const unsigned char* p, size_t n, size_t& bad) {
  bad = 1;
  if (n == 0) return 0;
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  // The ranges of Unicode's table of well-formed byte sequences: the second byte's range depends
  // on the lead (no overlong forms, no surrogates, nothing above U+10FFFF); the rest are 80..BF.
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    const bool fits = k < n && p[k] >= (k == 1 ? low : 0x80) && p[k] <= (k == 1 ? high : 0xbf);
    if (!fits) {
      bad = k;
      return 0;
    }
  }
  return length;
}

// The code point of the well-formed character of `length` bytes (as qv_utf8_char_length tells)
// at `p`.
inline char32_t qv_utf8_decode(const unsigned char* p, size_t length) {
  if (length <= 1) return p[0];
  char32_t c = p[0] & (0x7f >> length);
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3f);
  return c;
}

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF, not a surrogate).
inline void qv_utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xc0 | (c >> 6));
    out += char(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += char(0xe0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  } else {
    out += char(0xf0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3f));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  }
}

// Appends `bytes` to `out` as valid UTF-8: each maximal invalid subpart becomes U+FFFD, and each
// whole character is offered to `escape(out, p, length)`, which appends its escaped form and
// returns true, or returns false to have it appended as it is.
template <class Escape>
inline void qv_append_utf8(std::string& out, const std::string& bytes, Escape escape) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    size_t bad = 1;
    const size_t length = qv_utf8_char_length(p + i, n - i, bad);
    if (length == 0) {
      out += kQvReplacementUtf8;
      i += bad;
      continue;
    }
    if (!escape(out, p + i, length)) out.append(bytes, i, length);
    i += length;
  }
}
