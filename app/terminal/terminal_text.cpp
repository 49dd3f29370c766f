#include "terminal/terminal_text.h"

#include <cwchar>

namespace {

// The length of the UTF-8 sequence starting at `i` and its code point; 0 when the bytes there
// are not a valid, shortest-form sequence.
size_t utf8_sequence(const std::string& s, size_t i, char32_t& code) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3f);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

int code_columns(char32_t code) {
  if (code < 0x80) return 1;
  return wcwidth(wchar_t(code));
}

}  // namespace

std::string terminal_safe(const std::string& text, TerminalCharset charset) {
  std::string safe;
  safe.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x20 || lead == 0x7f) {
      safe += '?';
      ++i;
      continue;
    }
    if (lead < 0x80) {
      safe += char(lead);
      ++i;
      continue;
    }
    char32_t code = 0;
    const size_t length = utf8_sequence(text, i, code);
    if (length == 0) {
      safe += '?';  // one '?' per stray byte, as the window shows them
      ++i;
      continue;
    }
    // A combining or zero-width character would join the cell before it: it is not shown.
    const bool shown = charset == TerminalCharset::utf8 && code >= 0xa0 && code_columns(code) > 0;
    if (shown)
      safe.append(text, i, length);
    else
      safe += '?';
    i += length;
  }
  return safe;
}

namespace {

// Calls f(offset, length, columns) for each character of a terminal_safe text.
template <class F>
void each_character(const std::string& safe, TerminalCharset charset, F&& f) {
  for (size_t i = 0; i < safe.size();) {
    char32_t code = 0;
    size_t length = charset == TerminalCharset::utf8 ? utf8_sequence(safe, i, code) : 1;
    if (length == 0) length = 1;
    const int columns = length == 1 ? 1 : code_columns(code);
    if (!f(i, length, columns < 1 ? 1 : columns)) return;
    i += length;
  }
}

}  // namespace

int text_columns(const std::string& safe, TerminalCharset charset) {
  int total = 0;
  each_character(safe, charset, [&](size_t, size_t, int columns) {
    total += columns;
    return true;
  });
  return total;
}

std::string fit_text(const std::string& safe, int width, TerminalCharset charset,
                     bool right_aligned) {
  if (width <= 0) return "";
  const int columns = text_columns(safe, charset);
  if (columns <= width) {
    const std::string pad(size_t(width - columns), ' ');
    return right_aligned ? pad + safe : safe + pad;
  }
  const int mark = width >= 4 ? 2 : 0;  // ".." only where it leaves room for the text
  std::string cut;
  int used = 0;
  each_character(safe, charset, [&](size_t at, size_t length, int w) {
    if (used + w > width - mark) return false;
    cut.append(safe, at, length);
    used += w;
    return true;
  });
  cut.append(size_t(width - mark - used), ' ');
  cut.append(size_t(mark), '.');
  return cut;
}
