// vramtally in the terminal: the status line, the device lines with their bars, the table over a
// TableView, the selected process's command line and the summary, drawn with curses from what the
// view holds; and the keys and mouse presses that move, sort and ask for a snapshot. It shows the
// snapshots it is given and never takes one itself.
#pragma once

#include <string>
#include <vector>

#include "model.h"
#include "terminal/screen_layout.h"
#include "terminal/terminal_session.h"
#include "view/table_view.h"

class TerminalUi {
 public:
  explicit TerminalUi(const TerminalSession& session) : session_(session) {}

  // Shows a snapshot: its status, its devices, the table and the summary. No drawing.
  void show(const Snapshot& snapshot, long top);
  // A line for the status row in the warning's paint until the next snapshot ("error: ...").
  void set_problem(const std::string& text);

  enum class KeyResult { handled, quit, refresh };
  // One key as curses reports it (a mouse report too).
  KeyResult on_key(int key);

  // Draws the whole screen for the terminal's current size; curses sends only what changed.
  void draw();

  const TableView& table_view() const { return view_; }

 private:
  enum class Focus { table, devices };

  void relayout();
  void move_selection(int to);
  void sort_step(int step);
  void on_mouse();
  void put(int row, int col, const std::string& text, int width, PaintRole role,
           bool right_aligned = false);
  void draw_title();
  void draw_devices();
  void draw_device_line(int row, const GpuDevice& device);
  std::string bar_cells(double share, int inner, int& filled) const;
  void draw_table();
  void draw_help();
  void draw_too_small();

  const TerminalSession& session_;
  TableView view_;
  std::string status_ = "taking live snapshot...";
  bool status_warns_ = false;
  bool help_shown_ = false;
  Focus focus_ = Focus::table;
  int device_first_ = 0;
  ScreenLayout layout_;
  std::vector<TableColumn> visible_;  // the columns that fit, left to right
};
