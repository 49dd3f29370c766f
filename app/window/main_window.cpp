#include "window/main_window.h"

#include <algorithm>
#include <cstdlib>

#include <quorvel/contrast.h>

namespace {

Srgb srgb(Rgb8 c) { return Srgb{c.r, c.g, c.b}; }

template <class Widget>
void place(Widget& w, const Rect& r) {
  w.x1 = r.x;
  w.y1 = r.y;
  w.x2 = r.right();
  w.y2 = r.bottom();
  w.visible = r.shown();
}

// Where text starts in from a block's left edge: as in the table's cells.
int text_inset() { return 2 + xf::scaled(5); }

}  // namespace

template <class Widget>
std::unique_ptr<Widget> MainWindow::make() {
  return std::make_unique<Widget>(display_, QVXDefaultScreen(display_), window_, gc_, styles.get(),
                                  0, 0, 0, 0);
}

std::unique_ptr<GtkLabel> MainWindow::make_label(const char* text) {
  auto label = make<GtkLabel>();
  if (theme_) label->highlight_color = srgb(theme_->surface);
  label->style_name = "text";
  label->padding = text_inset();  // every block's text starts where the table's cells do
  label->set_text(text);
  return label;
}

MainWindow::MainWindow(Display* display, Window window, GC gc, const WindowConfig& config)
    : display_(display),
      window_(window),
      gc_(gc),
      theme_(config.theme),
      wm_delete_(XInternAtom(display, "WM_DELETE_WINDOW", False)) {
  register_styles();
  xf::frame_invalidate();
  title_label = make_label("vramtally -- top processes by GPU memory");
  status_label = make_label("taking live snapshot...");

  device_lines = std::make_unique<DeviceLines>(display_, QVXDefaultScreen(display_), window_, gc_,
                                               styles.get());
  device_lines->devices = &view_.device_lines();
  if (theme_) {
    device_lines->bar_color = srgb(theme_->accent);
    device_lines->track_color = srgb(theme_->surface);
    device_lines->frame_color = srgb(theme_->border);
  }

  table = make<TListView>();
  if (theme_) {
    table->bg_color = srgb(theme_->surface);
    table->disabled_text_color = srgb(theme_->fg);
    table->grid_color = srgb(theme_->border);
    table->selection_color = srgb(theme_->selection);
  }
  // The band, the text on it and the focus mark made to stand out from the rows.
  const SStyle table_style = styles->resolve("");
  const xf::TableColours colours = xf::table_colours(table->bg_color, table->selection_color,
                                                     table_style.fg_rgb, table->focus_color);
  table->selection_color = colours.band;
  table->selection_text_color = colours.band_text;
  table->focus_color = colours.focus;
  const int font_h = qv_font_height(table_style);
  table->row_height = std::max(xf::scaled(18), font_h + xf::scaled(1));
  table->header_height = std::max(xf::scaled(20), font_h + xf::scaled(3));
  table->columns.clear();
  table->items.clear();  // the window is drawn before the first snapshot: no rows yet
  history_panel = std::make_unique<HistoryPanel>(display_, QVXDefaultScreen(display_), window_, gc_,
                                                 styles.get());
  if (theme_) {
    device_lines->graph_color = history_panel->accent = srgb(theme_->accent);
    device_lines->themed = history_panel->themed = true;
    history_panel->plot = srgb(theme_->bg);
  }
  command_label = make_label("");
  top_label = make_label("Top:");

  top_entry = make<GtkEntry>();
  if (theme_) top_entry->bg_color = srgb(theme_->surface);
  top_entry->set_text(std::to_string(config.top));
  top_entry->placeholder = "";
  top_entry->on_enter = [this] { request_refresh(); };

  // Enter in the field applies the number at once.
  top_entry->on_enter = [this] { request_refresh(); };

  refresh_button = make<GtkButton>();
  refresh_button->style_name = "text";
  refresh_button->text = "Refresh";
  refresh_button->on_click = [this] { request_refresh(); };

  mock_button = make<GtkButton>();
  mock_button->style_name = "text";
  mock_button->text = "Show example data";
  mock_button->on_click = [this] {
    if (on_example) on_example();
  };

  group_button = make<GtkButton>();
  group_button->style_name = "text";
  group_button->text = std::string("Group: ") + group_key_name(view_.group());
  group_button->on_click = [this] {
    cycle_group();
    draw_all();
  };

  filter_entry = make<GtkEntry>();
  if (theme_) filter_entry->bg_color = srgb(theme_->surface);
  filter_entry->set_text("");
  filter_entry->placeholder = "Filter: name, command, user, container";
  filter_entry->on_change = [this] {
    pull_selection();
    view_.set_filter(filter_entry->text);
    table_view_changed();
    if (view_.fleet()) request_refresh();  // the server filters the whole fleet
  };
  filter_entry->on_enter = [this] { set_focus(kFocusTable); };

  time_entry = make<GtkEntry>();
  if (theme_) time_entry->bg_color = srgb(theme_->surface);
  time_entry->set_text("");
  time_entry->placeholder = "Go to time: 03:12, -2h, 2027-01-05T03:12";
  time_entry->visible = false;

  summary_label = make_label("");

  end_button = make<GtkButton>();
  end_button->style_name = "text";
  end_button->text = "End process";
  end_button->enabled = false;
  end_button->on_click = [this] { ask_to_end_selected(); };
  end_dialog = make<QvDialog>();
  end_dialog->style_name = end_dialog->message.style_name = "text";
  end_dialog->first.style_name = end_dialog->second.style_name = "text";
  end_dialog->first.on_click = [this] {
    if (explaining_) {
      explaining_ = false;
      end_dialog->close();
    } else if (ender_.holding())
      force_confirmed();
    else
      end_confirmed();
  };
  end_dialog->second.on_click = [this] {
    const bool sent = ender_.holding();
    ender_.release();
    end_sent_at_ = -1;
    end_dialog->close();
    if (sent)
      set_label_text(status_label.get(), pending_.name + " (pid " + std::to_string(pending_.pid) +
                                             ") was asked to end and is still running");
  };
  // Disabled labels stand 3:1 from their face in every look: a grey between the text and the
  // face, darkened or lightened until it does (as the selection band is derived).
  const SStyle face = styles->resolve("text");
  const Srgb disabled =
      xf::with_contrast(xf::mix(face.fg_rgb, face.bg_rgb, 0.45), face.bg_rgb, xf::kPartContrast);
  for (GtkButton* b : {refresh_button.get(), mock_button.get(), group_button.get(),
                       end_button.get(), &end_dialog->first, &end_dialog->second})
    b->disabled_color = disabled;
  apply_layout(config.width, config.height);
  set_label_text(status_label.get(), status_label->text);
  set_label_text(summary_label.get(), "");
  set_label_text(command_label.get(), "");
}

