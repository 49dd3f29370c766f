// The entry's input handling. Input: a settings byte, a max length, a printable start text up
// to the first NUL, then events of two bytes each (kind, argument; a typed key takes up to
// three more bytes of text, up to a NUL). Widths come from the font-less measure, 8 pixels a
// byte, so no X server is needed.
#include <quorvel/widgets/entry.h>

#include <cstdint>
#include <string>

#include "fuzz_check.h"

namespace {

const KeySym kKeys[] = {XK_Left,   XK_Right,  XK_Home,     XK_End, XK_BackSpace,
                        XK_Delete, XK_Return, XK_KP_Enter, XK_a,   XK_0,
                        XK_space,  XK_Tab,    XK_Escape,   XK_F1};

bool printable(const std::string& s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

void check_state(const GtkEntry& e) {
  FUZZ_CHECK(e.cursor >= 0 && e.cursor <= e.size());
  FUZZ_CHECK(e.anchor >= 0 && e.anchor <= e.size());
  FUZZ_CHECK(e.scroll_x >= 0);
  FUZZ_CHECK(printable(e.text));
  if (e.max_length > 0) FUZZ_CHECK(e.size() <= e.max_length);
  for (char c : e.text) {
    if (e.digits_only) FUZZ_CHECK(c >= '0' && c <= '9');
    if (e.char_case == 1) FUZZ_CHECK(!(c >= 'a' && c <= 'z'));
    if (e.char_case == 2) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in{data, size};
  const unsigned settings = in.next();
  xf::design_ref() = Design{};
  SStyle_Manager styles{};  // no styles: the font-less fallback
  GtkEntry e(nullptr, 0, 0, nullptr, &styles, 10, 10, 120, 30);
  e.digits_only = settings & 1;
  e.char_case = (settings >> 1) & 3;
  if (e.char_case == 3) e.char_case = 0;
  e.editable = !(settings & 8);
  e.select_on_click = settings & 16;
  e.align = (settings >> 5) & 3;
  e.max_length = in.next() % 24;

  std::string start;
  while (!in.done()) {
    char c = char(in.next());
    if (c == '\0') break;
    if (c >= 0x20 && c <= 0x7e) start += c;
  }
  e.set_text(start);
  int changes = 0;
  e.on_change = [&] { ++changes; };
  check_state(e);

  while (!in.done()) {
    const unsigned kind = in.next() % 5, arg = in.next();
    const std::string before = e.text;
    const int changes_before = changes;
    const bool was_focused = e.focused;
    if (kind == 0 || kind == 1) {
      KeySym key = kKeys[arg % (sizeof kKeys / sizeof kKeys[0])];
      std::string typed;
      if (kind == 1)
        for (int i = 0; i < 3 && !in.done(); ++i) {
          char c = char(in.next());
          if (c == '\0') break;
          typed += c;
        }
      const bool used = e.on_key(key, typed.c_str());
      if (!was_focused) FUZZ_CHECK(!used && e.text == before);
      if (e.text != before) FUZZ_CHECK(changes > changes_before);
      if (key == XK_Return || key == XK_KP_Enter || key == XK_Left || key == XK_Right ||
          key == XK_Home || key == XK_End)
        FUZZ_CHECK(e.text == before);
      if (!e.editable) FUZZ_CHECK(e.text == before);
    } else if (kind == 2) {
      e.on_button_press(int(arg), 10 + int(arg % 40), 1 + arg % 3);
    } else if (kind == 3) {
      e.on_motion(int(arg), 20);
    } else {
      e.on_button_release(int(arg), 20, 1 + arg % 2);
    }
    FUZZ_CHECK(e.text == before || kind <= 1);  // only keys edit
    check_state(e);
  }
  return 0;
}
