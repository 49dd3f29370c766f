// The label's word wrap. Input: the label's width, a flag byte (word wrap, mnemonics, the
// rounded design's padding), then the text. Widths come from the font-less measure, 8 pixels a
// byte, so no X server is needed.
#include <quorvel/widgets/label.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

int width_of(const std::string& s) { return xf::text_width_cached(nullptr, s); }

std::string without_spaces(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

std::string join(const std::vector<std::string>& lines) {
  std::string all;
  for (size_t i = 0; i < lines.size(); ++i) all += (i ? " " : "") + lines[i];
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in{data, size};
  const int width = in.next() * 4;  // 0 to 1020 pixels
  const unsigned flags = in.next();
  xf::design_ref() = Design{};
  xf::design_ref().enabled = flags & 4;

  GtkLabel label(nullptr, 0, 0, nullptr, nullptr, 0, 0, width, 20);
  label.word_wrap = flags & 1;
  label.mnemonic_prefix = flags & 2;
  label.set_text(std::string(reinterpret_cast<const char*>(data) + in.at, size - in.at));

  const std::string shown = label.strip_mnemonics();
  FUZZ_CHECK(shown.size() <= label.text.size());
  if (!label.mnemonic_prefix) FUZZ_CHECK(shown == label.text);

  const SStyle style;
  const std::vector<std::string> lines = label.wrap_lines(style);
  FUZZ_CHECK(!lines.empty());
  if (!label.word_wrap) {
    FUZZ_CHECK(lines.size() == 1 && lines[0] == shown);
    return 0;
  }
  // Breaks fall only on spaces and every other byte stays, in order. Spaces go only where an
  // empty word (a run of spaces, or a leading one) starts a line, so without those the lines
  // join back into the text.
  FUZZ_CHECK(without_spaces(join(lines)) == without_spaces(shown));
  if (shown.find("  ") == std::string::npos && (shown.empty() || shown[0] != ' '))
    FUZZ_CHECK(join(lines) == shown);
  const int avail = width - 2 * qv_text_pad(style);
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line wider than the label is a single word (a number with the words beside it counts
    // as one) that fits nowhere.
    if (GtkLabel::unbreakable_words(lines[i]).size() > 1) FUZZ_CHECK(width_of(lines[i]) <= avail);
    // Greedy: the next line's first word did not fit on this one.
    if (i + 1 < lines.size() && !lines[i].empty()) {
      const std::string next = GtkLabel::unbreakable_words(lines[i + 1]).front();
      FUZZ_CHECK(width_of(lines[i] + " " + next) > avail);
    }
  }
  return 0;
}
