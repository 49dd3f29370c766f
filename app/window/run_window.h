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
// With `recording`, each live snapshot is also recorded, or the window shows a replay: its
// moments in place of the machine's, moved with the replay's keys (both outlive the window).
class ActivityTracker;
class Recorder;
class ReplayCursor;
struct WindowRecording {
  Recorder* recorder = nullptr;
  ReplayCursor* replay = nullptr;
};
void connect_window(MainWindow& window, const AppOptions& app, ActivityTracker* activity = nullptr,
                    WindowRecording recording = {});
