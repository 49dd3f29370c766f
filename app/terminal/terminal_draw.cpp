// Linux only: the terminal's screen drawn with curses from the view's state.
#include "terminal/terminal_ui.h"

// Functions, not macros: curses would otherwise rename members such as TableView::scroll.
#define NCURSES_NOMACROS
#include <curses.h>

#include <algorithm>

#include "view/device_text.h"

namespace {

const char* const kTitle = "vramtally -- top processes by GPU memory";
constexpr int kHostColumnsFrom = 140;  // HOST MEM and CPU%: a wide terminal
constexpr int kSparklineFrom = 100;    // device lines this wide have a sparkline
constexpr int kBarFrom = 60, kBarMin = 10;
constexpr int kCaptionMin = 12;  // a device line keeps this much of its caption

// The help panel's lines, key and what it does: every key there is.
const char* const kHelpLines[][2] = {
    {"Up Down", "move the selection"},
    {"PgUp PgDn", "a page up or down"},
    {"Home End", "the first or last row"},
    {"Tab", "the table or the device lines"},
    {"/ F4", "filter the rows as you type (Esc clears)"},
    {"F3", "search, again for the next match"},
    {"g", "group by user, container, command, or none"},
    {"s > F6", "sort by the next column"},
    {"<", "sort by the previous column"},
    {"I", "reverse the sort"},
    {"k Del F9", "end the selected process"},
    {"F5 Ctrl+R", "take a snapshot now"},
    {"Ctrl+L", "draw the screen again"},
    {"mouse", "select a row, sort, the key bar"},
    {"? F1", "this help; any key closes it"},
    {"q F10 Ctrl+Q", "quit"},
};
constexpr int kHelpKeyWidth = 15;

// A device's activity in the terminal's characters: without UTF-8, degrees are a plain "C".
std::string activity_text(const GpuDevice& d, TerminalCharset charset) {
  std::string text = device_activity_text(d);
  const std::string degree = "\u00b0";
  if (charset == TerminalCharset::ascii)
    for (size_t at; (at = text.find(degree)) != std::string::npos;) text.erase(at, degree.size());
  return text;
}

}  // namespace

void TerminalUi::relayout() {
  std::array<int, kColumnCount> natural{};
  const TerminalCharset cs = session_.charset();
  for (int c = 0; c < kColumnCount; ++c) {
    int widest = text_columns(view_.caption(TableColumn(c)), cs) + 1;  // the sort mark
    for (size_t r = 0; r < view_.size(); ++r)
      widest = std::max(widest, text_columns(terminal_safe(view_.cell(r, TableColumn(c)), cs), cs));
    natural[size_t(c)] = widest;
  }
  if (!view_.system_memory()) natural[kColSysMem] = 0;  // shown while a row has a figure
  if (!view_.gpu_activity()) natural[kColGpuUtil] = 0;  // while a row's source can tell
  if (COLS < kHostColumnsFrom) natural[kColHostMem] = natural[kColCpu] = 0;
  if (!view_.any_container()) natural[kColContainer] = 0;  // and while a row has a container
  if (!view_.nodes()) natural[kColNode] = 0;               // and a fleet's row its machine
  // A fleet's rows tell nothing of their host, their kind or their peak while watched here.
  if (view_.fleet())
    natural[kColHostMem] = natural[kColCpu] = natural[kColType] = natural[kColPeak] = 0;
  const bool resized = COLS != layout_.cols || LINES != layout_.rows;
  view_.fold_devices(SIZE_MAX);
  layout_ = compute_screen_layout(COLS, LINES, int(view_.devices().size()), natural);
  if (layout_.device_lines < int(view_.devices().size())) {
    // A fleet's machines fold their GPUs into a line each, so that more machines are seen.
    view_.fold_devices(size_t(std::max(0, layout_.device_lines)));
    layout_ = compute_screen_layout(COLS, LINES, int(view_.device_lines().size()), natural);
  }
  visible_.clear();
  for (TableColumn c : kColumnsOnScreen)
    if (layout_.column_widths[size_t(c)] > 0) visible_.push_back(c);
  const int lines = int(view_.device_lines().size());
  if (layout_.device_lines >= lines) focus_ = Focus::table;
  device_first_ = std::clamp(device_first_, 0, std::max(0, lines - layout_.device_lines));
  view_.set_scroll(
      std::clamp(view_.scroll(), 0, std::max(0, int(view_.size()) - layout_.table_rows)));
  // A new size keeps the selected row in view (the wheel may scroll it away at one size).
  if (resized) move_selection(view_.selected());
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
    draw_keys();
    if (help_shown_) draw_help();
    if (end_.dialog().open) draw_dialog();
  }
  refresh();
}