// Plain objects: none of the widgets talks to the display when deleted, so the window may go
// after its display has been closed.
MainWindow::~MainWindow() = default;

// The table and the figures in a monospace face, the other text in a proportional one, both
// at 13 pixels grown by the scale factor; on a server without any face, the core "fixed".
void MainWindow::register_styles() {
  const int screen = QVXDefaultScreen(display_);
  styles.reset(new SStyle_Manager{{}, display_, window_, screen, gc_, 0});
  const std::string mono = xf::face_pattern("monospace", 13);
  const std::string sans = xf::face_pattern("sans", 13);
  Srgb face{225, 225, 225}, edge{120, 120, 120}, border{60, 60, 60}, ink{20, 20, 20};
  if (theme_) {
    face = srgb(theme_->surface);
    edge = srgb(theme_->border);
    border = srgb(theme_->fg);
    // Text reads 4.5:1 on the table's surface and on the window's background alike.
    ink = xf::with_contrast(xf::with_contrast(border, face, xf::kTextContrast), srgb(theme_->bg),
                            xf::kTextContrast);
  }
  styles->add_style_ex("default", face, edge, border, ink, 6, 1, mono);
  styles->add_style_ex("text", face, edge, border, ink, 6, 1, sans);
  styles->add_style_ex("dark", {45, 45, 48}, {20, 20, 22}, {200, 200, 200}, {240, 240, 240}, 6, 1,
                       mono);
  styles->set_default("default");
}

