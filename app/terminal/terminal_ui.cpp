// Linux only: drawn with curses.
#include "terminal/terminal_ui.h"

// Functions, not macros: curses would otherwise rename members such as TableView::scroll.
#define NCURSES_NOMACROS
#include <curses.h>

#include <algorithm>

#include "view/device_text.h"

namespace {

constexpr int kCtrlL = 12, kCtrlQ = 17, kCtrlR = 18;
constexpr int kWidestCell = 20;  // a column other than COMMAND is never wider
const char* const kTitle = "vramtally -- top processes by GPU memory";
const char* const kKeyHints = "F5 refresh  s sort  ? help  q quit";

// The help panel's lines, key and what it does.
const char* const kHelpLines[][2] = {
    {"Up Down", "move the selection"},
    {"PgUp PgDn", "a page up or down"},
    {"Home End", "the first or last row"},
    {"F5 Ctrl+R", "take a snapshot now"},
    {"s >", "sort by the next column"},
    {"<", "sort by the previous one"},
    {"Tab", "table or device lines"},
    {"mouse", "select a row, sort"},
    {"q Ctrl+Q", "quit"},
    {"?", "close this help"},
};

bool right_aligned(TableColumn c) {
  return c == kColPid || c == kColMem || c == kColSysMem || c == kColPeak;
}

}  // namespace

void TerminalUi::show(const Snapshot& snapshot, long top, const History* history) {
  view_.show(snapshot, top, history);
  status_ = snapshot.status;
  status_warns_ = !snapshot.answered;
  relayout();
}

void TerminalUi::set_problem(const std::string& text) {
  status_ = text;
  status_warns_ = true;
}

void TerminalUi::relayout() {
  std::array<int, kColumnCount> natural{};
  const TerminalCharset cs = session_.charset();
  for (int c = 0; c < kColumnCount; ++c) {
    int widest = text_columns(kColumnCaptions[c], cs) + 1;  // the sort mark
    for (size_t r = 0; r < view_.size(); ++r)
      widest = std::max(widest, text_columns(terminal_safe(view_.cell(r, TableColumn(c)), cs), cs));
    natural[size_t(c)] = std::min(widest, kWidestCell);
  }
  if (!view_.system_memory()) natural[kColSysMem] = 0;          // shown while a row has a figure
  if (!view_.gpu_activity()) natural[kColGpuUtil] = 0;          // while a row's source can tell
  if (COLS < 140) natural[kColHostMem] = natural[kColCpu] = 0;  // the host's: a wide terminal
  if (!view_.any_container()) natural[kColContainer] = 0;       // and while a row has a container
  layout_ = compute_screen_layout(COLS, LINES, int(view_.devices().size()), natural);
  visible_.clear();
  for (TableColumn c : kColumnsOnScreen)
    if (layout_.column_widths[size_t(c)] > 0) visible_.push_back(c);
  if (layout_.device_lines >= int(view_.devices().size())) focus_ = Focus::table;
  device_first_ =
      std::clamp(device_first_, 0, std::max(0, int(view_.devices().size()) - layout_.device_lines));
  view_.set_scroll(
      std::clamp(view_.scroll(), 0, std::max(0, int(view_.size()) - layout_.table_rows)));
}

// The selection moves to `to` (kept within the rows) and the table scrolls to show it.
void TerminalUi::move_selection(int to) {
  view_.select(to);
  const int rows = std::max(1, layout_.table_rows);
  int first = view_.scroll();
  if (view_.selected() < first) first = view_.selected();
  if (view_.selected() >= first + rows) first = view_.selected() - rows + 1;
  view_.set_scroll(first);
}

// Sorts by the next (or previous) column shown, after the last one the first again.
void TerminalUi::sort_step(int step) {
  if (visible_.empty()) return;
  size_t at = 0;
  for (size_t i = 0; i < visible_.size(); ++i)
    if (visible_[i] == view_.sort_column()) at = i;
  const size_t n = visible_.size();
  view_.sort_by(visible_[(at + n + size_t(step)) % n]);
  move_selection(view_.selected());
}

void TerminalUi::on_mouse() {
  MEVENT event{};
  if (getmouse(&event) != OK || layout_.too_small) return;
  if (event.bstate & (BUTTON4_PRESSED | BUTTON5_PRESSED)) {
    const int step = (event.bstate & BUTTON4_PRESSED) ? -3 : 3;
    view_.set_scroll(
        std::clamp(view_.scroll() + step, 0, std::max(0, int(view_.size()) - layout_.table_rows)));
    return;
  }
  if (!(event.bstate & BUTTON1_PRESSED)) return;
  if (event.y == layout_.header_row) {
    for (TableColumn c : visible_) {
      const int x = layout_.column_x[c];
      if (event.x >= x && event.x < x + layout_.column_widths[c] + kColumnGap) {
        view_.sort_by(c);
        move_selection(view_.selected());
      }
    }
    return;
  }
  const int row = event.y - layout_.table_row;
  if (row >= 0 && row < layout_.table_rows && view_.scroll() + row < int(view_.size())) {
    focus_ = Focus::table;
    move_selection(view_.scroll() + row);
  }
}

