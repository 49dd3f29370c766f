#include "main_window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "app.h"
#include "app_options.h"
#include "example_data.h"
#include "snapshot.h"
#include "sources/process_info.h"

SStyle_Manager* g_styles = nullptr;
GtkLabel* g_title_label = nullptr;
GtkLabel* g_status_label = nullptr;
GtkLabel* g_summary_label = nullptr;
GtkLabel* g_command_label = nullptr;
GtkLabel* g_top_label = nullptr;
TListView* g_table = nullptr;
DeviceLines* g_device_lines = nullptr;
GtkEntry* g_top_entry = nullptr;
GtkButton* g_refresh_button = nullptr;
GtkButton* g_mock_button = nullptr;
Layout g_layout;
std::vector<VramUser> g_shown;

namespace {

// What the table shows and how: the columns that fit, the sort, and where the rows came from.
std::vector<TableColumn> g_visible_columns;
TableColumn g_sort_column = kColMem;
bool g_sort_descending = true;
bool g_view_is_example = false;
std::map<GtkLabel*, std::string> g_full_texts;  // label texts before cutting them to fit
QvDamage g_damage;                              // what the next frame must redraw

// Tab order; the table comes last.
enum Focus { kFocusEntry, kFocusRefresh, kFocusExample, kFocusTable, kFocusCount };

Srgb srgb(Rgb8 c) { return Srgb{c.r, c.g, c.b}; }

template <class Widget>
Widget* make() {
  return new Widget(g_display, QVXDefaultScreen(g_display), g_window, g_gc, g_styles, 0, 0, 0, 0);
}

GtkLabel* make_label(const char* text) {
  GtkLabel* label = make<GtkLabel>();
  if (g_theme) label->highlight_color = srgb(g_theme->surface);
  label->set_text(text);
  return label;
}

template <class Widget>
void place(Widget& w, const Rect& r) {
  w.x1 = r.x;
  w.y1 = r.y;
  w.x2 = r.right();
  w.y2 = r.bottom();
  w.visible = r.shown();
}

void refit_labels() {
  for (const auto& [label, text] : std::map<GtkLabel*, std::string>(g_full_texts))
    set_label_text(label, text);
}

void register_styles() {
  const int screen = QVXDefaultScreen(g_display);
  g_styles = new SStyle_Manager{{}, g_display, g_window, screen, g_gc, 0};
  const char* font = "-misc-fixed-medium-r-normal--13-*";
  if (g_theme) {
    g_styles->add_style_ex("default", srgb(g_theme->surface), srgb(g_theme->border),
                           srgb(g_theme->fg), srgb(g_theme->fg), 6, 1, font);
  } else {
    g_styles->add_style_ex("default", {225, 225, 225}, {120, 120, 120}, {60, 60, 60}, {20, 20, 20},
                           6, 1, font);
  }
  g_styles->add_style_ex("dark", {45, 45, 48}, {20, 20, 22}, {200, 200, 200}, {240, 240, 240}, 6, 1,
                         font);
  g_styles->set_default("default");
}

bool memory_known(const VramUser& u) { return u.mem_bytes.has_value(); }

uint64_t memory_bytes(const VramUser& u) { return u.mem_bytes.value_or(0); }

// One column's order of two rows: negative, 0 or positive, as strcmp.
int compare(TableColumn column, const VramUser& a, const VramUser& b) {
  auto order = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (column) {
    case kColUser:
      return order(a.user, b.user);
    case kColGpu:  // rows without a device after every device
      return order(a.gpu < 0 ? INT32_MAX : a.gpu, b.gpu < 0 ? INT32_MAX : b.gpu);
    case kColType:
      return order(kind_text(a, g_devices, KindWords::short_form),
                   kind_text(b, g_devices, KindWords::short_form));
    case kColMem:
      return order(memory_bytes(a), memory_bytes(b));
    case kColCommand:
      return order(printable_name(a.comm), printable_name(b.comm));
    case kColPid:
    default:
      return order(a.pid, b.pid);
  }
}

// The column's order, either way; equal rows by lower pid, and rows whose memory is unknown after
// every row with a figure when sorting by memory.
void sort_shown() {
  std::stable_sort(g_shown.begin(), g_shown.end(), [](const VramUser& a, const VramUser& b) {
    if (g_sort_column == kColMem && memory_known(a) != memory_known(b)) return memory_known(a);
    const int c = g_sort_column == kColMem && !memory_known(a) ? 0 : compare(g_sort_column, a, b);
    if (c == 0) return a.pid < b.pid;
    return g_sort_descending ? c > 0 : c < 0;
  });
}

void rebuild_items() {
  g_table->items.clear();
  for (const VramUser& u : g_shown) {
    std::vector<std::string> cells;
    for (TableColumn c : g_visible_columns) cells.push_back(table_cell(u, c));
    g_table->items.push_back(std::move(cells));
  }
  g_table->sort_column = -1;
  for (size_t i = 0; i < g_visible_columns.size(); ++i)
    if (g_visible_columns[i] == g_sort_column) g_table->sort_column = int(i);
  g_table->sort_descending = g_sort_descending;
  if (g_table->selected >= g_table->item_count()) g_table->selected = g_table->item_count() - 1;
  if (g_table->selected < 0) g_table->selected = 0;
  g_table->scroll_to(g_table->top_index);
}

int selected_pid() {
  const int s = g_table->selected;
  return s >= 0 && size_t(s) < g_shown.size() ? g_shown[size_t(s)].pid : -1;
}

void select_pid(int pid, int fallback) {
  for (size_t i = 0; i < g_shown.size(); ++i)
    if (g_shown[i].pid == pid) {
      g_table->selected = int(i);
      return;
    }
  g_table->selected = std::max(0, std::min(fallback, int(g_shown.size()) - 1));
}

void update_command_line() {
  const int pid = selected_pid();
  std::string text;
  if (pid >= 0)
    text = g_view_is_example ? example_command_line(pid) : read_command_line(pid, g_paths.procfs);
  set_label_text(g_command_label, text);
}

void set_focus(int which) {
  g_top_entry->focused = which == kFocusEntry;
  g_refresh_button->focused = which == kFocusRefresh;
  g_mock_button->focused = which == kFocusExample;
  g_table->focused = which == kFocusTable;
}

int current_focus() {
  if (g_top_entry->focused) return kFocusEntry;
  if (g_refresh_button->focused) return kFocusRefresh;
  if (g_mock_button->focused) return kFocusExample;
  if (g_table->focused) return kFocusTable;
  return -1;
}

void redraw_if(bool used) {
  if (used) draw_all();
}

// Shortcuts first (they work whatever has the focus), then Tab, then the focused widget.
bool route_key(XKeyEvent& key) {
  char text[32];
  KeySym keysym = 0;
  int n = XLookupString(&key, text, 31, &keysym, nullptr);
  text[n < 0 ? 0 : n] = '\0';
  const bool ctrl = (key.state & ControlMask) != 0;
  if (ctrl && (keysym == 'q' || keysym == 'Q')) return false;
  if (keysym == XK_F5 || (ctrl && (keysym == 'r' || keysym == 'R'))) {
    g_refresh_button->activate();
    return true;
  }
  if (keysym == XK_Tab || keysym == XK_ISO_Left_Tab) {
    const bool back = keysym == XK_ISO_Left_Tab || (key.state & ShiftMask);
    const int now = current_focus();
    const int next = now < 0 ? (back ? kFocusTable : kFocusEntry)
                             : (now + (back ? kFocusCount - 1 : 1)) % kFocusCount;
    set_focus(next);
    draw_all();
    return true;
  }
  // Up and down mean the table whatever has the focus; Home and End too unless the entry has it.
  const bool vertical =
      keysym == XK_Up || keysym == XK_Down || keysym == XK_Page_Up || keysym == XK_Page_Down;
  const bool ends = keysym == XK_Home || keysym == XK_End;
  if ((g_table->focused || vertical || (ends && !g_top_entry->focused)) &&
      g_table->move_selection(keysym)) {
    update_command_line();
    draw_all();
    return true;
  }
  redraw_if(g_top_entry->on_key(keysym, text) || g_refresh_button->on_key(keysym, text) ||
            g_mock_button->on_key(keysym, text));
  return true;
}

// A left press on the table: a header sorts, a row is selected; either gives the table the focus.
bool press_on_table(int x, int y) {
  const int column = g_table->header_column_at(x, y);
  if (column >= 0 && size_t(column) < g_visible_columns.size()) {
    set_focus(kFocusTable);
    sort_table_by(g_visible_columns[size_t(column)]);
    return true;
  }
  const int row = g_table->row_at(x, y);
  if (row >= 0) {
    set_focus(kFocusTable);
    g_table->select(row);
    update_command_line();
    return true;
  }
  return false;
}

// Presses and releases go to the buttons first, then the entry, until one uses them; a widget
// that takes a press takes the focus. The wheel scrolls the table or the device list.
void route_button(const XButtonEvent& b) {
  if (b.button == Button4 || b.button == Button5) {
    if (b.type == ButtonPress)
      redraw_if(g_table->on_wheel(b.x, b.y, b.button) ||
                g_device_lines->on_wheel(b.x, b.y, b.button));
    return;
  }
  auto offer = [&](auto& widget) {
    return b.type == ButtonPress ? widget.on_button_press(b.x, b.y, b.button)
                                 : widget.on_button_release(b.x, b.y, b.button);
  };
  if (offer(*g_refresh_button)) {
    if (b.type == ButtonPress) set_focus(kFocusRefresh);
    draw_all();
  } else if (offer(*g_mock_button)) {
    if (b.type == ButtonPress) set_focus(kFocusExample);
    draw_all();
  } else if (offer(*g_top_entry)) {
    if (b.type == ButtonPress) set_focus(kFocusEntry);
    draw_all();
  } else if (b.type == ButtonPress && b.button == 1) {
    redraw_if(press_on_table(b.x, b.y));
  }
}

}  // namespace