// The title, and at its right end the grouping and the filter the table has.
void TerminalUi::draw_title() {
  if (layout_.title_row < 0) return;
  std::string state;
  if (view_.group() != GroupKey::none)
    state = std::string("group: ") + group_key_name(view_.group());
  if (!view_.filter().empty())
    state += (state.empty() ? "" : "  ") + std::string("filter: ") + view_.filter();
  put(layout_.title_row, 0, std::string(" ") + kTitle, COLS, kPaintTitle);
  const TerminalCharset cs = session_.charset();
  const int title_w = int(std::string(kTitle).size()) + 3;
  const int state_w = std::min(text_columns(terminal_safe(state, cs), cs), COLS - title_w - 1);
  if (!state.empty() && state_w > 0)
    put(layout_.title_row, COLS - state_w - 1, state, state_w, kPaintTitle);
}

void TerminalUi::draw_devices() {
  const int count = int(view_.device_lines().size());
  const std::vector<size_t> order =
      device_order(view_.device_lines());  // instances under their GPU
  for (int k = 0; k < layout_.device_lines && device_first_ + k < count; ++k)
    draw_device_line(layout_.devices_row + k,
                     view_.device_lines()[order[size_t(device_first_ + k)]]);
  if (layout_.device_lines >= count || layout_.device_lines == 0) return;
  // Marks at the right end: lines out of view above or below.
  const bool utf8 = session_.charset() == TerminalCharset::utf8;
  const PaintRole role = focus_ == Focus::devices ? kPaintSelected : kPaintMuted;
  if (device_first_ > 0) put(layout_.devices_row, COLS - 1, utf8 ? "\u25b2" : "^", 1, role);
  if (device_first_ + layout_.device_lines < count)
    put(layout_.devices_row + layout_.device_lines - 1, COLS - 1, utf8 ? "\u25bc" : "v", 1, role);
}