void MainWindow::set_label_text(GtkLabel* label, const std::string& text) {
  full_texts_[label] = text;
  const SStyle style = styles->resolve(label->style_name);
  const int limit = (label->x2 - label->x1) - 2 * label->padding;
  label->set_text(style.font && !text.empty() ? TListView::shorten(style, text, limit, "\u2026")
                                              : text);
}

void MainWindow::refit_labels() {
  for (const auto& [label, text] : std::map<GtkLabel*, std::string>(full_texts_))
    set_label_text(label, text);
}

// The table widget mirrors the view: its cells for the columns that fit, the sort mark, the
// selection and the scroll position.
void MainWindow::rebuild_items() {
  table->items.clear();
  for (size_t r = 0; r < view_.size(); ++r) {
    std::vector<std::string> cells;
    for (TableColumn c : visible_columns_)
      cells.push_back(c == kColCommand && view_.group() == GroupKey::none ? view_.command_cell(r)
                                                                          : view_.cell(r, c));
    table->items.push_back(std::move(cells));
  }
  table->sort_column = -1;
  for (size_t i = 0; i < visible_columns_.size(); ++i)
    if (visible_columns_[i] == view_.sort_column()) table->sort_column = int(i);
  table->sort_descending = view_.sort_descending();
  table->selected = view_.selected();
  table->scroll_to(view_.scroll());
  view_.set_scroll(table->top_index);
}

void MainWindow::update_command_line() {
  set_label_text(command_label.get(), view_.selected_command());
  update_history_panel();
}

void MainWindow::update_history_panel() {
  HistoryPanel& panel = *history_panel;
  panel.history = history_;
  panel.cursor_time = replay_time;
  panel.process.reset();
  panel.title.clear();
  panel.gpu_total.reset();
  const VramUser* row = view_.selected_row();
  if (row && view_.fleet()) {
    // The server has the row's memory over time; until it answers, the panel waits for it.
    panel.history = nullptr;
    panel.process = ProcessKey{};
    panel.title = printable_name(row->texts->comm) + " on " + printable_name(row->texts->node);
    if (const GpuDevice* device = device_of(*row, view_.devices())) {
      panel.title += " GPU " + std::to_string(device->index);
      panel.gpu_total = device->memory_total_bytes;
    }
    if (on_fleet_graph) on_fleet_graph(*row);
  } else if (row) {
    panel.process = process_key(*row);
    panel.title = printable_name(row->texts->comm) + " (" + std::to_string(row->pid) + ")";
    if (const GpuDevice* device = device_of(*row, view_.devices())) {
      panel.title += " on GPU " + std::to_string(device->index);
      panel.gpu_total = device->memory_total_bytes;
    }
  }
}

void MainWindow::show_graph(const History* history, const ProcessKey& key) {
  history_panel->history = history;
  history_panel->process = key;
}

// The table widget moves its selection and scrolls by itself (keys, clicks, the wheel): the view
// follows it before anything rebuilds the widget from the view.
void MainWindow::pull_selection() {
  view_.select(table->selected);
  view_.set_scroll(table->top_index);
}

void MainWindow::selection_moved() {
  pull_selection();
  update_command_line();
  update_end_button();
}

void MainWindow::update_end_button() {
  const VramUser* process = view_.endable_row();
  // A fleet's row keeps the button, whose dialog says why it cannot be ended from here.
  end_button->enabled =
      process && (may_offer_end(*process, origin_) || !end_refusal(*process, origin_).empty());
}