void set_label_text(GtkLabel* label, const std::string& text) {
  g_full_texts[label] = text;
  const SStyle style = g_styles->resolve(label->style_name);
  const int limit = (label->x2 - label->x1) - 2 * qv_text_pad(style);
  label->set_text(style.font && !text.empty() ? TListView::shorten(style, text, limit) : text);
}

std::string table_cell(const VramUser& u, TableColumn column) {
  switch (column) {
    case kColPid:
      return std::to_string(u.pid);
    case kColUser:
      return u.user.empty() ? "?" : printable_name(u.user.c_str());
    case kColGpu:
      if (u.gpu < 0) return "-";
      if (const GpuDevice* device = device_of(u, g_devices)) return std::to_string(device->index);
      return "?";
    case kColType:
      return kind_text(u, g_devices, KindWords::short_form);
    case kColMem:
      return memory_known(u) ? qv_format_mib(u.mem_mib) : "N/A";
    case kColCommand:
      return printable_name(u.comm);
    default:
      return "";
  }
}

void build_window_contents(int width, int height) {
  release_window_contents();  // a second window (tests build one per case) starts afresh
  register_styles();
  g_full_texts.clear();
  g_damage.clear();
  xf::frame_invalidate();
  g_shown.clear();
  g_sort_column = kColMem;
  g_sort_descending = true;
  g_view_is_example = false;
  g_title_label = make_label("vramtally -- top processes by GPU memory");
  g_status_label = make_label("taking live snapshot...");

  g_device_lines =
      new DeviceLines(g_display, QVXDefaultScreen(g_display), g_window, g_gc, g_styles);
  g_device_lines->devices = &g_devices;
  if (g_theme) {
    g_device_lines->bar_color = srgb(g_theme->accent);
    g_device_lines->track_color = srgb(g_theme->surface);
    g_device_lines->frame_color = srgb(g_theme->border);
  }

  g_table = make<TListView>();
  if (g_theme) {
    g_table->bg_color = srgb(g_theme->surface);
    g_table->disabled_text_color = srgb(g_theme->fg);
    g_table->grid_color = srgb(g_theme->border);
    g_table->selection_color = srgb(g_theme->selection);
    // A theme whose selection is its surface (solarized-light) would hide the selected row: a
    // quarter of the accent over the surface shows it.
    const Rgb8 sel = g_theme->selection, face = g_theme->surface, accent = g_theme->accent;
    if (sel.r == face.r && sel.g == face.g && sel.b == face.b)
      g_table->selection_color = Srgb{(3 * face.r + accent.r) / 4, (3 * face.g + accent.g) / 4,
                                      (3 * face.b + accent.b) / 4};
  }
  g_table->columns.clear();
  g_table->items.clear();  // the window is drawn before the first snapshot: no rows yet
  g_command_label = make_label("");

  g_top_label = make_label("Top:");

  g_top_entry = make<GtkEntry>();
  if (g_theme) g_top_entry->bg_color = srgb(g_theme->surface);
  g_top_entry->set_text(std::to_string(g_app.top));
  g_top_entry->placeholder = "";

  g_refresh_button = make<GtkButton>();
  g_refresh_button->text = "Refresh";
  g_refresh_button->on_click = request_snapshot;

  g_mock_button = make<GtkButton>();
  g_mock_button->text = "Show example data";
  g_mock_button->on_click = show_example_data;

  g_summary_label = make_label("");
  apply_layout(width, height);
  set_label_text(g_status_label, g_status_label->text);
  set_label_text(g_summary_label, "");
  set_label_text(g_command_label, "");
}

