#include "main_window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app.h"
#include "app_options.h"
#include "example_data.h"
#include "snapshot.h"

SStyle_Manager* g_styles = nullptr;
GtkLabel* g_title_label = nullptr;
GtkLabel* g_status_label = nullptr;
GtkLabel* g_summary_label = nullptr;
GtkLabel* g_top_label = nullptr;
TListView* g_table = nullptr;
GtkEntry* g_top_entry = nullptr;
GtkButton* g_refresh_button = nullptr;
GtkButton* g_mock_button = nullptr;

namespace {

Srgb srgb(Rgb8 c) { return Srgb{c.r, c.g, c.b}; }

template <class Widget>
Widget* make(int x, int y, int w, int h) {
  return new Widget(g_display, QVXDefaultScreen(g_display), g_window, g_gc, g_styles, x, y, w, h);
}

GtkLabel* make_label(int x, int y, int w, int h, const char* text) {
  GtkLabel* label = make<GtkLabel>(x, y, w, h);
  if (g_theme) label->highlight_color = srgb(g_theme->surface);
  label->set_text(text);
  return label;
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

void redraw_if(bool used) {
  if (used) draw_all();
}

void route_key(XKeyEvent& key) {
  char text[32];
  KeySym keysym = 0;
  int n = XLookupString(&key, text, 31, &keysym, nullptr);
  text[n < 0 ? 0 : n] = '\0';
  redraw_if(g_top_entry->on_key(keysym, text) || g_refresh_button->on_key(keysym, text) ||
            g_mock_button->on_key(keysym, text));
}

// Presses and releases go to the buttons first, then the entry, until one uses them.
void route_button(const XButtonEvent& b) {
  auto offer = [&](auto& widget) {
    return b.type == ButtonPress ? widget.on_button_press(b.x, b.y, b.button)
                                 : widget.on_button_release(b.x, b.y, b.button);
  };
  redraw_if(offer(*g_refresh_button) || offer(*g_mock_button) || offer(*g_top_entry));
}

}  // namespace

void build_window_contents() {
  register_styles();
  g_title_label = make_label(20, 12, 920, 26, "vramtally -- top processes by GPU memory");
  g_status_label = make_label(20, 40, 920, 26, "taking live snapshot...");

  g_table = make<TListView>(20, 70, 920, 460);
  if (g_theme) {
    g_table->bg_color = srgb(g_theme->surface);
    g_table->disabled_text_color = srgb(g_theme->fg);
    g_table->grid_color = srgb(g_theme->border);
    g_table->selection_color = srgb(g_theme->selection);
  }
  g_table->columns.clear();
  g_table->add_column("PID", 90);
  g_table->add_column("GPU MEM", 140);
  g_table->add_column("COMMAND", 660);
  g_table->items.clear();  // the window is drawn before the first snapshot: no sample rows

  g_top_label = make_label(20, 545, 50, 34, "Top:");

  g_top_entry = make<GtkEntry>(75, 545, 60, 34);
  if (g_theme) g_top_entry->bg_color = srgb(g_theme->surface);
  g_top_entry->set_text(std::to_string(g_app.top));
  g_top_entry->placeholder = "";

  g_refresh_button = make<GtkButton>(150, 545, 120, 34);
  g_refresh_button->text = "Refresh";
  g_refresh_button->on_click = request_snapshot;

  g_mock_button = make<GtkButton>(290, 545, 180, 34);
  g_mock_button->text = "Show example data";
  g_mock_button->on_click = show_example_data;

  g_summary_label = make_label(20, 600, 920, 28, "");
}

void route_event(XEvent& event) {
  switch (event.type) {
    case KeyPress:
      route_key(event.xkey);
      break;
    case ButtonPress:
    case ButtonRelease:
      route_button(event.xbutton);
      break;
    case MotionNotify:
      redraw_if(g_top_entry->on_motion(event.xmotion.x, event.xmotion.y));
      break;
    case Expose: {
      const XExposeEvent& e = event.xexpose;
      if (!xf::retained_present(g_display, g_window, e.x, e.y, e.width, e.height)) draw_all();
      break;
    }
    case ConfigureNotify:  // the frame follows the window's size; the layout is fixed
      xf::frame_resize(g_display, g_window, event.xconfigure.width, event.xconfigure.height);
      break;
    default:
      break;
  }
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
    if (event.type != ClientMessage) {
      route_event(event);
    } else if (Atom(event.xclient.data.l[0]) == wm_delete) {
      XCloseDisplay(g_display);
      release_window_contents();
      std::exit(0);  // the tool's group and the log's last row are seen to by exit handlers
    }
  }
}

void release_window_contents() {
  delete g_styles;
  g_styles = nullptr;
}

long top_count() {
  long n = g_top_entry ? std::atol(g_top_entry->text.c_str()) : 10;
  return n < 1 ? 1 : n;
}

void after_snapshot(long top, const std::string& status, bool probe_ran) {
  g_status_label->set_text(status);
  refresh_view(top, "live");
  if (probe_ran)
    g_summary_label->set_text("(no GPU -- use Show example data for a synthetic trace)");
  if (g_unreadable_processes > 0)
    g_summary_label->set_text(g_summary_label->text + "; " +
                              unreadable_note(g_unreadable_processes));
  draw_all();
}

void refresh_view(long top, const char* source) {
  const size_t rows = g_rows.size();
  const size_t shown = top < 0 ? 0 : std::min(size_t(top), rows);
  g_table->items.clear();
  g_table->selected = 0;
  g_table->top_index = 0;
  const unsigned long long total = total_mib(g_rows, shown);
  char cell[64];
  for (size_t i = 0; i < shown; ++i) {
    const VramUser& u = g_rows[i];
    std::vector<std::string> row;
    std::snprintf(cell, sizeof cell, "%d", u.pid);
    row.push_back(cell);
    // Memory the driver does not report shows as N/A, as the text table shows it.
    row.push_back(u.mem_bytes ? qv_format_mib(u.mem_mib) : std::string("N/A"));
    row.push_back(printable_name(u.comm));
    g_table->items.push_back(std::move(row));
  }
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
  g_summary_label->set_text(summary);
}

// The window's background, as main gave it to the window: the theme's, else white.
static unsigned long window_background() {
  const int screen = QVXDefaultScreen(g_display);
  if (!g_theme) return QVXWhitePixel(g_display, screen);
  return xf::alloc_color_cached(g_display, screen, g_theme->bg.r, g_theme->bg.g, g_theme->bg.b);
}

void draw_all() {
  // One frame: drawn off screen from the bare background, then copied to the window at once.
  // The table paints its whole rectangle, so the background under it needs no clearing.
  XRectangle table{};
  if (g_table && g_table->visible)
    table = XRectangle{short(g_table->x1), short(g_table->y1),
                       (unsigned short)std::max(0, g_table->x2 - g_table->x1),
                       (unsigned short)std::max(0, g_table->y2 - g_table->y1)};
  const Drawable frame = xf::frame_begin(g_display, g_window, window_background(), table);
  if (g_title_label) g_title_label->draw(frame);
  if (g_status_label) g_status_label->draw(frame);
  if (g_table) g_table->draw(frame);
  if (g_top_label) g_top_label->draw(frame);
  if (g_top_entry) g_top_entry->draw(frame);
  if (g_refresh_button) g_refresh_button->draw(frame);
  if (g_mock_button) g_mock_button->draw(frame);
  if (g_summary_label) g_summary_label->draw(frame);
  xf::frame_present(g_display, g_window);
}