// The keys of the window where it has them, and the terminal's own. The table view offers no
// filter, grouping or ending of processes yet: '/', 'g' and Delete join this table when it does.
TerminalUi::KeyResult TerminalUi::on_key(int key) {
  if (key == 'q' || key == kCtrlQ) return KeyResult::quit;
  if (key == KEY_F(5) || key == kCtrlR) return KeyResult::refresh;
  if (help_shown_ && key != KEY_MOUSE && key != KEY_RESIZE) {
    help_shown_ = false;  // any key closes the help
    return KeyResult::handled;
  }
  const int page = std::max(1, layout_.table_rows - 1);
  const int devices = int(view_.devices().size());
  auto scroll_devices = [&](int to) {
    device_first_ = std::clamp(to, 0, std::max(0, devices - layout_.device_lines));
  };
  const bool on_devices = focus_ == Focus::devices;
  switch (key) {
    case KEY_UP:
      on_devices ? scroll_devices(device_first_ - 1) : move_selection(view_.selected() - 1);
      break;
    case KEY_DOWN:
      on_devices ? scroll_devices(device_first_ + 1) : move_selection(view_.selected() + 1);
      break;
    case KEY_PPAGE:
      on_devices ? scroll_devices(device_first_ - layout_.device_lines)
                 : move_selection(view_.selected() - page);
      break;
    case KEY_NPAGE:
      on_devices ? scroll_devices(device_first_ + layout_.device_lines)
                 : move_selection(view_.selected() + page);
      break;
    case KEY_HOME:
      on_devices ? scroll_devices(0) : move_selection(0);
      break;
    case KEY_END:
      on_devices ? scroll_devices(devices) : move_selection(int(view_.size()) - 1);
      break;
    case '\t':
    case KEY_BTAB:
      // The device lines take the focus only when they have lines out of view.
      focus_ =
          focus_ == Focus::table && layout_.device_lines < devices ? Focus::devices : Focus::table;
      break;
    case 's':
    case '>':
      sort_step(1);
      break;
    case '<':
      sort_step(-1);
      break;
    case '?':
      help_shown_ = true;
      break;
    case KEY_MOUSE:
      on_mouse();
      break;
    case kCtrlL:
      clearok(curscr, TRUE);
      break;
    default:
      break;
  }
  return KeyResult::handled;
}

void TerminalUi::put(int row, int col, const std::string& text, int width, PaintRole role,
                     bool right) {
  if (width <= 0 || row < 0 || row >= LINES) return;
  const TerminalCharset cs = session_.charset();
  attrset(attr_t(session_.paint(role)));
  mvaddstr(row, col, fit_text(terminal_safe(text, cs), width, cs, right).c_str());
}

void TerminalUi::draw() {
  relayout();
  attrset(attr_t(session_.paint(kPaintNormal)));
  erase();
  if (layout_.too_small) {
    draw_too_small();
  } else {
    draw_title();
    put(layout_.status_row, 0, status_, COLS, status_warns_ ? kPaintWarning : kPaintNormal);
    draw_devices();
    draw_table();
    put(layout_.command_row, 0, view_.selected_command(), COLS, kPaintNormal);
    put(layout_.summary_row, 0, view_.summary(), COLS, kPaintMuted);
    if (help_shown_) draw_help();
  }
  refresh();
}

void TerminalUi::draw_title() {
  if (layout_.title_row < 0) return;
  const int hints = int(std::string(kKeyHints).size());
  const bool room = COLS >= int(std::string(kTitle).size()) + hints + 4;
  put(layout_.title_row, 0, std::string(" ") + kTitle, COLS, kPaintTitle);
  if (room) put(layout_.title_row, COLS - hints - 1, kKeyHints, hints + 1, kPaintTitle);
}

void TerminalUi::draw_devices() {
  const int count = int(view_.devices().size());
  for (int k = 0; k < layout_.device_lines && device_first_ + k < count; ++k)
    draw_device_line(layout_.devices_row + k, view_.devices()[size_t(device_first_ + k)]);
  if (layout_.device_lines >= count || layout_.device_lines == 0) return;
  // Marks at the right end: lines out of view above or below.
  const bool utf8 = session_.charset() == TerminalCharset::utf8;
  const PaintRole role = focus_ == Focus::devices ? kPaintSelected : kPaintMuted;
  if (device_first_ > 0) put(layout_.devices_row, COLS - 1, utf8 ? "\u25b2" : "^", 1, role);
  if (device_first_ + layout_.device_lines < count)
    put(layout_.devices_row + layout_.device_lines - 1, COLS - 1, utf8 ? "\u25bc" : "v", 1, role);
}

