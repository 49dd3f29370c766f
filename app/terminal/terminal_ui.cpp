// Linux only: the keys and the state of the terminal's view; its drawing is terminal_draw.cpp.
#include "terminal/terminal_ui.h"

// Functions, not macros: curses would otherwise rename members such as TableView::scroll.
#define NCURSES_NOMACROS
#include <curses.h>

#include <algorithm>

#include <quorvel/os.h>

namespace {

constexpr int kEscape = 27, kCtrlL = 12, kCtrlQ = 17, kCtrlR = 18;

bool is_backspace(int key) { return key == KEY_BACKSPACE || key == 127 || key == 8; }
bool is_enter(int key) { return key == '\n' || key == '\r' || key == KEY_ENTER; }

// Drops the last character of a UTF-8 text, with its continuation bytes.
void drop_last_character(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xc0) == 0x80) text.pop_back();
  if (!text.empty()) text.pop_back();
}

}  // namespace

void TerminalUi::start_with(GroupKey group, const std::string& filter) {
  view_.set_group(group);
  view_.set_filter(filter);
}

void TerminalUi::show(const Snapshot& snapshot, long top, const History* history) {
  view_.show(snapshot, top, history);
  history_ = history;
  origin_ = snapshot.origin;
  status_ = held_status_.empty() ? snapshot.status : held_status_;
  status_warns_ = held_status_.empty() && !snapshot.answered;
  held_status_.clear();
  relayout();
}

