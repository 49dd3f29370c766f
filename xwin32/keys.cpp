// Key lookups: the keysym and text that the window procedure recorded under each key event.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "internal.h"

namespace {

constexpr uint32_t kKeysymKey = 0x80000000u;  // keysym entries sit at the serial + this

KeySym recorded_keysym(unsigned long serial) {
  auto found = xwin32::g_key_text.find(uint32_t(serial) + kKeysymKey);
  if (found == xwin32::g_key_text.end()) return NoSymbol;
  return KeySym(std::strtoul(found->second.c_str(), nullptr, 10));
}

}  // namespace

int XLookupString(XKeyEvent* event, char* buffer, int nbytes, KeySym* keysym_return,
                  XComposeStatus*) {
  Lock lock(xwin32::g_mu);
  if (keysym_return) *keysym_return = event ? recorded_keysym(event->serial) : NoSymbol;
  if (!event || !buffer || nbytes <= 0) return 0;
  auto text = xwin32::g_key_text.find(uint32_t(event->serial));
  if (text == xwin32::g_key_text.end()) return 0;
  const int n = std::min(nbytes, int(text->second.size()));
  text->second.copy(buffer, size_t(n));
  return n;
}

KeySym XLookupKeysym(XKeyEvent* event, int) {
  Lock lock(xwin32::g_mu);
  return event ? recorded_keysym(event->serial) : NoSymbol;
}

const char* XKeysymToString(KeySym keysym) {
  static const std::map<KeySym, const char*> names = {
      {0xff08, "BackSpace"}, {0xff09, "Tab"},     {0xff0d, "Return"},    {0xff1b, "Escape"},
      {0xff50, "Home"},      {0xff51, "Left"},    {0xff52, "Up"},        {0xff53, "Right"},
      {0xff54, "Down"},      {0xff55, "Page_Up"}, {0xff56, "Page_Down"}, {0xff57, "End"},
      {0xff63, "Insert"},    {0xffff, "Delete"},
  };
  thread_local std::string name;  // valid until this thread's next call
  if (keysym >= 0x20 && keysym <= 0x7e) {
    name.assign(1, char(keysym));
  } else if (keysym >= 0xffbe && keysym <= 0xffe0) {
    name = "F" + std::to_string(keysym - 0xffbe + 1);
  } else {
    auto found = names.find(keysym);
    if (found == names.end()) return nullptr;
    name = found->second;
  }
  return name.c_str();
}

KeySym XStringToKeysym(const char* string) {
  static const std::map<std::string, KeySym> keysyms = {
      {"BackSpace", 0xff08}, {"Tab", 0xff09},    {"Return", 0xff0d},  {"Escape", 0xff1b},
      {"Delete", 0xffff},    {"Home", 0xff50},   {"Left", 0xff51},    {"Up", 0xff52},
      {"Right", 0xff53},     {"Down", 0xff54},   {"Page_Up", 0xff55}, {"Page_Down", 0xff56},
      {"End", 0xff57},       {"Insert", 0xff63}, {"space", 0x20},
  };
  if (!string || !*string) return NoSymbol;
  if (!string[1]) return static_cast<unsigned char>(string[0]);
  auto found = keysyms.find(string);
  return found == keysyms.end() ? NoSymbol : found->second;
}
