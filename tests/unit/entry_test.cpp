// GtkEntry: input rules, the key state machine, the mouse, scrolling and its drawing.
#include "widget_fixture.h"

#include <quorvel/widgets/entry.h>

namespace {

// Without a display the manager resolves the blank style: 8 pixels a byte, no server calls.
struct Logic {
  bool flat = (reset_look(), true);  // before the entry reads the theme
  SStyle_Manager styles{};
  GtkEntry entry{nullptr, 0, 0, nullptr, &styles, 10, 10, 300, 30};
};

TEST(EntryText, ConstructionDefaultsAndThemeColours) {
  Logic l;
  EXPECT_EQ(l.entry.class_name, "GtkEntry");
  EXPECT_EQ(l.entry.text, "Sample text");
  EXPECT_EQ(l.entry.placeholder, "Type here...");
  EXPECT_EQ(l.entry.cursor, 11);
  EXPECT_EQ(l.entry.anchor, 11);
  EXPECT_EQ(hex(l.entry.bg_color), 0xffffffu);
  EXPECT_EQ(hex(l.entry.disabled_bg_color), 0xebebebu);
  EXPECT_EQ(hex(l.entry.focus_color), 0x3c78c8u);
  EXPECT_EQ(hex(l.entry.selection_color), 0xb4cdf5u);
  EXPECT_EQ(hex(l.entry.placeholder_color), 0x969696u);
  EXPECT_EQ(hex(l.entry.disabled_text_color), 0x8c8c8cu);
  EXPECT_EQ(hex(l.entry.caret_color), 0x141414u);

  qv_theme_active_ref() = qv_find_theme("dracula");
  GtkEntry themed(nullptr, 0, 0, nullptr, &l.styles, 0, 0, 10, 10);
  EXPECT_EQ(hex(themed.bg_color), 0x282a36u);
  EXPECT_EQ(hex(themed.disabled_bg_color), 0x343746u);
  EXPECT_EQ(hex(themed.focus_color), 0xbd93f9u);
  EXPECT_EQ(hex(themed.selection_color), 0x44475au);
  EXPECT_EQ(hex(themed.placeholder_color), 0x6272a4u);
  EXPECT_EQ(hex(themed.disabled_text_color), 0x6272a4u);
  EXPECT_EQ(hex(themed.caret_color), 0xf8f8f2u);
}

struct SetTextCase {
  bool digits_only;
  int char_case;
  int max_length;
  const char* in;
  const char* out;
};

TEST(EntryText, SetTextAppliesTheInputRules) {
  const SetTextCase cases[] = {
      {false, 0, 0, "Hello, World", "Hello, World"},
      {false, 0, 2, "12345", "12"},
      {true, 0, 0, "a1b2-3 ", "123"},
      {true, 0, 2, "x9y8z7", "98"},
      {false, 1, 0, "abC-z", "ABC-Z"},
      {false, 2, 0, "AbC-Z", "abc-z"},
      {false, 3, 0, "AbC", "AbC"},
      {false, 0, -1, "no limit", "no limit"},
      {false, 0, 0, "tab\there", "tab\there"},  // assigning does not check printability
      {false, 0, 0, "", ""},
  };
  for (const SetTextCase& c : cases) {
    Logic l;
    l.entry.digits_only = c.digits_only;
    l.entry.char_case = c.char_case;
    l.entry.max_length = c.max_length;
    l.entry.scroll_x = 50;
    int changes = 0;
    l.entry.on_change = [&changes] { ++changes; };
    l.entry.set_text(c.in);
    EXPECT_EQ(l.entry.text, c.out) << c.in;
    EXPECT_EQ(l.entry.cursor, int(l.entry.text.size()));
    EXPECT_EQ(l.entry.anchor, int(l.entry.text.size()));
    EXPECT_EQ(l.entry.scroll_x, 0);
    EXPECT_EQ(changes, 0);
  }
}

struct Key {
  KeySym sym;
  const char* typed;
  bool used;
  const char* text;
  int cursor, anchor, changes;
};

struct KeyCase {
  const char* name;
  const char* text;
  int anchor, cursor;
  std::function<void(GtkEntry&)> setup;
  std::vector<Key> keys;
};

void no_setup(GtkEntry&) {}

TEST(EntryKeys, Sequences) {
  const KeyCase cases[] = {
      {"type at the end",
       "abc",
       3,
       3,
       no_setup,
       {{XK_d, "d", true, "abcd", 4, 4, 1}, {XK_E, "E", true, "abcdE", 5, 5, 2}}},
      {"type in the middle", "ac", 1, 1, no_setup, {{XK_b, "b", true, "abc", 2, 2, 1}}},
      {"several bytes from one key", "", 0, 0, no_setup, {{XK_a, "x\ty", true, "xy", 2, 2, 1}}},
      {"typing replaces the selection",
       "abcde",
       1,
       4,
       no_setup,
       {{XK_X, "X", true, "aXe", 2, 2, 1}}},
      {"selection made backwards", "abcde", 4, 1, no_setup, {{XK_X, "X", true, "aXe", 2, 2, 1}}},
      {"rejected byte still removes the selection",
       "12345",
       1,
       4,
       [](GtkEntry& e) { e.digits_only = true; },
       {{XK_a, "a", true, "15", 1, 1, 1}}},
      {"digits only",
       "",
       0,
       0,
       [](GtkEntry& e) { e.digits_only = true; },
       {{XK_1, "1a", true, "1", 1, 1, 1}, {XK_b, "b", true, "1", 1, 1, 2}}},
      {"upper case",
       "",
       0,
       0,
       [](GtkEntry& e) { e.char_case = 1; },
       {{XK_a, "a", true, "A", 1, 1, 1}, {XK_B, "B", true, "AB", 2, 2, 2}}},
      {"lower case",
       "",
       0,
       0,
       [](GtkEntry& e) { e.char_case = 2; },
       {{XK_A, "A", true, "a", 1, 1, 1}, {XK_1, "!", true, "a!", 2, 2, 2}}},
      {"full at max_length",
       "abc",
       3,
       3,
       [](GtkEntry& e) { e.max_length = 3; },
       {{XK_d, "d", true, "abc", 3, 3, 1}}},
      {"max_length cuts a multi-byte key",
       "a",
       1,
       1,
       [](GtkEntry& e) { e.max_length = 2; },
       {{XK_x, "xyz", true, "ax", 2, 2, 1}}},
      {"left and right leave a selection at its ends",
       "abcde",
       1,
       4,
       no_setup,
       {{XK_Left, "", true, "abcde", 1, 1, 0}}},
      {"right from a selection", "abcde", 1, 4, no_setup, {{XK_Right, "", true, "abcde", 4, 4, 0}}},
      {"moving stops at both ends",
       "ab",
       1,
       1,
       no_setup,
       {{XK_Left, "", true, "ab", 0, 0, 0},
        {XK_Left, "", true, "ab", 0, 0, 0},
        {XK_Right, "", true, "ab", 1, 1, 0},
        {XK_End, "", true, "ab", 2, 2, 0},
        {XK_Right, "", true, "ab", 2, 2, 0},
        {XK_Home, "", true, "ab", 0, 0, 0}}},
      {"home and end drop the selection",
       "abcde",
       1,
       4,
       no_setup,
       {{XK_End, "", true, "abcde", 5, 5, 0}}},
      {"backspace",
       "abc",
       2,
       2,
       no_setup,
       {{XK_BackSpace, "\b", true, "ac", 1, 1, 1},
        {XK_BackSpace, "\b", true, "c", 0, 0, 2},
        {XK_BackSpace, "\b", true, "c", 0, 0, 2}}},
      {"delete",
       "abc",
       1,
       1,
       no_setup,
       {{XK_Delete, "\x7f", true, "ac", 1, 1, 1},
        {XK_Delete, "\x7f", true, "a", 1, 1, 2},
        {XK_Delete, "\x7f", true, "a", 1, 1, 2}}},
      {"backspace removes the selection",
       "abcde",
       4,
       1,
       no_setup,
       {{XK_BackSpace, "", true, "ae", 1, 1, 1}}},
      {"delete removes the selection",
       "abcde",
       1,
       4,
       no_setup,
       {{XK_Delete, "", true, "ae", 1, 1, 1}}},
      {"keys that type nothing are left to others",
       "ab",
       2,
       2,
       no_setup,
       {{XK_Tab, "\t", false, "ab", 2, 2, 0},
        {XK_Escape, "\x1b", false, "ab", 2, 2, 0},
        {XK_F1, "", false, "ab", 2, 2, 0},
        {XK_Shift_L, nullptr, false, "ab", 2, 2, 0}}},
      {"read only",
       "abc",
       1,
       1,
       [](GtkEntry& e) { e.editable = false; },
       {{XK_End, "", true, "abc", 3, 3, 0},
        {XK_Home, "", true, "abc", 0, 0, 0},
        {XK_Right, "", true, "abc", 1, 1, 0},
        {XK_Left, "", true, "abc", 0, 0, 0},
        {XK_Return, "\r", true, "abc", 0, 0, 0},
        {XK_x, "x", false, "abc", 0, 0, 0},
        {XK_Delete, "", false, "abc", 0, 0, 0},
        {XK_BackSpace, "", false, "abc", 0, 0, 0}}},
      {"unfocused",
       "abc",
       3,
       3,
       [](GtkEntry& e) { e.focused = false; },
       {{XK_x, "x", false, "abc", 3, 3, 0}, {XK_Home, "", false, "abc", 3, 3, 0}}},
      {"disabled",
       "abc",
       3,
       3,
       [](GtkEntry& e) { e.enabled = false; },
       {{XK_x, "x", false, "abc", 3, 3, 0}, {XK_BackSpace, "", false, "abc", 3, 3, 0}}},
  };
  for (const KeyCase& c : cases) {
    Logic l;
    GtkEntry& e = l.entry;
    e.set_text(c.text);
    e.anchor = c.anchor;
    e.cursor = c.cursor;
    e.focused = true;
    c.setup(e);
    int changes = 0;
    e.on_change = [&changes] { ++changes; };
    for (size_t i = 0; i < c.keys.size(); ++i) {
      const Key& k = c.keys[i];
      SCOPED_TRACE(std::string(c.name) + ", key " + std::to_string(i));
      EXPECT_EQ(e.on_key(k.sym, k.typed), k.used);
      EXPECT_EQ(e.text, k.text);
      EXPECT_EQ(e.cursor, k.cursor);
      EXPECT_EQ(e.anchor, k.anchor);
      EXPECT_EQ(changes, k.changes);
    }
  }
}

TEST(EntryKeys, EnterCallsOnEnterAndEveryAcceptedKeyShowsTheCaret) {
  Logic l;
  GtkEntry& e = l.entry;
  int enters = 0, changes = 0;
  e.on_enter = [&enters] { ++enters; };
  e.on_change = [&changes] { ++changes; };
  EXPECT_FALSE(e.on_key(XK_Return, "\r")) << "not focused yet";
  e.focused = true;
  EXPECT_TRUE(e.on_key(XK_Return, "\r"));
  EXPECT_TRUE(e.on_key(XK_KP_Enter, "\r"));
  EXPECT_EQ(enters, 2);
  EXPECT_EQ(changes, 0);
  e.on_enter = nullptr;
  EXPECT_TRUE(e.on_key(XK_Return, "\r"));

  e.caret_visible = false;
  EXPECT_FALSE(e.on_key(XK_Tab, "\t"));
  EXPECT_TRUE(e.caret_visible) << "even a key the entry leaves alone";
  e.enabled = false;
  e.caret_visible = false;
  e.on_key(XK_a, "a");
  EXPECT_FALSE(e.caret_visible) << "a disabled entry takes no key at all";
}

TEST(EntryKeys, CharXMeasuresPrefixesClampedToTheText) {
  Logic l;
  l.entry.set_text("abcd");
  l.entry.password = true;
  EXPECT_EQ(l.entry.char_x(-3), 0);
  EXPECT_EQ(l.entry.char_x(0), 0);
  EXPECT_EQ(l.entry.char_x(3), 24);
  EXPECT_EQ(l.entry.char_x(99), 32);
}

class EntryScene : public WidgetScene {
 protected:
  int cw = 0;
  void SetUp() override {
    WidgetScene::SetUp();
    cw = char_width();
  }
  GtkEntry make(int x, int y, int w, int h, const char* text) {
    GtkEntry e(d, screen, win, gc, &styles, x, y, w, h);
    e.set_text(text);
    e.placeholder = "";
    return e;
  }
};

TEST_F(EntryScene, NearestPositionTiesGoLeft) {
  // A tie needs glyphs of even width: "fixed" is 6 pixels wide.
  styles.add_style_ex("even", srgb(kFace), srgb(kFaceAlt), srgb(kBorder), srgb(kInk), 0, 1,
                      "fixed");
  GtkEntry e = make(10, 10, 200, 34, "abcdef");
  e.style_name = "even";
  const int glyph = e.char_x(1);
  ASSERT_EQ(glyph % 2, 0);
  const int tx = 10 + 8;  // flat inset
  EXPECT_EQ(e.char_x(3), 3 * glyph);
  struct {
    int x, position;
  } cases[] = {
      {tx - 50, 0},
      {tx, 0},
      {tx + glyph / 2, 0},
      {tx + glyph / 2 + 1, 1},
      {tx + 2 * glyph + glyph / 2, 2},
      {tx + 2 * glyph + glyph / 2 + 1, 3},
      {tx + 5 * glyph + 1, 5},
      {tx + 6 * glyph + 400, 6},
  };
  for (auto c : cases) {
    GtkEntry probe = e;
    if (c.x >= 10 && c.x <= 210) {
      ASSERT_TRUE(probe.on_button_press(c.x, 27, 1));
      EXPECT_EQ(probe.cursor, c.position) << "press at x " << c.x;
      EXPECT_EQ(probe.anchor, c.position);
      probe.cursor = 3;
    }
    probe.dragging = true;
    EXPECT_TRUE(probe.on_motion(c.x, 500));
    EXPECT_EQ(probe.cursor, c.position) << "motion to x " << c.x;
  }
}

TEST_F(EntryScene, MousePressDragAndRelease) {
  GtkEntry e = make(10, 10, 200, 34, "abcdef");
  const int tx = 18;
  EXPECT_FALSE(e.on_motion(tx, 20)) << "not dragging";
  EXPECT_FALSE(e.on_button_release(tx, 20, 1));
  EXPECT_FALSE(e.on_button_press(tx + cw, 20, 3));
  EXPECT_FALSE(e.focused);
  EXPECT_FALSE(e.on_button_press(5, 20, 1)) << "outside";
  e.caret_visible = false;
  ASSERT_TRUE(e.on_button_press(tx + cw, 20, 1));
  EXPECT_TRUE(e.focused && e.dragging && e.caret_visible);
  EXPECT_EQ(e.cursor, 1);
  EXPECT_TRUE(e.on_motion(tx + 4 * cw, 400)) << "the pointer may leave the box";
  EXPECT_EQ(e.anchor, 1);
  EXPECT_EQ(e.cursor, 4);
  EXPECT_FALSE(e.on_button_release(tx, 20, 3));
  EXPECT_TRUE(e.on_button_release(300, 300, 1));
  EXPECT_FALSE(e.dragging);
  EXPECT_FALSE(e.on_motion(tx, 20));
  EXPECT_EQ(e.cursor, 4);

  e.select_on_click = true;
  ASSERT_TRUE(e.on_button_press(tx + cw, 20, 1));
  EXPECT_EQ(e.anchor, 0);
  EXPECT_EQ(e.cursor, 6);

  GtkEntry off = make(10, 60, 200, 34, "abc");
  off.enabled = false;
  EXPECT_FALSE(off.on_button_press(tx, 70, 1));
  off.enabled = true;
  off.visible = false;
  EXPECT_FALSE(off.on_button_press(tx, 70, 1));
  EXPECT_FALSE(off.focused);

  xf::design_ref().enabled = true;  // rounded: the very corner is not part of the box
  off.visible = true;
  EXPECT_FALSE(off.on_button_press(10, 60, 1));
  EXPECT_TRUE(off.on_button_press(14, 64, 1));
}

TEST_F(EntryScene, ScrollingKeepsTheCaretInTheTextArea) {
  GtkEntry e = make(10, 10, 100, 34, "");
  e.focused = true;
  const int avail = 100 - 2 * 8;
  for (int i = 0; i < 30; ++i) e.on_key(XK_a, "a");
  EXPECT_EQ(e.scroll_x, 30 * cw - avail);
  EXPECT_EQ(18 + e.char_x(e.cursor) - e.scroll_x, 110 - 8) << "caret at x2 - inset";
  e.on_key(XK_Home, "");
  EXPECT_EQ(e.scroll_x, 0);
  e.on_key(XK_End, "");
  EXPECT_EQ(e.scroll_x, 30 * cw - avail);
  for (int i = 0; i < 3; ++i) e.on_key(XK_BackSpace, "");
  EXPECT_EQ(e.scroll_x, 30 * cw - avail)
      << "deleting does not scroll back while the caret is visible";
  e.set_text(std::string(30, 'b'));
  EXPECT_EQ(e.scroll_x, 30 * cw - avail) << "set_text shows the end";
  e.set_text("b");
  EXPECT_EQ(e.scroll_x, 0);

  // A press left of the text while scrolled picks positions in the scrolled-out part.
  e.set_text(std::string(30, 'c'));
  ASSERT_TRUE(e.on_button_press(18, 27, 1));
  EXPECT_EQ(e.cursor, (30 * cw - avail + cw / 2) / cw);

  // The rounded look widens the inset to lround(16 * 0.9) = 14.
  xf::design_ref().enabled = true;
  e.set_text(std::string(30, 'c'));
  EXPECT_EQ(e.scroll_x, 30 * cw - (100 - 28));
}

class EntryDraw : public EntryScene {
 protected:
  static constexpr uint32_t kCaret = 0xff00ff;
  GtkEntry make_drawn(int y, const char* text) {
    GtkEntry e = make(20, y, 200, 34, text);
    e.caret_color = srgb(kCaret);
    return e;
  }
  int caret_pixels(int y) { return count_colour(20, y, 221, y + 35, kCaret); }
};

TEST_F(EntryDraw, CaretOnlyWhileFocusedAndEnabled) {
  GtkEntry unfocused = make_drawn(10, "abc");
  unfocused.draw();
  GtkEntry focused = make_drawn(60, "abc");
  focused.focused = true;
  focused.cursor = focused.anchor = 1;
  focused.draw();
  GtkEntry disabled = make_drawn(110, "abc");
  disabled.focused = true;
  disabled.enabled = false;
  disabled.draw();
  GtkEntry hidden_caret = make_drawn(160, "abc");
  hidden_caret.focused = true;
  hidden_caret.caret_visible = false;
  hidden_caret.draw();
  snap();
  EXPECT_EQ(caret_pixels(10), 0);
  EXPECT_EQ(caret_pixels(110), 0);
  EXPECT_EQ(caret_pixels(160), 0);
  // A line at tx + char_x(1) from y1 + 5 to y2 - 5, as wide as the focus outline left the GC.
  const int x = 28 + cw;
  EXPECT_EQ(pixel(x, 65), kCaret);
  EXPECT_EQ(pixel(x, 88), kCaret);
  EXPECT_NE(pixel(x, 64), kCaret);
  EXPECT_NE(pixel(x, 90), kCaret);
  EXPECT_EQ(caret_pixels(60), count_colour(x - 1, 60, x + 2, 95, kCaret));
}

TEST_F(EntryDraw, PasswordDrawsOneStarPerByteWhereTheGlyphsAre) {
  GtkEntry secret = make_drawn(10, "abc");
  secret.password = true;
  secret.draw();
  GtkEntry stars = make_drawn(60, "***");
  stars.draw();
  GtkEntry shown = make_drawn(110, "abc");
  shown.password = true;
  shown.show_password = true;
  shown.draw();
  GtkEntry plain = make_drawn(160, "abc");
  plain.draw();
  snap();
  int differing = 0, secret_ink = 0;
  for (int y = 0; y < 35; ++y)
    for (int x = 20; x < 221; ++x) {
      differing += pixel(x, 10 + y) != pixel(x, 60 + y);
      differing += pixel(x, 110 + y) != pixel(x, 160 + y);
      secret_ink += pixel(x, 10 + y) == kInk;
    }
  EXPECT_EQ(differing, 0);
  EXPECT_GT(secret_ink, 3);
}

TEST_F(EntryDraw, PlaceholderSelectionAndColours) {
  const uint32_t hint = 0x11aa22, band = 0xeecc00, focus = 0x0044ff;
  GtkEntry empty = make_drawn(10, "");
  empty.placeholder = "hint";
  empty.placeholder_color = srgb(hint);
  empty.focused = true;
  empty.focus_color = srgb(focus);
  empty.draw();
  GtkEntry selected = make_drawn(60, "abcdef");
  selected.selection_color = srgb(band);
  selected.anchor = 1;
  selected.cursor = 3;
  selected.draw();
  GtkEntry hidden = make_drawn(110, "abcdef");
  hidden.selection_color = srgb(band);
  hidden.hide_selection = true;
  hidden.anchor = 1;
  hidden.cursor = 3;
  hidden.draw();
  GtkEntry disabled = make_drawn(160, "abcdef");
  disabled.enabled = false;
  disabled.disabled_text_color = srgb(0x22bb33);
  disabled.disabled_bg_color = srgb(0xdddddd);
  disabled.draw();
  GtkEntry right = make_drawn(210, "ab");
  right.align = 2;
  right.draw();
  GtkEntry centre = make_drawn(250, "ab");
  centre.align = 1;
  centre.draw();
  snap();
  // Placeholder at tx even while focused, the caret at tx, the outline in the focus colour.
  EXPECT_GT(count_colour(20, 10, 221, 45, hint), 5);
  EXPECT_GE(first_column(20, 10, 221, 45, hint), 28);
  EXPECT_EQ(pixel(28, 27), kCaret);
  EXPECT_EQ(pixel(19, 27), focus) << "focus outline is 2 pixels wide";
  EXPECT_EQ(pixel(20, 27), focus);
  EXPECT_EQ(pixel(120, 10 + 17), kWhite);
  // Selection band from tx + char_x(1) to tx + char_x(3), rows y1 + 4 to y2 - 4.
  EXPECT_EQ(first_column(20, 60, 221, 95, band), 28 + cw);
  EXPECT_EQ(last_column(20, 60, 221, 95, band), 28 + 3 * cw - 1);
  EXPECT_EQ(pixel(28 + cw, 64), band);
  EXPECT_EQ(pixel(28 + cw, 63), kWhite);
  EXPECT_EQ(pixel(20, 77), kBorder) << "unfocused outline in the style's border";
  EXPECT_EQ(count_colour(20, 110, 221, 145, band), 0) << "hide_selection while unfocused";
  // Disabled: text and box in their disabled colours.
  EXPECT_EQ(count_colour(20, 160, 221, 195, kInk), 0);
  EXPECT_GT(count_colour(20, 160, 221, 195, 0x22bb33), 5);
  EXPECT_EQ(pixel(120, 163), 0xddddddu);
  // Alignment while the text fits.
  const int extra = 200 - 16 - 2 * cw;
  EXPECT_GE(first_column(20, 210, 221, 244, kInk), 28 + extra);
  EXPECT_LE(last_column(20, 210, 221, 244, kInk), 28 + extra + 2 * cw);
  EXPECT_GE(first_column(20, 250, 221, 284, kInk), 28 + extra / 2);
  EXPECT_LT(first_column(20, 250, 221, 284, kInk), 28 + extra / 2 + cw);
}

TEST_F(EntryDraw, ScrolledTextDrawsOnlyGlyphsThatReachTheTextArea) {
  GtkEntry e = make_drawn(10, std::string(60, 'W').c_str());
  ASSERT_GT(e.scroll_x, 0);
  e.draw();
  snap();
  EXPECT_GE(first_column(0, 10, 500, 45, kInk), 20 + 3 - cw);
  EXPECT_LT(last_column(0, 10, 500, 45, kInk), 220 - 3 + cw);
  EXPECT_GT(count_colour(20, 10, 221, 45, kInk), 50);
}

}  // namespace