void apply_layout(int width, int height) {
  g_layout = compute_layout(width, height, int(g_devices.size()));
  const Layout& l = g_layout;
  place(*g_title_label, l.title);
  place(*g_status_label, l.status);
  place(*g_device_lines, l.devices);
  g_device_lines->columns = l.device_columns;
  g_device_lines->lines = l.device_lines;
  g_device_lines->line_height = l.device_line_height;
  place(*g_table, l.table);
  place(*g_command_label, l.command_line);
  place(*g_top_label, l.top_label);
  place(*g_top_entry, l.top_entry);
  g_top_entry->scroll_x = 0;  // it may have been scrolled while it had no width
  g_top_entry->ensure_cursor_visible();
  place(*g_refresh_button, l.refresh);
  place(*g_mock_button, l.example);
  place(*g_summary_label, l.summary);

  g_table->columns.clear();
  g_visible_columns.clear();
  for (int c = 0; c < kColumnCount; ++c) {
    if (l.column_widths[size_t(c)] <= 0) continue;
    g_table->add_column(kColumnCaptions[c], l.column_widths[size_t(c)]);
    g_visible_columns.push_back(TableColumn(c));
  }
  rebuild_items();
  g_table->ensure_visible(g_table->selected);
  g_device_lines->scroll_to(g_device_lines->first_line);
  refit_labels();
}