// "0  NVIDIA A100  nvidia  [████▌      ]  12.00 GiB / 80.00 GiB  45%  62 °C  180 / 300 W  ▂▃▅▅",
// in columns that line up from line to line.
void TerminalUi::draw_device_line(int row, const GpuDevice& d) {
  const TerminalCharset cs = session_.charset();
  const int width = COLS - 2;  // the last two columns hold the scroll marks
  int caption_w = 0, memory_w = int(std::string("000.00 GiB / 000.00 GiB").size()), activity_w = 0;
  for (const GpuDevice& other : view_.device_lines()) {
    caption_w = std::max(caption_w, text_columns(terminal_safe(device_caption(other), cs), cs));
    memory_w = std::max(memory_w, int(device_memory_text(other).size()));
    activity_w =
        std::max(activity_w, text_columns(terminal_safe(activity_text(other, cs), cs), cs));
  }
  // What a line holds while it has room, in this order: the start of the caption, the memory,
  // a short bar, the activity, the rest of the caption; then a wide line's sparkline, and the
  // bar takes what is left (a quarter of the line beside a sparkline).
  const int caption_min = std::min(caption_w, kCaptionMin);
  int need = caption_min + 2 + memory_w;
  const bool bar = COLS >= kBarFrom && width >= need + kBarMin + 2;
  if (bar) need += kBarMin + 2;
  if (activity_w > 0 && width >= need + activity_w + 2)
    need += activity_w + 2;
  else
    activity_w = 0;
  caption_w = std::min(caption_w, caption_min + std::max(0, width - need));
  need += caption_w - caption_min;
  int bar_w = 0, spark_w = 0;
  if (!bar) {
    caption_w += std::max(0, width - need);
  } else {
    bar_w = kBarMin + std::max(0, width - need);
    const int bar_target = std::max(kBarMin, width / 4);
    if (history_ && COLS >= kSparklineFrom && bar_w - bar_target >= kBarMin + 2) {
      spark_w = bar_w - bar_target - 2;
      bar_w = bar_target;
    }
  }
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
  put(row, x, device_memory_text(d), memory_w, kPaintNormal, true);
  x += memory_w + 2;
  if (activity_w > 0) {
    put(row, x, activity_text(d, cs), activity_w, kPaintNormal, true);
    x += activity_w + 2;
  }
  if (spark_w > 0) {
    attrset(attr_t(session_.paint(kPaintBar)));
    mvaddstr(row, x, sparkline(d, spark_w).c_str());
  }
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

// The memory used in the last `width` samples, one cell each and the newest at the right: eighth
// blocks from the lowest to a full cell in UTF-8, '.', ':' and '|' in ASCII; a blank where a
// sample has no figure. Scaled to the card's memory, else to the most the line shows.
std::string TerminalUi::sparkline(const GpuDevice& d, int width) const {
  const MemorySeries series = history_ ? history_->device_used(d.index) : MemorySeries();
  const size_t first = series.size() > size_t(width) ? series.size() - size_t(width) : 0;
  uint64_t scale = d.memory_total_bytes.value_or(0);
  if (scale == 0)
    for (size_t i = first; i < series.size(); ++i) scale = std::max(scale, series[i].value_or(0));
  const bool utf8 = session_.charset() == TerminalCharset::utf8;
  static const char* const kBlocks[8] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                         "\u2585", "\u2586", "\u2587", "\u2588"};
  std::string cells(size_t(width) - (series.size() - first), ' ');
  for (size_t i = first; i < series.size(); ++i) {
    if (!series[i] || scale == 0) {
      cells += ' ';
      continue;
    }
    const double share = std::min(1.0, double(*series[i]) / double(scale));
    if (utf8)
      cells += kBlocks[std::clamp(int(share * 8), 0, 7)];
    else
      cells += share < 1.0 / 3 ? '.' : share < 2.0 / 3 ? ':' : '|';
  }
  return cells;
}

void TerminalUi::draw_table() {
  const TerminalCharset cs = session_.charset();
  const bool utf8 = cs == TerminalCharset::utf8;
  const int header = layout_.header_row;
  put(header, 0, "", COLS, kPaintHeader);
  for (TableColumn c : visible_) {
    std::string caption = view_.caption(c);
    if (c == view_.sort_column())
      caption += view_.sort_descending() ? (utf8 ? "\u25bc" : "v") : (utf8 ? "\u25b2" : "^");
    put(header, layout_.column_x[c], caption, layout_.column_widths[c], kPaintHeader,
        kColumnRightAligned[c]);
  }
  const bool grouped = view_.group() != GroupKey::none;
  for (int k = 0; k < layout_.table_rows; ++k) {
    const int r = view_.scroll() + k;
    if (r >= int(view_.size())) break;
    const int y = layout_.table_row + k;
    const PaintRole role = r == view_.selected() ? kPaintSelected : kPaintNormal;
    if (role == kPaintSelected) put(y, 0, "", COLS, role);
    for (TableColumn c : visible_) {
      const size_t row = size_t(r);
      if (c == kColContainer) {
        attrset(attr_t(session_.paint(role)));
        mvaddstr(y, layout_.column_x[c],
                 fit_middle(terminal_safe(view_.cell(row, c), cs), layout_.column_widths[c], cs)
                     .c_str());
        continue;
      }
      const std::string text =
          c == kColCommand && !grouped ? view_.command_cell(row) : view_.cell(row, c);
      put(y, layout_.column_x[c], text, layout_.column_widths[c], role, kColumnRightAligned[c]);
    }
  }
}

