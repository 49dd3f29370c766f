// Linux only: the keys and the state of the terminal's view; its drawing is terminal_draw.cpp.
#include "terminal/terminal_ui.h"

// Functions, not macros: curses would otherwise rename members such as TableView::scroll.
#define NCURSES_NOMACROS
#include <curses.h>

#include <algorithm>

#include <quorvel/os.h>

namespace {

constexpr int kEscape = 27, kCtrlL = 12, kCtrlQ = 17, kCtrlR = 18;
constexpr double kForceAfter = 5.0;  // seconds before Force end is offered, as in the window

bool is_backspace(int key) { return key == KEY_BACKSPACE || key == 127 || key == 8; }
bool is_enter(int key) { return key == '\n' || key == '\r' || key == KEY_ENTER; }

// Drops the last character of a UTF-8 text, with its continuation bytes.
void drop_last_character(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xc0) == 0x80) text.pop_back();
  if (!text.empty()) text.pop_back();
}

std::string who(const EndTarget& t) { return t.name + " (pid " + std::to_string(t.pid) + ")"; }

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
  return !had_every_row && view_.needs_every_row() && view_.rows_past_top() ? KeyResult::refresh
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
  if (dialog_.open || help_shown_) return 0;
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

void TerminalUi::open_dialog(const std::string& text, const std::string& first,
                             const std::string& second) {
  dialog_.open = true;
  dialog_.text = text;
  dialog_.first = first;
  dialog_.second = second;
  dialog_.first_enabled = true;
  dialog_.first_focused = true;
}

void TerminalUi::close_dialog() { dialog_.open = false; }

// The End dialog of the window's: a group row stands for several processes and is not offered,
// nor a process this program must not end (pid 1, itself, a kernel thread, the example's).
void TerminalUi::ask_to_end() {
  if (ender_.holding()) return;
  const VramUser* row = view_.endable_row();
  if (!row) {
    if (view_.selected_row())
      set_problem("a group row stands for several processes: g to show them one a row");
    return;
  }
  if (!may_offer_end(*row, origin_)) {
    set_problem(origin_ == SnapshotOrigin::live
                    ? who(end_target(*row)) + " cannot be ended from here"
                    : "the example data's processes cannot be ended");
    return;
  }
  pending_ = end_target(*row);
  open_dialog(end_question(*row, view_.devices()), "End", "Cancel");
}

void TerminalUi::end_confirmed() {
  std::string message;
  if (!ender_.end(pending_, message)) {
    close_dialog();
    set_problem(message);
    return;
  }
  end_sent_at_ = qv_os::monotonic_seconds();
  forced_ = force_offered_ = false;
  open_dialog("Waiting for " + who(pending_) + " to end...", "Force end", "Cancel");
  dialog_.first_enabled = false;
  dialog_.first_focused = false;
}

TerminalUi::KeyResult TerminalUi::on_dialog_key(int key) {
  bool first = false, second = false;
  if (key == kEscape)
    second = true;
  else if (is_enter(key) || key == ' ')
    (dialog_.first_focused ? first : second) = true;
  else if (key == '\t' || key == KEY_BTAB || key == KEY_LEFT || key == KEY_RIGHT)
    dialog_.first_focused = !dialog_.first_focused && dialog_.first_enabled;
  if (first && dialog_.first_enabled) {
    if (!ender_.holding()) {
      end_confirmed();
    } else {
      std::string message;
      if (!ender_.force(message))
        set_problem(message);
      else
        forced_ = true;
      dialog_.first_enabled = false;
      dialog_.first_focused = false;
    }
  }
  if (second) {
    const bool sent = ender_.holding();
    ender_.release();
    end_sent_at_ = -1;
    close_dialog();
    if (sent) set_problem(who(pending_) + " was asked to end and is still running", false);
  }
  return KeyResult::handled;  // modal: no key reaches what lies under it
}

double TerminalUi::tick_in() const { return ender_.holding() ? 0.1 : -1; }

TerminalUi::KeyResult TerminalUi::tick() {
  if (!ender_.holding()) return KeyResult::handled;
  if (ender_.ended()) {
    ender_.release();
    end_sent_at_ = -1;
    close_dialog();
    set_problem(who(pending_) + (forced_ ? " was forced to end" : " ended"), false);
    held_status_ = status_;  // through the snapshot that shows it gone
    return KeyResult::refresh;
  }
  if (!force_offered_ && qv_os::monotonic_seconds() - end_sent_at_ >= kForceAfter) {
    force_offered_ = true;
    open_dialog(who(pending_) + " did not end within 5 s.", "Force end", "Cancel");
  }
  return KeyResult::handled;
}

// The keys of the window where it has them, and the terminal's own.
TerminalUi::KeyResult TerminalUi::on_key(int key) {
  if (key == KEY_MOUSE) {
    key = on_mouse();
    if (key == 0) return KeyResult::handled;
  }
  if (key == kCtrlQ || key == KEY_F(10)) return KeyResult::quit;
  if (key == KEY_RESIZE) return KeyResult::handled;
  if (dialog_.open) return on_dialog_key(key);
  if (prompt_ != Prompt::none) return on_prompt_key(key);
  if (help_shown_) {
    help_shown_ = false;  // any key closes the help, q too
    return KeyResult::handled;
  }
  if (key == 'q') return KeyResult::quit;
  if (key == KEY_F(5) || key == kCtrlR) return KeyResult::refresh;
  const int page = std::max(1, layout_.table_rows - 1);
  const int devices = int(view_.devices().size());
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
      view_.set_group(next_group_key(view_.group()));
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