void MainWindow::ask_to_end_selected() {
  pull_selection();
  update_end_button();
  const VramUser* process = view_.endable_row();
  if (!end_button->enabled || !process || ender_.holding()) return;
  if (const std::string refusal = end_refusal(*process, origin_); !refusal.empty()) {
    explaining_ = true;
    end_dialog->open(refusal, "Close", "", layout.width, layout.height);
    return;
  }
  pending_ = end_target(*process);
  end_dialog->open(end_question(*process, view_.devices()), "End", "Cancel", layout.width,
                   layout.height);
}

void MainWindow::end_confirmed() {
  std::string message;
  if (!ender_.end(pending_, message)) {
    end_dialog->close();
    set_label_text(status_label.get(), message);
    return;
  }
  end_sent_at_ = qv_os::monotonic_seconds();
  forced_ = force_offered_ = false;
  end_dialog->open(
      "Waiting for " + pending_.name + " (pid " + std::to_string(pending_.pid) + ") to end...",
      "Force end", "Cancel", layout.width, layout.height);
  end_dialog->first.enabled = false;
  end_dialog->first.focused = false;
  end_dialog->second.focused = true;
}

void MainWindow::force_confirmed() {
  std::string message;
  if (!ender_.force(message)) {
    set_label_text(status_label.get(), message);
    return;
  }
  forced_ = true;
  end_dialog->first.enabled = false;
}

double MainWindow::tick_in() const { return ender_.holding() ? 0.1 : -1; }

void MainWindow::tick() {
  if (!ender_.holding()) return;
  const std::string who = pending_.name + " (pid " + std::to_string(pending_.pid) + ")";
  if (ender_.ended()) {
    finish_ending(who + (forced_ ? " was forced to end" : " ended"));
    return;
  }
  if (!force_offered_ && qv_os::monotonic_seconds() - end_sent_at_ >= 5.0) {
    force_offered_ = true;
    end_dialog->open(who + " did not end within 5 s.", "Force end", "Cancel", layout.width,
                     layout.height);
    draw_all();
  }
}

void MainWindow::finish_ending(const std::string& status) {
  ender_.release();
  end_sent_at_ = -1;
  end_dialog->close();
  request_refresh();
  set_label_text(status_label.get(), status);
  draw_all();
}

void MainWindow::set_focus(int which) {
  top_entry->focused = which == kFocusEntry;
  group_button->focused = which == kFocusGroup;
  refresh_button->focused = which == kFocusRefresh;
  mock_button->focused = which == kFocusExample;
  table->focused = which == kFocusTable;
  filter_entry->focused = which == kFocusFilter;
}

int MainWindow::current_focus() const {
  if (top_entry->focused) return kFocusEntry;
  if (group_button->focused) return kFocusGroup;
  if (refresh_button->focused) return kFocusRefresh;
  if (mock_button->focused) return kFocusExample;
  if (table->focused) return kFocusTable;
  if (filter_entry->focused) return kFocusFilter;
  return -1;
}

bool MainWindow::focusable(int which) const {
  if (which == kFocusGroup) return group_button->visible;
  if (which == kFocusFilter) return filter_open_;
  return true;
}

// The table after the view regrouped or refiltered the snapshot it shows.
void MainWindow::table_view_changed() {
  rebuild_items();
  table->ensure_visible(table->selected);
  view_.set_scroll(table->top_index);
  update_command_line();
  for (size_t i = 0; i < visible_columns_.size(); ++i)
    table->columns[i].caption = view_.caption(visible_columns_[i]);
  set_label_text(summary_label.get(), view_.summary());
}

void MainWindow::cycle_group() {
  pull_selection();
  const bool had_every_row = view_.needs_every_row();
  view_.set_group(next_group_key(view_.group(), view_.fleet()));
  group_button->text = std::string("Group: ") + group_key_name(view_.group());
  place_columns();
  table_view_changed();
  update_end_button();
  // Rows past Top were taken without their facts: a live table takes them all once. A fleet's
  // server groups the whole fleet.
  if (view_.fleet() || (!had_every_row && view_.needs_every_row() && view_.rows_past_top()))
    request_refresh();
}

