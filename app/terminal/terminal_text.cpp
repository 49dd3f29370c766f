#include "terminal/terminal_text.h"

#include <cwchar>
#include <utility>
#include <vector>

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

const char* ellipsis(TerminalCharset charset) {
  return charset == TerminalCharset::utf8 ? "\u2026" : "..";
}

namespace {

int ellipsis_columns(TerminalCharset charset) { return charset == TerminalCharset::utf8 ? 1 : 2; }

// The characters of `safe` from its start that fit in `width` columns, and the columns they take.
std::string head_of(const std::string& safe, int width, TerminalCharset charset, int& used) {
  std::string head;
  used = 0;
  each_character(safe, charset, [&](size_t at, size_t length, int w) {
    if (used + w > width) return false;
    head.append(safe, at, length);
    used += w;
    return true;
  });
  return head;
}

// The same from its end.
std::string tail_of(const std::string& safe, int width, TerminalCharset charset, int& used) {
  std::vector<std::pair<size_t, int>> characters;  // offset and columns of each
  each_character(safe, charset, [&](size_t at, size_t, int w) {
    characters.emplace_back(at, w);
    return true;
  });
  used = 0;
  size_t from = safe.size();
  for (auto it = characters.rbegin(); it != characters.rend() && used + it->second <= width; ++it) {
    used += it->second;
    from = it->first;
  }
  return safe.substr(from);
}

}  // namespace

std::string fit_text(const std::string& safe, int width, TerminalCharset charset,
                     bool right_aligned) {
  if (width <= 0) return "";
  const int columns = text_columns(safe, charset);
  if (columns <= width) {
    const std::string pad(size_t(width - columns), ' ');
    return right_aligned ? pad + safe : safe + pad;
  }
  // The mark only where it leaves room for some of the text.
  const int mark = width > ellipsis_columns(charset) + 1 ? ellipsis_columns(charset) : 0;
  int used = 0;
  std::string cut = head_of(safe, width - mark, charset, used);
  cut.append(size_t(width - mark - used), ' ');
  if (mark) cut += ellipsis(charset);
  return cut;
}

std::string fit_middle(const std::string& safe, int width, TerminalCharset charset) {
  const int mark = ellipsis_columns(charset);
  if (text_columns(safe, charset) <= width || width < mark + 2)
    return fit_text(safe, width, charset);
  const int room = width - mark;
  int head_used = 0, tail_used = 0;
  std::string cut = head_of(safe, room / 2, charset, head_used);  // the end tells more apart
  const std::string tail = tail_of(safe, room - head_used, charset, tail_used);
  cut += ellipsis(charset);
  cut += tail;
  cut.append(size_t(room - head_used - tail_used), ' ');
  return cut;
}

std::string wrap_words(const std::string& text, int width) {
  if (width < 1) width = 1;
  std::string out, line;
  auto end_line = [&] {
    out += line + "\n";
    line.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    const size_t blank = text.find(' ', i);
    std::string word = text.substr(i, blank == std::string::npos ? std::string::npos : blank - i);
    i = blank == std::string::npos ? text.size() : blank + 1;
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() > size_t(width)) end_line();
    while (word.size() > size_t(width)) {  // longer than a whole line
      if (!line.empty()) end_line();
      line = word.substr(0, size_t(width));
      word.erase(0, size_t(width));
      end_line();
    }
    if (word.empty()) continue;
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty() || out.empty()) end_line();
  return out;
}