bool route_event(XEvent& event) {
  switch (event.type) {
    case KeyPress:
      return route_key(event.xkey);
    case ButtonPress:
    case ButtonRelease:
      route_button(event.xbutton);
      break;
    case MotionNotify:
      redraw_if(g_top_entry->on_motion(event.xmotion.x, event.xmotion.y));
      break;
    case Expose: {
      const XExposeEvent& e = event.xexpose;
      if (!xf::retained_present(g_display, g_window, e.x, e.y, e.width, e.height)) {
        xf::frame_invalidate();  // the window lost what it showed: every pixel again
        draw_all();
      }
      break;
    }
    case ConfigureNotify: {  // the frame and every place follow the window's size
      const XConfigureEvent& c = event.xconfigure;
      xf::frame_resize(g_display, g_window, c.width, c.height);
      if (c.width != g_layout.width || c.height != g_layout.height) {
        apply_layout(c.width, c.height);
        draw_all();
      }
      break;
    }
    default:
      break;
  }
  return true;
}

void request_snapshot() {
  static bool running = false, wanted = false;
  if (running) {
    wanted = true;
    return;
  }
  running = true;
  do {
    wanted = false;
    do_snapshot();
  } while (wanted);
  running = false;
}

void pump_window_events() {
  static const Atom wm_delete = XInternAtom(g_display, "WM_DELETE_WINDOW", False);
  while (XPending(g_display)) {
    XEvent event;
    XNextEvent(g_display, &event);
    const bool close_asked =
        event.type == ClientMessage && Atom(event.xclient.data.l[0]) == wm_delete;
    if (close_asked || (event.type != ClientMessage && !route_event(event))) {  // Ctrl+Q too
      XCloseDisplay(g_display);
      release_window_contents();
      std::exit(0);  // the tool's group and the log's last row are seen to by exit handlers
    }
  }
}

void release_window_contents() {
  // Plain objects: none of them talks to the display when deleted.
  auto drop = [](auto*& widget) {
    delete widget;
    widget = nullptr;
  };
  for (GtkLabel** label :
       {&g_title_label, &g_status_label, &g_summary_label, &g_command_label, &g_top_label})
    drop(*label);
  drop(g_table);
  drop(g_device_lines);
  drop(g_top_entry);
  drop(g_refresh_button);
  drop(g_mock_button);
  g_full_texts.clear();
  delete g_styles;
  g_styles = nullptr;
}

long top_count() {
  long n = g_top_entry ? std::atol(g_top_entry->text.c_str()) : 10;
  return n < 1 ? 1 : n;
}

