// Text that leaves the process in formats that require UTF-8 (JSON, the Prometheus text format).
#pragma once

#include <cstddef>
#include <string>

// The length (1..4) of the well-formed UTF-8 character at the start of `p` (n bytes), or 0 when
// none starts there; then `bad` is how many bytes one U+FFFD replaces: the longest start of a
// well-formed character (Unicode's "maximal subpart"), at least 1.
size_t utf8_char_length(const unsigned char* p, size_t n, size_t& bad);

inline const char* const kReplacementCharacter = "\xef\xbf\xbd";  // U+FFFD as UTF-8
