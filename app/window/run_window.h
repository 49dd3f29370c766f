// vramtally in its X window: the driver that takes snapshots and hands them to the window.
#pragma once

#include <quorvel/options.h>

#include "app_options.h"

// Opens the display and the window, shows a snapshot at once and then whenever one is asked
// for (or every --refresh seconds), until the window is closed; returns the exit status (1 when
// there is no display).
int run_window(const QvOptions& common, const AppOptions& app);

class MainWindow;
// What the window's Refresh and "Show example data" do: a live snapshot, printed and written as
// in every mode, then shown; or the example, its table and a self-test line printed, then shown.
// `app` (and `activity`, which keeps what the next snapshot's GPU% and CPU% are measured from)
// must outlive the window.
class ActivityTracker;
void connect_window(MainWindow& window, const AppOptions& app, ActivityTracker* activity = nullptr);