void TerminalUi::set_problem(const std::string& text, bool warns) {
  status_ = text;
  status_warns_ = warns;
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

// After a new group or filter: the rows past Top were taken without their facts, so a live
// table that now needs them asks for a snapshot of them all, once.
TerminalUi::KeyResult TerminalUi::table_changed(bool had_every_row) {
  relayout();
  move_selection(view_.selected());
  // A fleet's server groups and filters the whole fleet: it is asked again.
  return view_.fleet() || (!had_every_row && view_.needs_every_row() && view_.rows_past_top())
             ? KeyResult::refresh
             : KeyResult::handled;
}

// The key a click stands for: a function key of the bar, else 0 after acting on it here.
int TerminalUi::on_mouse() {
  MEVENT event{};
  if (getmouse(&event) != OK || layout_.too_small) return 0;
  if (event.bstate & (BUTTON4_PRESSED | BUTTON5_PRESSED)) {
    const int step = (event.bstate & BUTTON4_PRESSED) ? -3 : 3;
    view_.set_scroll(
        std::clamp(view_.scroll() + step, 0, std::max(0, int(view_.size()) - layout_.table_rows)));
    return 0;
  }
  if (!(event.bstate & BUTTON1_PRESSED)) return 0;
  if (event.y == layout_.keys_row && prompt_ == Prompt::none) {
    for (const KeyBarItem& item : key_bar(COLS))
      if (event.x >= item.x && event.x < item.x + item.width) return KEY_F(item.number);
    return 0;
  }
  if (end_.dialog().open || help_shown_) return 0;
  if (event.y == layout_.header_row) {
    for (TableColumn c : visible_) {
      const int x = layout_.column_x[c];
      if (event.x >= x && event.x < x + layout_.column_widths[c] + kColumnGap) {
        view_.sort_by(c);
        move_selection(view_.selected());
      }
    }
    return 0;
  }
  const int row = event.y - layout_.table_row;
  if (row >= 0 && row < layout_.table_rows && view_.scroll() + row < int(view_.size())) {
    focus_ = Focus::table;
    move_selection(view_.scroll() + row);
  }
  return 0;
}

// The first row from `first` on (round to the top) that the search text matches.
void TerminalUi::search_from(int first) {
  const int n = int(view_.size());
  search_failed_ = false;
  if (search_.empty() || n == 0) return;
  for (int k = 0; k < n; ++k) {
    const int r = (first + k) % n;
    if (row_matches(view_.rows()[size_t(r)], search_)) {
      move_selection(r);
      return;
    }
  }
  search_failed_ = true;
}

// The filter's and the search's line: live as it is typed. Enter keeps what was typed, Escape
// clears the filter (and leaves the search where it found its row).
TerminalUi::KeyResult TerminalUi::on_prompt_key(int key) {
  const bool filter = prompt_ == Prompt::filter;
  const bool had_every_row = view_.needs_every_row();
  std::string text = filter ? view_.filter() : search_;
  if (key == kEscape) {
    prompt_ = Prompt::none;
    if (!filter) return KeyResult::handled;
    view_.set_filter("");
    return table_changed(had_every_row);
  }
  if (is_enter(key)) {
    prompt_ = Prompt::none;
    return KeyResult::handled;
  }
  if (!filter && key == KEY_F(3)) {
    search_from(view_.selected() + 1);
    return KeyResult::handled;
  }
  if (is_backspace(key))
    drop_last_character(text);
  else if (key >= 0x20 && key <= 0xff && key != 0x7f)
    text += char(key);  // a UTF-8 character arrives as its bytes, one key each
  else
    return KeyResult::handled;
  if (!filter) {
    search_ = text;
    search_from(view_.selected());
    return KeyResult::handled;
  }
  view_.set_filter(text);
  return table_changed(had_every_row);
}

// The End dialog of the window's: a group row stands for several processes and is not offered.
void TerminalUi::ask_to_end() {
  const VramUser* row = view_.endable_row();
  if (row)
    end_.ask(*row, origin_, view_.devices());
  else if (view_.selected_row())
    set_problem("a group row stands for several processes: g to show them one a row");
  after_end_step();
}

// After each step of ending: the focus on the first button while it may be pressed, and what the
// step said on the status line.
void TerminalUi::after_end_step() {
  first_focused_ = end_.dialog().first_enabled;
  if (end_.status().empty()) return;
  set_problem(end_.status(), end_.status_warns());
  end_.clear_status();
}

TerminalUi::KeyResult TerminalUi::on_dialog_key(int key) {
  const bool enabled = end_.dialog().first_enabled;
  if (key == kEscape) {
    end_.press_second();
  } else if (is_enter(key) || key == ' ') {
    if (first_focused_ && enabled)
      end_.press_first(qv_os::monotonic_seconds());
    else if (!first_focused_)
      end_.press_second();
  } else if (key == '\t' || key == KEY_BTAB || key == KEY_LEFT || key == KEY_RIGHT) {
    first_focused_ = !first_focused_ && enabled;
    return KeyResult::handled;
  } else {
    return KeyResult::handled;  // modal: no key reaches what lies under it
  }
  after_end_step();
  return KeyResult::handled;
}

double TerminalUi::tick_in() const { return end_.tick_in(); }

TerminalUi::KeyResult TerminalUi::tick() {
  if (end_.tick_in() < 0) return KeyResult::handled;
  const bool was_enabled = end_.dialog().first_enabled;
  const bool ended = end_.tick(qv_os::monotonic_seconds());
  if (ended || end_.dialog().first_enabled != was_enabled) after_end_step();
  if (!ended) return KeyResult::handled;
  held_status_ = status_;  // through the snapshot that shows it gone
  return KeyResult::refresh;
}

// The keys of the window where it has them, and the terminal's own.
TerminalUi::KeyResult TerminalUi::on_key(int key) {
  if (key == KEY_MOUSE) {
    key = on_mouse();
    if (key == 0) return KeyResult::handled;
  }
  if (key == kCtrlQ || key == KEY_F(10)) return KeyResult::quit;
  if (key == KEY_RESIZE) return KeyResult::handled;
  if (end_.dialog().open) return on_dialog_key(key);
  if (prompt_ != Prompt::none) return on_prompt_key(key);
  if (help_shown_) {
    help_shown_ = false;  // any key closes the help, q too
    return KeyResult::handled;
  }
  if (key == 'q') return KeyResult::quit;
  if (key == KEY_F(5) || key == kCtrlR) return KeyResult::refresh;
  const int page = std::max(1, layout_.table_rows - 1);
  const int devices = int(view_.device_lines().size());
  auto scroll_devices = [&](int to) {
    device_first_ = std::clamp(to, 0, std::max(0, devices - layout_.device_lines));
  };
  const bool on_devices = focus_ == Focus::devices;
  const bool had_every_row = view_.needs_every_row();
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
    case KEY_F(6):
      sort_step(1);
      break;
    case '<':
      sort_step(-1);
      break;
    case 'I':
      view_.sort_by(view_.sort_column());  // the same column again: the other way
      move_selection(view_.selected());
      break;
    case '/':
    case KEY_F(4):
      prompt_ = Prompt::filter;
      // Typing narrows the rows past Top too: their facts are taken at once.
      return !had_every_row && view_.rows_past_top() ? KeyResult::refresh : KeyResult::handled;
    case KEY_F(3):
      prompt_ = Prompt::search;
      search_from(view_.selected() + (search_.empty() ? 0 : 1));
      break;
    case kEscape:
      if (!view_.filter().empty()) {
        view_.set_filter("");
        return table_changed(had_every_row);
      }
      break;
    case 'g':
      view_.set_group(next_group_key(view_.group(), view_.fleet()));
      return table_changed(had_every_row);
    case 'k':
    case KEY_DC:
    case KEY_F(9):
      ask_to_end();
      break;
    case '?':
    case KEY_F(1):
      help_shown_ = true;
      break;
    case kCtrlL:
      clearok(curscr, TRUE);
      break;
    default:
      break;
  }
  return KeyResult::handled;
}