void MainWindow::start_with(GroupKey group, const std::string& filter) {
  view_.set_group(group);
  group_button->text = std::string("Group: ") + group_key_name(view_.group());
  if (!filter.empty()) {
    filter_open_ = true;
    filter_entry->set_text(filter);
    view_.set_filter(filter_entry->text);
    place_filter();
  }
  place_columns();
  table_view_changed();
}

// The field over the command line where the controls' row has no room for it.
void MainWindow::place_filter() {
  place(*filter_entry, layout.filter);
  place(*time_entry, layout.filter);
  filter_entry->visible = filter_open_ && !time_open_ && layout.filter.shown();
  time_entry->visible = time_open_ && layout.filter.shown();
  const bool over_command = layout.filter.y == layout.command_line.y && layout.filter.shown();
  command_label->visible =
      layout.command_line.shown() && !((filter_open_ || time_open_) && over_command);
}

void MainWindow::open_time_field() {
  time_open_ = true;
  time_entry->set_text("");
  time_entry->focused = true;
  place_filter();
}

void MainWindow::close_time_field() {
  time_open_ = false;
  time_entry->focused = false;
  place_filter();
}

void MainWindow::open_filter() {
  const bool had_every_row = view_.needs_every_row();
  filter_open_ = true;
  place_filter();
  set_focus(kFocusFilter);
  if (!had_every_row && view_.rows_past_top()) request_refresh();
}

void MainWindow::close_filter() {
  filter_open_ = false;
  filter_entry->set_text("");
  place_filter();
  if (filter_entry->focused) set_focus(kFocusTable);
  pull_selection();
  view_.set_filter("");
  table_view_changed();
}

// Shortcuts first (they work whatever has the focus), then Tab, then the focused widget.
bool MainWindow::route_key(XKeyEvent& key) {
  char text[32];
  KeySym keysym = 0;
  int n = XLookupString(&key, text, 31, &keysym, nullptr);
  text[n < 0 ? 0 : n] = '\0';
  const bool ctrl = (key.state & ControlMask) != 0;
  if (ctrl && (keysym == 'q' || keysym == 'Q')) return false;
  if (end_dialog->is_open()) {
    end_dialog->on_key(keysym);
    draw_all();
    return true;
  }
  if (time_open_) {
    if (keysym == XK_Return || keysym == XK_KP_Enter) {
      const std::string text = time_entry->text;
      close_time_field();
      if (on_time_entered) on_time_entered(text);
    } else if (keysym == XK_Escape) {
      close_time_field();
    } else {
      time_entry->on_key(keysym, text);
    }
    draw_all();
    return true;
  }
  if (on_replay_key && !ctrl && !top_entry->focused && !filter_entry->focused &&
      on_replay_key(keysym)) {
    draw_all();
    return true;
  }
  if (keysym == XK_Delete && !top_entry->focused) {
    ask_to_end_selected();
    draw_all();
    return true;
  }
  if (keysym == XK_F5 || (ctrl && (keysym == 'r' || keysym == 'R'))) {
    refresh_button->activate();
    return true;
  }
  if (keysym == XK_Tab || keysym == XK_ISO_Left_Tab) {
    const bool back = keysym == XK_ISO_Left_Tab || (key.state & ShiftMask);
    const int now = current_focus();
    int next = now < 0 ? (back ? kFocusTable : kFocusEntry)
                       : (now + (back ? kFocusCount - 1 : 1)) % kFocusCount;
    while (!focusable(next)) next = (next + (back ? kFocusCount - 1 : 1)) % kFocusCount;
    set_focus(next);
    draw_all();
    return true;
  }
  if (keysym == XK_Escape && (filter_open_ || !view_.filter().empty())) {
    close_filter();
    draw_all();
    return true;
  }
  if (filter_entry->focused) {
    if (filter_entry->on_key(keysym, text)) draw_all();
    return true;
  }
  if ((ctrl && (keysym == 'f' || keysym == 'F')) || (!ctrl && keysym == XK_slash)) {
    open_filter();
    draw_all();
    return true;
  }
  if (!ctrl && keysym == 'g') {
    cycle_group();
    draw_all();
    return true;
  }
  if (!ctrl && keysym == 'y') {  // the graph's scale: the GPU's total, or the process's peak
    history_panel->own_scale = !history_panel->own_scale;
    draw_all();
    return true;
  }
  // Up and down mean the table whatever has the focus; Home and End too unless the entry has it.
  const bool vertical =
      keysym == XK_Up || keysym == XK_Down || keysym == XK_Page_Up || keysym == XK_Page_Down;
  const bool ends = keysym == XK_Home || keysym == XK_End;
  if ((table->focused || vertical || (ends && !top_entry->focused)) &&
      table->move_selection(keysym)) {
    selection_moved();
    draw_all();
    return true;
  }
  if (top_entry->on_key(keysym, text) || group_button->on_key(keysym, text) ||
      refresh_button->on_key(keysym, text) || mock_button->on_key(keysym, text))
    draw_all();
  return true;
}