// The last line: the function keys, or the filter's or the search's prompt while it is open.
void TerminalUi::draw_keys() {
  const int y = layout_.keys_row;
  if (prompt_ != Prompt::none) {
    const bool filter = prompt_ == Prompt::filter;
    const std::string label = filter ? "Filter: " : "Search: ";
    const std::string text = filter ? view_.filter() : search_;
    const std::string hint = filter           ? "  Enter keeps  Esc clears"
                             : search_failed_ ? "  not found  F3 next  Enter/Esc done"
                                              : "  F3 next  Enter/Esc done";
    const TerminalCharset cs = session_.charset();
    const int label_w = int(label.size());
    const int text_w = std::min(text_columns(terminal_safe(text, cs), cs), COLS - label_w - 1);
    put(y, 0, label, label_w, kPaintHeader);
    put(y, label_w, text, text_w, kPaintNormal);
    put(y, label_w + text_w, " ", 1, kPaintSelected);  // the cursor
    put(y, label_w + text_w + 1, hint, COLS - label_w - text_w - 1, kPaintMuted);
    return;
  }
  put(y, 0, "", COLS, kPaintNormal);
  for (const KeyBarItem& item : key_bar(COLS)) {
    const std::string key = "F" + std::to_string(item.number);
    put(y, item.x, key, int(key.size()), kPaintNormal);
    put(y, item.x + int(key.size()), item.label, item.width - int(key.size()), kPaintSelected);
  }
}

// A framed box whose every cell is drawn: nothing of what lies under it shows through.
void TerminalUi::draw_box(int top, int left, int height, int width,
                          const std::vector<std::string>& lines) {
  const bool utf8 = session_.charset() == TerminalCharset::utf8;
  auto glyph = [&](const char* a, const char* b) { return std::string(utf8 ? a : b); };
  std::string edge;
  for (int i = 0; i < width - 2; ++i) edge += glyph("\u2500", "-");
  put(top, left, glyph("\u250c", "+") + edge + glyph("\u2510", "+"), width, kPaintHeader);
  for (int i = 0; i < height - 2; ++i) {
    const int y = top + 1 + i;
    put(y, left, glyph("\u2502", "|"), 1, kPaintHeader);
    put(y, left + 1, size_t(i) < lines.size() ? lines[size_t(i)] : "", width - 2, kPaintNormal);
    put(y, left + width - 1, glyph("\u2502", "|"), 1, kPaintHeader);
  }
  put(top + height - 1, left, glyph("\u2514", "+") + edge + glyph("\u2518", "+"), width,
      kPaintHeader);
}

void TerminalUi::draw_help() {
  std::vector<std::string> lines;
  int widest = 0;
  for (const auto& line : kHelpLines) {
    std::string text = std::string(" ") + line[0];
    text.resize(size_t(kHelpKeyWidth), ' ');
    lines.push_back(text + line[1] + " ");
    widest = std::max(widest, int(lines.back().size()));
  }
  const int w = std::min(COLS, widest + 2), h = std::min(LINES, int(lines.size()) + 2);
  draw_box((LINES - h) / 2, (COLS - w) / 2, h, w, lines);
}

// The End dialog: its text, a blank line and its two buttons, the focused one highlighted and
// one that may not be pressed yet muted.
void TerminalUi::draw_dialog() {
  const int w = std::min(COLS, std::max(44, std::min(COLS * 2 / 3, 72)));
  std::vector<std::string> lines;
  std::string wrapped = wrap_words(end_.dialog().text, w - 4);
  for (size_t at = 0, end; (end = wrapped.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(" " + wrapped.substr(at, end - at));
  lines.push_back("");
  const int h = std::min(LINES, int(lines.size()) + 3);
  const int top = (LINES - h) / 2, left = (COLS - w) / 2;
  draw_box(top, left, h, w, lines);
  // A dialog that only tells has its way out alone.
  const EndFlow::Dialog& dialog = end_.dialog();
  const std::string first = dialog.first.empty() ? "" : "[ " + dialog.first + " ]",
                    second = "[ " + dialog.second + " ]";
  const int gap = first.empty() ? 0 : 2;
  const int buttons_w = int(first.size() + gap + second.size());
  const int x = left + std::max(1, (w - buttons_w) / 2), y = top + h - 2;
  if (!first.empty())
    put(y, x, first, int(first.size()),
        !dialog.first_enabled ? kPaintMuted
        : first_focused_      ? kPaintSelected
                              : kPaintNormal);
  put(y, x + int(first.size()) + gap, second, int(second.size()),
      first_focused_ && !first.empty() ? kPaintNormal : kPaintSelected);
}

void TerminalUi::draw_too_small() {
  const std::string note = "vramtally needs at least 40x10";
  put(LINES / 2, 0, note, COLS, kPaintNormal);
}
