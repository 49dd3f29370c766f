// The window's contents: widgets, event routing and the window side of a snapshot.
#pragma once

#include <string>

#include <quorvel/quorvel.h>

extern SStyle_Manager* g_styles;
extern GtkLabel* g_title_label;
extern GtkLabel* g_status_label;
extern GtkLabel* g_summary_label;
extern GtkLabel* g_top_label;
extern TListView* g_table;
extern GtkEntry* g_top_entry;
extern GtkButton* g_refresh_button;
extern GtkButton* g_mock_button;

void build_window_contents();
void route_event(XEvent& event);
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

// Rebuilds the table rows and the summary from g_rows; `source` starts the summary. No drawing.
void refresh_view(long top, const char* source);
// Draws every widget into one frame from the bare background and presents it.
void draw_all();