// A left press on the table: a header sorts, a row is selected; either gives the table the focus.
bool MainWindow::press_on_table(int x, int y) {
  const int column = table->header_column_at(x, y);
  if (column >= 0 && size_t(column) < visible_columns_.size()) {
    set_focus(kFocusTable);
    sort_table_by(visible_columns_[size_t(column)]);
    return true;
  }
  const int row = table->row_at(x, y);
  if (row >= 0) {
    set_focus(kFocusTable);
    table->select(row);
    selection_moved();
    return true;
  }
  return false;
}

// Presses and releases go to the buttons first, then the entry, until one uses them; a widget
// that takes a press takes the focus. The wheel scrolls the table or the device list.
void MainWindow::route_button(const XButtonEvent& b) {
  if (b.button == Button4 || b.button == Button5) {
    if (b.type == ButtonPress &&
        (table->on_wheel(b.x, b.y, b.button) || device_lines->on_wheel(b.x, b.y, b.button))) {
      pull_selection();
      draw_all();
    }
    return;
  }
  auto offer = [&](auto& widget) {
    return b.type == ButtonPress ? widget.on_button_press(b.x, b.y, b.button)
                                 : widget.on_button_release(b.x, b.y, b.button);
  };
  if (offer(*end_dialog) || offer(*end_button)) {
    draw_all();
  } else if (offer(*refresh_button)) {
    if (b.type == ButtonPress) set_focus(kFocusRefresh);
    draw_all();
  } else if (offer(*group_button)) {
    if (b.type == ButtonPress) set_focus(kFocusGroup);
    draw_all();
  } else if (filter_entry->visible && offer(*filter_entry)) {
    if (b.type == ButtonPress) set_focus(kFocusFilter);
    draw_all();
  } else if (offer(*mock_button)) {
    if (b.type == ButtonPress) set_focus(kFocusExample);
    draw_all();
  } else if (offer(*top_entry)) {
    if (b.type == ButtonPress) set_focus(kFocusEntry);
    draw_all();
  } else if (b.type == ButtonPress && b.button == 1 && press_on_table(b.x, b.y)) {
    draw_all();
  } else if (b.type == ButtonPress && b.button == 1 && history_panel->visible &&
             b.x >= history_panel->x1 && b.x < history_panel->x2 && b.y >= history_panel->y1 &&
             b.y < history_panel->y2) {
    history_panel->own_scale = !history_panel->own_scale;
    draw_all();
  }
}