void after_snapshot(long top, const std::string& status, bool probe_ran) {
  set_label_text(g_status_label, status);
  refresh_view(top, "live");
  if (probe_ran)
    set_label_text(g_summary_label, "(no GPU -- use Show example data for a synthetic trace)");
  if (g_unreadable_processes > 0)
    set_label_text(g_summary_label,
                   g_full_texts[g_summary_label] + "; " + unreadable_note(g_unreadable_processes));
  draw_all();
}

void refresh_view(long top, const char* source) {
  if (int(g_devices.size()) != g_layout.device_count) apply_layout(g_layout.width, g_layout.height);
  const int keep_pid = selected_pid(), keep_index = g_table->selected;
  const int keep_top = g_table->top_index;
  const size_t rows = g_rows.size();
  const size_t shown = top < 0 ? 0 : std::min(size_t(top), rows);
  g_shown.assign(g_rows.begin(), g_rows.begin() + long(shown));
  g_view_is_example = std::string(source) == "mock";
  sort_shown();
  select_pid(keep_pid, keep_index);
  g_table->top_index = keep_top;
  rebuild_items();
  update_command_line();

  const unsigned long long total = total_mib(g_rows, shown);  // the rows in g_shown
  char summary[256];
  if (rows == 0)
    std::snprintf(summary, sizeof summary, "(no GPU processes)");
  else if (shown < rows)
    std::snprintf(summary, sizeof summary,
                  "%s: showing top %ld of %zu GPU processes; total %llu MiB (%.2f GiB)", source,
                  long(shown), rows, total, total / 1024.0);
  else
    std::snprintf(summary, sizeof summary, "%s: %zu GPU processes; total %llu MiB (%.2f GiB)",
                  source, rows, total, total / 1024.0);
  set_label_text(g_summary_label, summary);
}

void sort_table_by(TableColumn column) {
  if (column == g_sort_column) {
    g_sort_descending = !g_sort_descending;
  } else {
    g_sort_column = column;
    g_sort_descending = column == kColMem;  // memory starts with the largest, the rest ascend
  }
  const int pid = selected_pid();
  sort_shown();
  select_pid(pid, 0);
  rebuild_items();
  g_table->ensure_visible(g_table->selected);
}

// The window's background, as main gave it to the window: the theme's, else white.
static unsigned long window_background() {
  const int screen = QVXDefaultScreen(g_display);
  if (!g_theme) return QVXWhitePixel(g_display, screen);
  return xf::alloc_color_cached(g_display, screen, g_theme->bg.r, g_theme->bg.g, g_theme->bg.b);
}

// Calls f on every widget, in the order they are drawn (later ones over earlier ones).
template <class F>
static void for_each_widget(F&& f) {
  if (g_title_label) f(*g_title_label);
  if (g_status_label) f(*g_status_label);
  if (g_device_lines) f(*g_device_lines);
  if (g_table) f(*g_table);
  if (g_command_label) f(*g_command_label);
  if (g_top_label) f(*g_top_label);
  if (g_top_entry) f(*g_top_entry);
  if (g_refresh_button) f(*g_refresh_button);
  if (g_mock_button) f(*g_mock_button);
  if (g_summary_label) f(*g_summary_label);
}

void draw_all() {
  // One frame, drawn off screen and then copied to the window at once: the whole window from
  // the bare background when it must be, else only what changed since the last frame. The table
  // paints its whole rectangle, so the background under it needs no clearing.
  const unsigned long background = window_background();
  g_damage.start(QvSignature{}.add((long long)xf::look_signature(), background).value);
  for_each_widget([](auto& widget) { widget.report_parts(g_damage); });
  g_damage.finish();
  XRectangle table{};
  if (g_table && g_table->visible)
    table = XRectangle{short(g_table->x1), short(g_table->y1),
                       (unsigned short)std::max(0, g_table->x2 - g_table->x1),
                       (unsigned short)std::max(0, g_table->y2 - g_table->y1)};
  const Drawable frame = xf::frame_begin(g_display, g_window, background, table,
                                         g_damage.everything() ? nullptr : &g_damage.rects(), g_gc);
  g_damage.drawn();
  if (!xf::frame_is_partial() || !g_damage.rects().empty())
    for_each_widget([frame](auto& widget) { widget.draw(frame); });
  xf::frame_present(g_display, g_window);
}
