// The strings that leave the process as JSON and as Prometheus label values. Input: any bytes.
// Properties: the output is valid UTF-8 with nothing raw that the format forbids, and reading
// it back with a decoder written here from the formats' rules gives the input whenever the
// input was valid UTF-8 (otherwise the input with U+FFFD in place of the bad bytes).
#include <cstdint>
#include <string>

#include <quorvel/utf8.h>

#include "fuzz_check.h"
#include "output/json.h"
#include "output/metrics.h"

namespace {

bool valid_utf8(const std::string& s, std::string* replaced = nullptr) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  bool valid = true;
  for (size_t i = 0; i < s.size();) {
    size_t bad = 1;
    const size_t length = qv_utf8_char_length(p + i, s.size() - i, bad);
    if (length == 0) {
      valid = false;
      if (replaced) *replaced += kQvReplacementUtf8;
      i += bad;
    } else {
      if (replaced) replaced->append(s, i, length);
      i += length;
    }
  }
  return valid;
}

// A JSON string literal (RFC 8259 section 7) back to its bytes; false when it is not one.
bool decode_json(const std::string& text, std::string& out) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"') return false;  // must be escaped
    if (c != '\\') {
      out += char(c);
      continue;
    }
    if (++i + 1 >= text.size()) return false;
    const char e = text[i];
    if (e == '"' || e == '\\' || e == '/') {
      out += e;
    } else if (e == 'u') {
      if (i + 4 >= text.size() - 1) return false;
      unsigned code = 0;
      for (int k = 1; k <= 4; ++k) {
        const char h = text[i + size_t(k)];
        code <<= 4;
        if (h >= '0' && h <= '9')
          code |= unsigned(h - '0');
        else if (h >= 'a' && h <= 'f')
          code |= unsigned(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F')
          code |= unsigned(h - 'A' + 10);
        else
          return false;
      }
      if (code >= 0xd800 && code <= 0xdfff) return false;  // never written
      qv_utf8_append(out, char32_t(code));
      i += 4;
    } else {
      const char* from = "bfnrt";
      const char* to = "\b\f\n\r\t";
      const char* at = std::char_traits<char>::find(from, 5, e);
      if (!at) return false;
      out += to[at - from];
    }
  }
  return true;
}

// A label value of the text format: \\, \" and \n, nothing else escaped, no raw line feed.
bool decode_label(const std::string& text, std::string& out) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '"') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i + 1 >= text.size()) return false;
    if (text[i] == '\\' || text[i] == '"')
      out += text[i];
    else if (text[i] == 'n')
      out += '\n';
    else
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string expected;
  valid_utf8(input, &expected);

  std::string json;
  json_append_string(json, input);
  FUZZ_CHECK(valid_utf8(json));
  std::string from_json;
  FUZZ_CHECK(decode_json(json, from_json));
  FUZZ_CHECK(from_json == expected);

  std::string label;
  metrics_append_label_value(label, input);
  FUZZ_CHECK(valid_utf8(label));
  std::string from_label;
  FUZZ_CHECK(decode_label(label, from_label));
  FUZZ_CHECK(from_label == expected);
  return 0;
}
