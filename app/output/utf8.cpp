#include "output/utf8.h"

size_t utf8_char_length(const unsigned char* p, size_t n, size_t& bad) {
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