// "0  NVIDIA A100  nvidia   [████▌     ]   12.00 GiB / 80.00 GiB": the bar only where the line
// has room for it, the figures at the right end so that the bars of all lines line up.
void TerminalUi::draw_device_line(int row, const GpuDevice& d) {
  const int width = COLS - 2;  // the last two columns hold the scroll marks
  const std::string memory = device_memory_text(d);
  const int memory_w =
      std::max(int(memory.size()), int(std::string("000.00 GiB / 000.00 GiB").size()));
  const int bar_w = COLS >= 60 ? std::clamp(width / 5, 10, 40) : 0;
  const int caption_w = width - memory_w - 2 - (bar_w > 0 ? bar_w + 2 : 0);
  put(row, 0, device_caption(d), caption_w, kPaintNormal);
  int x = caption_w + 2;
  if (bar_w > 0) {
    const int inner = bar_w - 2;
    int filled = 0;
    const std::string cells = bar_cells(device_used_share(d), inner, filled);
    put(row, x, "[", 1, kPaintNormal);
    attrset(attr_t(session_.paint(kPaintBar)));
    mvaddstr(row, x + 1, cells.c_str());
    put(row, x + 1 + filled, "", inner - filled, kPaintTrack);
    put(row, x + bar_w - 1, "]", 1, kPaintNormal);
    x += bar_w + 2;
  }
  put(row, x, memory, memory_w, kPaintNormal, true);
}

// The filled cells of a bar `inner` cells wide: whole blocks and an eighth-step block in UTF-8,
// bars of '|' in ASCII. `filled` says how many cells they take.
std::string TerminalUi::bar_cells(double share, int inner, int& filled) const {
  filled = 0;
  if (share <= 0 || inner <= 0) return "";
  const bool utf8 = session_.charset() == TerminalCharset::utf8;
  const int eighths = std::clamp(int(share * inner * 8 + 0.5), 1, inner * 8);
  std::string cells;
  if (!utf8) {
    filled = std::max(1, (eighths + 4) / 8);
    return std::string(size_t(filled), '|');
  }
  static const char* const kPartial[8] = {"",       "\u258f", "\u258e", "\u258d",
                                          "\u258c", "\u258b", "\u258a", "\u2589"};
  for (int i = 0; i < eighths / 8; ++i) cells += "\u2588";
  filled = eighths / 8;
  if (eighths % 8) {
    cells += kPartial[eighths % 8];
    ++filled;
  }
  return cells;
}

void TerminalUi::draw_table() {
  const bool utf8 = session_.charset() == TerminalCharset::utf8;
  const int header = layout_.header_row;
  put(header, 0, "", COLS, kPaintHeader);
  for (TableColumn c : visible_) {
    std::string caption = kColumnCaptions[c];
    if (c == view_.sort_column())
      caption += view_.sort_descending() ? (utf8 ? "\u25bc" : "v") : (utf8 ? "\u25b2" : "^");
    put(header, layout_.column_x[c], caption, layout_.column_widths[c], kPaintHeader,
        right_aligned(c));
  }
  for (int k = 0; k < layout_.table_rows; ++k) {
    const int r = view_.scroll() + k;
    if (r >= int(view_.size())) break;
    const int y = layout_.table_row + k;
    const PaintRole role = r == view_.selected() ? kPaintSelected : kPaintNormal;
    if (role == kPaintSelected) put(y, 0, "", COLS, role);
    for (TableColumn c : visible_)
      put(y, layout_.column_x[c], view_.cell(size_t(r), c), layout_.column_widths[c], role,
          right_aligned(c));
  }
}

void TerminalUi::draw_help() {
  const bool utf8 = session_.charset() == TerminalCharset::utf8;
  const int key_w = 12, text_w = 25;
  const int lines = int(sizeof kHelpLines / sizeof kHelpLines[0]);
  const int w = std::min(COLS, key_w + text_w + 4), h = std::min(LINES, lines + 2);
  const int top = (LINES - h) / 2, left = (COLS - w) / 2;
  auto border = [&](const char* a, const char* b) {
    return utf8 ? std::string(a) : std::string(b);
  };
  std::string edge;
  for (int i = 0; i < w - 2; ++i) edge += border("\u2500", "-");
  put(top, left, border("\u250c", "+") + edge + border("\u2510", "+"), w, kPaintHeader);
  for (int i = 0; i < h - 2; ++i) {
    const int y = top + 1 + i;
    put(y, left, border("\u2502", "|"), 1, kPaintHeader);
    put(y, left + 1, std::string(" ") + kHelpLines[i][0], std::min(key_w, w - 2), kPaintNormal);
    put(y, left + 1 + key_w, kHelpLines[i][1], w - 3 - key_w, kPaintNormal);
    put(y, left + w - 1, border("\u2502", "|"), 1, kPaintHeader);
  }
  put(top + h - 1, left, border("\u2514", "+") + edge + border("\u2518", "+"), w, kPaintHeader);
}

void TerminalUi::draw_too_small() {
  const std::string note = "vramtally needs at least 40x10";
  put(LINES / 2, 0, note, COLS, kPaintNormal);
}
