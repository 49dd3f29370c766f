// vramtally in the terminal: the status line, the device lines with their bars and sparklines,
// the table over a TableView, the selected process's command line, the summary and the function
// keys' bar, drawn with curses from what the view holds; and the keys and mouse presses that move,
// sort, filter, search, group, end a process and ask for a snapshot. It shows the snapshots it is
// given and never takes one itself.
#pragma once

#include <string>
#include <vector>

#include "actions/end_flow.h"
#include "model.h"
#include "terminal/screen_layout.h"
#include "terminal/terminal_session.h"
#include "view/table_view.h"

class TerminalUi {
 public:
  explicit TerminalUi(const TerminalSession& session) : session_(session) {}

  // The table's first state (--group-by, --filter), before the first snapshot.
  void start_with(GroupKey group, const std::string& filter);
  // Shows a snapshot: its status, its devices, the table and the summary. No drawing.
  void show(const Snapshot& snapshot, long top, const History* history = nullptr);
  // A line for the status row until the next snapshot, in the warning's paint where it warns.
  void set_problem(const std::string& text, bool warns = true);

  enum class KeyResult { handled, quit, refresh };
  // One key as curses reports it (a mouse report too).
  KeyResult on_key(int key);
  // While a process is being ended: the seconds until tick() should look at it again, else -1.
  double tick_in() const;
  // Looks at a process being ended: refresh once it has ended, the offer of Force end once it has
  // not after 5 s.
  KeyResult tick();

  // Draws the whole screen for the terminal's current size; curses sends only what changed.
  void draw();

  const TableView& table_view() const { return view_; }
  // Whether a prompt, the End dialog or the help has the keys (a replay's keys then wait).
  bool holds_keys() const { return end_.dialog().open || prompt_ != Prompt::none || help_shown_; }

 private:
  enum class Focus { table, devices };
  enum class Prompt { none, filter, search };

  void relayout();
  void move_selection(int to);
  void sort_step(int step);
  int on_mouse();
  KeyResult on_prompt_key(int key);
  KeyResult on_dialog_key(int key);
  KeyResult table_changed(bool had_every_row);
  void search_from(int first);
  void ask_to_end();
  void after_end_step();

  // Drawing, in terminal_draw.cpp.
  void put(int row, int col, const std::string& text, int width, PaintRole role,
           bool right_aligned = false);
  void draw_title();
  void draw_devices();
  void draw_device_line(int row, const GpuDevice& device);
  std::string bar_cells(double share, int inner, int& filled) const;
  std::string sparkline(const GpuDevice& device, int width) const;
  void draw_table();
  void draw_keys();
  void draw_box(int top, int left, int height, int width, const std::vector<std::string>& lines);
  void draw_help();
  void draw_dialog();
  void draw_too_small();

  const TerminalSession& session_;
  TableView view_;
  const History* history_ = nullptr;
  SnapshotOrigin origin_ = SnapshotOrigin::live;
  std::string status_ = "taking live snapshot...";
  std::string held_status_;  // shown in place of the next snapshot's status (what End did)
  bool status_warns_ = false;
  bool help_shown_ = false;
  Focus focus_ = Focus::table;
  Prompt prompt_ = Prompt::none;
  std::string search_;
  bool search_failed_ = false;
  EndFlow end_;
  bool first_focused_ = true;  // the dialog's first button has the focus
  int device_first_ = 0;
  ScreenLayout layout_;
  std::vector<TableColumn> visible_;  // the columns that fit, left to right
};
