// The window's contents: widgets, event routing and the window side of a snapshot.
#pragma once

#include <string>
#include <vector>

#include <quorvel/quorvel.h>

#include "device_lines.h"
#include "layout.h"
#include "snapshot.h"

extern SStyle_Manager* g_styles;
extern GtkLabel* g_title_label;
extern GtkLabel* g_status_label;
extern GtkLabel* g_summary_label;
extern GtkLabel* g_command_label;
extern GtkLabel* g_top_label;
extern TListView* g_table;
extern DeviceLines* g_device_lines;
extern GtkEntry* g_top_entry;
extern GtkButton* g_refresh_button;
extern GtkButton* g_mock_button;
// The places of everything, for the window's current size.
extern Layout g_layout;
// The rows the table shows, in its order (the first Top rows by memory, then sorted by the
// column whose header was clicked).
extern std::vector<VramUser> g_shown;

void build_window_contents(int width = 960, int height = 680);
// Places every widget for a window of this size (and the current number of GPUs). No drawing.
void apply_layout(int width, int height);
// Handles one event; false when it asks to close the window (Ctrl+Q).
bool route_event(XEvent& event);
// Called after XCloseDisplay: must not touch the display.
void release_window_contents();

// Takes a snapshot now, or, when one is already running (a Refresh clicked while it waits for
// the tool), once more after it: any number of such requests make one more snapshot.
void request_snapshot();
// Answers the window while a snapshot waits for the tool: a close ends the program at once,
// exposes are repaired, and input goes where it always goes.
void pump_window_events();

// Number of rows a snapshot shows: the entry's number, at least 1.
long top_count();
void after_snapshot(long top, const std::string& status, bool probe_ran);

// Rebuilds the table rows and the summary from g_rows; `source` starts the summary. Keeps the
// selection on the same pid where it is still shown, and the scroll position. No drawing.
void refresh_view(long top, const char* source);
// Sorts the table by a column; the same column again reverses the order. No drawing.
void sort_table_by(TableColumn column);
// Draws every widget into one frame from the bare background and presents it.
void draw_all();

// Sets a label's text, cut with ".." to the label's width (again after each relayout).
void set_label_text(GtkLabel* label, const std::string& text);

// One cell of a row as the table shows it.
std::string table_cell(const VramUser& row, TableColumn column);
