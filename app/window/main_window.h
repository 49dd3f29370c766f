// The X window of vramtally as one object: the widgets, their layout, the frame's damage record
// and the table's view, over a display and window the caller opened. It shows the snapshots it is
// given and asks for new ones through `on_refresh`; it never takes one itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <quorvel/quorvel.h>

#include "actions/end_process.h"
#include "history.h"
#include "layout.h"
#include "model.h"
#include "view/table_view.h"
#include "window/device_lines.h"
#include "window/graphs.h"

struct WindowConfig {
  const QvTheme* theme = nullptr;  // null: the plain look
  long top = 10;                   // the Top field's first number
  int width = 960, height = 680;
};

class MainWindow {
 public:
  MainWindow(Display* display, Window window, GC gc, const WindowConfig& config);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Called for Refresh, F5, Ctrl+R and Enter in the Top field, and for "Show example data".
  std::function<void()> on_refresh;
  std::function<void()> on_example;
  // Called for each timed snapshot (--refresh).
  std::function<void()> on_timed_refresh;
  // Called in a fleet's view when the selected row is shown anew (another row, a new snapshot):
  // its graph is the server's, which the caller asks for and hands to show_graph.
  std::function<void(const VramUser& row)> on_fleet_graph;
  // Shows `history`, which holds the selected fleet row as the process `key`, in the graph panel
  // (it outlives what the window shows of it). No drawing.
  void show_graph(const History* history, const ProcessKey& key);
  // A replay's keys, asked first while no field has the keys: true when the key was taken.
  // Unset (live), Left, Right, Page Up, Page Down, Home and End are the table's.
  std::function<bool(KeySym keysym)> on_replay_key;
  // The text of the time field when Enter is pressed in it.
  std::function<void(const std::string& text)> on_time_entered;
  // The moment a replay shows, marked on the history graph; empty when live.
  std::optional<double> replay_time;

  // Shows a snapshot: the status line, the device lines, the table and its summary, and with
  // `history` (which has recorded it, and outlives what the window shows of it) the graphs and
  // the PEAK column. No drawing.
  void show(const Snapshot& snapshot, long top, const History* history = nullptr);
  // Places every widget for a window of this size (and the current number of GPUs). No drawing.
  void apply_layout(int width, int height);
  // Handles one event; false when it asks to close the window (Ctrl+Q, or the window manager's
  // close).
  bool route_event(XEvent& event);
  // Calls on_refresh now, or, when a refresh is already running (a Refresh clicked while it
  // waits for the tool), once more after it: any number of such requests make one more.
  void request_refresh();
  // Calls on_timed_refresh, unless a snapshot is running already (that one is as new).
  void timed_refresh();
  // Sorts the table by a column; the same column again reverses the order. No drawing.
  void sort_table_by(TableColumn column);
  // Groups the table by the next key (none, user, container, command), and the control says
  // which; a snapshot of every process's facts is asked for when the table lacks them. No drawing.
  void cycle_group();
  // The table's first state (--group-by, --filter): the group control says the key, and a filter
  // shows in its open field, the focus left on the table. No drawing.
  void start_with(GroupKey group, const std::string& filter);
  // Opens the filter field and gives it the focus; closing it with Escape clears the filter.
  void open_filter();
  void close_filter();
  bool filter_open() const { return filter_open_; }
  // The field that asks a replay for a time to go to, where the filter field goes; it has the
  // keys while open. Escape closes it, Enter hands its text to on_time_entered and closes it.
  void open_time_field();
  void close_time_field();
  bool time_field_open() const { return time_open_; }
  // Draws every widget into one frame and presents it: the whole window from the bare background
  // when it must be, else only what changed since the last frame.
  void draw_all();

  // Asks whether to end the selected process (Delete, or the "End process" button); nothing when
  // the selected row may not be offered. No drawing.
  void ask_to_end_selected();
  // While a process is being ended: the seconds until tick() should look at it again, else -1.
  double tick_in() const;
  // Looks at a process being ended: when it has ended, the table is refreshed and the status
  // says so; when it has not after 5 s, the dialog offers Force end.
  void tick();
  const QvDialog& dialog() const { return *end_dialog; }

  // The number of rows a snapshot shows: the Top field's number, at least 1.
  long top_count() const;
  // Sets a label's text, cut with "…" to the label's width (again after each relayout).
  void set_label_text(GtkLabel* label, const std::string& text);

  Display* display() const { return display_; }
  Window window() const { return window_; }
  const TableView& table_view() const { return view_; }

  // The widgets, in drawing order, and the places they were given.
  std::unique_ptr<SStyle_Manager> styles;
  std::unique_ptr<GtkLabel> title_label, status_label;
  std::unique_ptr<DeviceLines> device_lines;
  std::unique_ptr<TListView> table;
  std::unique_ptr<HistoryPanel> history_panel;
  std::unique_ptr<GtkLabel> command_label, top_label;
  std::unique_ptr<GtkEntry> top_entry;
  std::unique_ptr<GtkButton> refresh_button, mock_button, group_button;
  std::unique_ptr<GtkEntry> filter_entry;
  std::unique_ptr<GtkEntry> time_entry;
  std::unique_ptr<GtkLabel> summary_label;
  std::unique_ptr<GtkButton> end_button;
  std::unique_ptr<QvDialog> end_dialog;
  Layout layout;

 private:
  enum Focus {
    kFocusEntry,
    kFocusRefresh,
    kFocusExample,
    kFocusGroup,
    kFocusTable,
    kFocusFilter,
    kFocusCount
  };

  template <class Widget>
  std::unique_ptr<Widget> make();
  std::unique_ptr<GtkLabel> make_label(const char* text);
  void register_styles();
  void refit_labels();
  std::string summary_text() const;
  void rebuild_items();
  void place_columns();
  void update_command_line();
  void update_history_panel();
  void pull_selection();
  void selection_moved();
  void set_focus(int which);
  bool focusable(int which) const;
  void table_view_changed();
  void place_filter();
  void update_end_button();
  void end_confirmed();
  void force_confirmed();
  void finish_ending(const std::string& status);
  int current_focus() const;
  bool route_key(XKeyEvent& key);
  bool press_on_table(int x, int y);
  void route_button(const XButtonEvent& b);
  unsigned long background() const;
  template <class F>
  void for_each_widget(F&& f);

  Display* display_;
  Window window_;
  GC gc_;
  const QvTheme* theme_;
  Atom wm_delete_;
  TableView view_;
  const History* history_ = nullptr;
  std::vector<TableColumn> visible_columns_;
  std::map<GtkLabel*, std::string> full_texts_;  // label texts before cutting them to fit
  QvDamage damage_;                              // what the next frame must redraw
  bool refreshing_ = false, refresh_wanted_ = false;
  bool filter_open_ = false;
  bool time_open_ = false;
  SnapshotOrigin origin_ = SnapshotOrigin::live;
  ProcessEnder ender_;
  EndTarget pending_;        // the process the dialog asks about
  double end_sent_at_ = -1;  // when SIGTERM went, while waiting for the process to end
  bool forced_ = false;      // Force end was chosen
  bool force_offered_ = false;
  bool explaining_ = false;  // the dialog says why the row cannot be ended, with one button
};