void MainWindow::apply_layout(int width, int height) {
  view_.fold_devices(SIZE_MAX);
  layout = compute_layout(width, height, int(view_.devices().size()), xf::ui_scale(),
                          view_.system_memory(), view_.gpu_activity(), view_.nodes());
  const size_t room = size_t(std::max(0, layout.device_lines) * std::max(1, layout.device_columns));
  if (room < view_.devices().size()) {
    // A fleet's machines fold their GPUs into a line each, so that more machines are seen.
    view_.fold_devices(room);
    layout = compute_layout(width, height, int(view_.device_lines().size()), xf::ui_scale(),
                            view_.system_memory(), view_.gpu_activity(), view_.nodes());
  }
  const Layout& l = layout;
  place(*title_label, l.title);
  place(*status_label, l.status);
  place(*device_lines, l.devices);
  device_lines->columns = l.device_columns;
  device_lines->lines = l.device_lines;
  device_lines->line_height = l.device_line_height;
  place(*table, l.table);
  place(*history_panel, l.history);
  place(*command_label, l.command_line);
  place(*top_label, l.top_label);
  place(*top_entry, l.top_entry);
  top_entry->scroll_x = 0;  // it may have been scrolled while it had no width
  top_entry->ensure_cursor_visible();
  place(*refresh_button, l.refresh);
  place(*mock_button, l.example);
  place(*group_button, l.group);
  place_filter();
  filter_entry->scroll_x = 0;
  filter_entry->ensure_cursor_visible();
  place(*summary_label, l.summary);
  place(*end_button, l.end_process);
  if (end_dialog->is_open()) end_dialog->place_in(width, height);

  place_columns();
  device_lines->scroll_to(device_lines->first_line);
  refit_labels();
}

// The columns the layout gives room for, in their order on screen; grouped, the group's key
// comes first.
void MainWindow::place_columns() {
  table->columns.clear();
  visible_columns_.clear();
  const GroupKey group = view_.group();
  const TableColumn key = group == GroupKey::user        ? kColUser
                          : group == GroupKey::container ? kColContainer
                          : group == GroupKey::command   ? kColCommand
                                                         : kColumnCount;
  std::vector<TableColumn> order;
  if (key != kColumnCount) order.push_back(key);
  for (TableColumn c : kColumnsOnScreen)
    if (c != key) order.push_back(c);
  for (TableColumn c : order) {
    if (layout.column_widths[size_t(c)] <= 0) continue;
    const bool number = c == kColPid || c == kColMem || c == kColGpuUtil || c == kColSysMem ||
                        c == kColPeak || c == kColHostMem || c == kColCpu;
    table->add_column(view_.caption(TableColumn(c)), layout.column_widths[size_t(c)],
                      number ? TAlign::kRight : TAlign::kLeft);
    table->columns.back().cut_mark = "\u2026";
    visible_columns_.push_back(c);
  }
  rebuild_items();
  table->ensure_visible(table->selected);
  view_.set_scroll(table->top_index);
}

bool MainWindow::route_event(XEvent& event) {
  switch (event.type) {
    case KeyPress:
      return route_key(event.xkey);
    case ButtonPress:
    case ButtonRelease:
      route_button(event.xbutton);
      break;
    case MotionNotify:
      if (top_entry->on_motion(event.xmotion.x, event.xmotion.y) ||
          filter_entry->on_motion(event.xmotion.x, event.xmotion.y))
        draw_all();
      break;
    case Expose: {
      const XExposeEvent& e = event.xexpose;
      if (!xf::retained_present(display_, window_, e.x, e.y, e.width, e.height)) {
        xf::frame_invalidate();  // the window lost what it showed: every pixel again
        draw_all();
      }
      break;
    }
    case ConfigureNotify: {  // the frame and every place follow the window's size
      const XConfigureEvent& c = event.xconfigure;
      xf::frame_resize(display_, window_, c.width, c.height);
      if (c.width != layout.width || c.height != layout.height) {
        apply_layout(c.width, c.height);
        draw_all();
      }
      break;
    }
    case ClientMessage:
      return Atom(event.xclient.data.l[0]) != wm_delete_;
    default:
      break;
  }
  return true;
}

void MainWindow::timed_refresh() {
  if (refreshing_ || !on_timed_refresh) return;
  refreshing_ = true;
  on_timed_refresh();
  refreshing_ = false;
  if (refresh_wanted_) request_refresh();  // asked for while the timed one ran
}

void MainWindow::request_refresh() {
  if (refreshing_) {
    refresh_wanted_ = true;
    return;
  }
  refreshing_ = true;
  do {
    refresh_wanted_ = false;
    if (on_refresh) on_refresh();
  } while (refresh_wanted_);
  refreshing_ = false;
}

long MainWindow::top_count() const {
  long n = std::atol(top_entry->text.c_str());
  return n < 1 ? 1 : n;
}

void MainWindow::show(const Snapshot& snapshot, long top, const History* history) {
  pull_selection();
  history_ = history;
  device_lines->history = history;
  view_.show(snapshot, top, history);
  if (view_.fleet() || int(view_.devices().size()) != layout.device_count ||
      view_.system_memory() != layout.system_memory ||
      view_.gpu_activity() != layout.gpu_activity || view_.nodes() != layout.nodes)
    apply_layout(layout.width, layout.height);
  set_label_text(status_label.get(), snapshot.status);
  origin_ = snapshot.origin;
  rebuild_items();
  update_command_line();
  update_end_button();
  set_label_text(summary_label.get(), view_.summary());
}

void MainWindow::sort_table_by(TableColumn column) {
  pull_selection();
  view_.sort_by(column);
  rebuild_items();
  table->ensure_visible(table->selected);
  view_.set_scroll(table->top_index);
}

// The window's background, as the driver gave it to the window: the theme's, else white.
unsigned long MainWindow::background() const {
  const int screen = QVXDefaultScreen(display_);
  if (!theme_) return QVXWhitePixel(display_, screen);
  return xf::alloc_color_cached(display_, screen, theme_->bg.r, theme_->bg.g, theme_->bg.b);
}

// Calls f on every widget, in the order they are drawn (later ones over earlier ones).
template <class F>
void MainWindow::for_each_widget(F&& f) {
  f(*title_label);
  f(*status_label);
  f(*device_lines);
  f(*table);
  f(*history_panel);
  f(*command_label);
  f(*top_label);
  f(*top_entry);
  f(*refresh_button);
  f(*mock_button);
  f(*group_button);
  f(*filter_entry);
  f(*time_entry);
  f(*end_button);
  f(*summary_label);
  f(*end_dialog);
}

// The view's summary, and which rows are in view while the table scrolls.
std::string MainWindow::summary_text() const {
  std::string text = view_.summary();
  const int shown = table->report_rows_shown(), count = table->item_count();
  if (table->visible && shown > 0 && count > shown)
    text += "; rows " + std::to_string(table->top_index + 1) + "-" +
            std::to_string(std::min(count, table->top_index + shown)) + " of " +
            std::to_string(count);
  return text;
}

void MainWindow::draw_all() {
  const std::string summary = summary_text();
  if (full_texts_[summary_label.get()] != summary) set_label_text(summary_label.get(), summary);
  // The table paints its whole rectangle, so the background under it needs no clearing.
  const unsigned long bg = background();
  damage_.start(QvSignature{}.add((long long)xf::look_signature(), bg).value);
  for_each_widget([this](auto& widget) { widget.report_parts(damage_); });
  damage_.finish();
  XRectangle area{};
  if (table->visible)
    area = XRectangle{short(table->x1), short(table->y1),
                      (unsigned short)std::max(0, table->x2 - table->x1),
                      (unsigned short)std::max(0, table->y2 - table->y1)};
  const Drawable frame = xf::frame_begin(display_, window_, bg, area,
                                         damage_.everything() ? nullptr : &damage_.rects(), gc_);
  damage_.drawn();
  if (!xf::frame_is_partial() || !damage_.rects().empty())
    for_each_widget([frame](auto& widget) { widget.draw(frame); });
  xf::frame_present(display_, window_);
}
