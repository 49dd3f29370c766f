#include "window/run_window.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quorvel/runtime.h>

#include "activity.h"
#include "example_data.h"
#include "history.h"
#include "output/output.h"
#include "record/recorder.h"
#include "record/replay_cursor.h"
#include "record/time_text.h"
#include "snapshot.h"
#include "sources/prometheus.h"
#include "sources/tool_query.h"
#include "window/main_window.h"

#include "window/icon_pixels.h"

namespace {

double seconds_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The one end of the window program, from the event loop or from inside a snapshot's wait:
// the display is closed and the exit handlers see to the tool's group and the log's last row.
[[noreturn]] void end_window_program(Display* display) {
  XCloseDisplay(display);
  std::exit(0);
}

// A fleet's graph: the selected row's memory over the last hour, at this many steps.
constexpr double kGraphSpan = 3600;
constexpr int kGraphPoints = 720;

// What the window's snapshots share: the activity tracker, the live history, the example's, and
// which one is shown.
struct WindowState {
  WindowState(const AppOptions& app, ActivityTracker* activity, WindowRecording recording)
      : app(app), activity(activity), live(history_samples(app.refresh)), recording(recording) {}
  const AppOptions& app;
  ActivityTracker* activity;  // the figures that take two snapshots; may be null
  History live;
  History example;
  bool example_shown = false;
  // A fleet's selected row over time, as the server told it, each answer as a process of its
  // own (so that its peak is of its span); the row asked for while the server is asked about
  // another.
  History graph{kGraphPoints + 1};
  int32_t graphs = 0;
  bool graph_asking = false;
  std::optional<VramUser> graph_wanted;
  WindowRecording recording;
};

// The replay's moment in the window: the status line says it, the graph marks it.
void show_replay(MainWindow& window, WindowState& state) {
  ReplayCursor& replay = *state.recording.replay;
  Snapshot snapshot;
  std::string error;
  if (!replay.load(snapshot, error)) {
    window.set_label_text(window.status_label.get(), "error: " + error);
    return;
  }
  state.example_shown = false;
  window.replay_time = replay.time();
  window.show(snapshot, window.top_count(), &replay.history());
}

// Left and Right a snapshot, Page Up and Page Down a minute, Home and End the first and the
// last, `t` the time field; Delete ends nothing here.
bool replay_key(MainWindow& window, WindowState& state, KeySym keysym) {
  ReplayCursor& replay = *state.recording.replay;
  switch (keysym) {
    case XK_Left:
      replay.step(-1);
      break;
    case XK_Right:
      replay.step(1);
      break;
    case XK_Page_Up:
      replay.step_seconds(-60);
      break;
    case XK_Page_Down:
      replay.step_seconds(60);
      break;
    case XK_Home:
      replay.first();
      break;
    case XK_End:
      replay.last();
      break;
    case KeySym('t'):
      window.open_time_field();
      return true;
    case XK_Delete:
      window.set_label_text(window.status_label.get(),
                            "a replay shows what was: no process is ended from it");
      return true;
    default:
      return false;
  }
  show_replay(window, state);
  return true;
}

void go_to_time(MainWindow& window, WindowState& state, const std::string& text) {
  double time = 0;
  std::string error;
  if (!parse_time(text, qv_os::wall_seconds(), time, error)) {
    window.set_label_text(window.status_label.get(), "error: " + error);
    return;
  }
  state.recording.replay->jump(time);
  show_replay(window, state);
}

// Asks the server for the selected row's memory over the last hour and shows it. A row selected
// while the server is asked is asked about after it, however many were selected.
void show_fleet_graph(MainWindow& window, WindowState& state, const VramUser& selected) {
  state.graph_wanted = selected;
  if (state.graph_asking) return;
  state.graph_asking = true;
  while (state.graph_wanted) {
    const VramUser row = std::move(*state.graph_wanted);
    state.graph_wanted.reset();
    const TableView& view = window.table_view();
    const FleetQuery query{window.top_count(), view.group(), view.filter()};
    std::vector<std::pair<double, double>> samples;
    std::string error;
    if (!fleet_row_memory(state.app.prometheus, query, row, view.devices(), kGraphSpan,
                          kGraphPoints, samples, error))
      continue;  // the panel keeps waiting; the status line says what the server did
    const ProcessKey key{++state.graphs, 0, 0};
    const double step = kGraphSpan / kGraphPoints, end = qv_os::wall_seconds();
    size_t next = 0;
    for (int i = 0; i <= kGraphPoints; ++i) {
      const double t = end - kGraphSpan + i * step;
      Snapshot sample;
      // The server's points fall on its own steps: each is shown at the first step after it.
      while (next < samples.size() && samples[next].first <= t) {
        VramUser point;
        point.pid = key.pid;
        point.gpu = key.gpu;
        set_memory(point, std::optional<uint64_t>(uint64_t(std::max(0.0, samples[next].second))));
        sample.rows = {point};
        ++next;
      }
      state.graph.record(sample, t);
    }
    if (!state.graph_wanted) {
      window.show_graph(&state.graph, key);
      window.draw_all();
    }
  }
  state.graph_asking = false;
}

// A live snapshot, recorded and written to the metrics file. One asked for (the first, Refresh)
// is printed on standard output and shown; a timed one prints nothing, so a terminal is not
// flooded, and leaves the example data on screen until someone asks for the machine again.
void take_snapshot(MainWindow& window, WindowState& state, bool asked) {
  if (ReplayCursor* replay = state.recording.replay) {
    // A replay's snapshots are what a recorder added meanwhile.
    std::string error;
    const size_t before = replay->size();
    if (!replay->follow(error)) std::fprintf(stderr, "error: %s\n", error.c_str());
    if (asked || (!state.example_shown && replay->size() != before)) show_replay(window, state);
    window.draw_all();
    return;
  }
  const long top = window.top_count();
  OutputOptions outputs = output_options(state.app);
  outputs.top = top;
  outputs.text = asked;
  const TableView& view = window.table_view();
  ViewRequest request;
  request.top = top;
  // A table that groups or filters needs the facts of every process, not only of the first Top;
  // so does the printed one, and a recording names every row it keeps.
  request.named = view.needs_every_row() ? LONG_MAX : rows_to_name(outputs);
  if (state.recording.recorder && state.recording.recorder->is_open())
    request.named = std::max(request.named, long(kTimedRows));
  request.group = view.group();
  request.filter = view.filter();
  request.activity = state.activity;
  const Snapshot snapshot = take_view_snapshot(state.app.prometheus, state.app.paths, request);
  const double now = qv_os::wall_seconds();
  state.live.record(snapshot, now, qv_os::monotonic_seconds());
  if (state.recording.recorder) {
    const std::string recorded = state.recording.recorder->record(snapshot, now, &state.live);
    if (!recorded.empty()) std::fprintf(stderr, "%s\n", recorded.c_str());
  }
  std::string error;
  if (!emit_outputs(snapshot, outputs, error)) std::fprintf(stderr, "error: %s\n", error.c_str());
  if (state.example_shown && !asked) return;
  state.example_shown = false;
  window.show(snapshot, top, &state.live);
  window.draw_all();
}

// The example data with its made-up history: its table and a self-test line on standard output,
// so a terminal shows that the button worked; no metrics, which would report made-up processes.
void show_example(MainWindow& window, WindowState& state) {
  const long top = window.top_count();
  const Snapshot snapshot = example_snapshot(top);
  state.example = example_history(top, qv_os::wall_seconds());
  state.example_shown = true;
  print_table(snapshot, top);
  std::printf("selftest: ok (%zu mock GPU processes)\n", snapshot.rows.size());
  std::fflush(stdout);
  window.show(snapshot, top, &state.example);
  window.draw_all();
}

// Answers the window while a snapshot waits for the tool.
void pump_events(MainWindow& window) {
  Display* display = window.display();
  while (XPending(display)) {
    XEvent event;
    XNextEvent(display, &event);
    if (!window.route_event(event)) end_window_program(display);
  }
}

Window create_window(Display* display, const QvOptions& common, int& width, int& height) {
  const int screen = QVXDefaultScreen(display);
  unsigned long background = QVXWhitePixel(display, screen);
  if (const QvTheme* theme = common.theme) {
    XColor c{};
    c.red = theme->bg.r * 257;
    c.green = theme->bg.g * 257;
    c.blue = theme->bg.b * 257;
    c.flags = DoRed | DoGreen | DoBlue;
    if (XAllocColor(display, QVXDefaultColormap(display, screen), &c)) background = c.pixel;
  }
  int x = 20, y = 20;
  // The default size grows with the scale, within the screen.
  width = common.width ? common.width
                       : std::min(xf::scaled(960), QVXDisplayWidth(display, screen) - 40);
  height = common.height ? common.height
                         : std::min(xf::scaled(680), QVXDisplayHeight(display, screen) - 40);
  width = std::max(width, 200);
  height = std::max(height, 150);
  if (common.fullscreen) {
    x = y = 0;
    width = QVXDisplayWidth(display, screen) - 2;
    height = QVXDisplayHeight(display, screen) - 2;
  }
  return XCreateSimpleWindow(display, QVXRootWindow(display, screen), x, y, unsigned(width),
                             unsigned(height), 1, QVXBlackPixel(display, screen), background);
}

}  // namespace

void connect_window(MainWindow& window, const AppOptions& app, ActivityTracker* activity,
                    WindowRecording recording) {
  auto state = std::make_shared<WindowState>(app, activity, recording);
  window.on_refresh = [&window, state] { take_snapshot(window, *state, true); };
  window.on_timed_refresh = [&window, state] { take_snapshot(window, *state, false); };
  window.on_example = [&window, state] { show_example(window, *state); };
  if (!app.prometheus.url.empty())
    window.on_fleet_graph = [&window, state](const VramUser& row) {
      show_fleet_graph(window, *state, row);
    };
  if (recording.replay) {
    window.on_replay_key = [&window, state](KeySym k) { return replay_key(window, *state, k); };
    window.on_time_entered = [&window, state](const std::string& text) {
      go_to_time(window, *state, text);
    };
  }
}

int run_window(const QvOptions& common, const AppOptions& app) {
  // The recording first: a file that is not one ends the run before any window opens.
  Recorder recorder;
  ReplayCursor replay;
  WindowRecording recording;
  std::string error;
  if (!app.record.empty()) {
    if (!recorder.open(app.record, app.record_keep, error)) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 2;
    }
    recording.recorder = &recorder;
  }
  if (!app.replay.empty()) {
    if (!replay.open(app.replay, app.at_given ? &app.at : nullptr, error)) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 2;
    }
    recording.replay = &replay;
  }
  XInitThreads();  // first of all X calls: the background thread shares the display
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "vramtally: cannot open display\n");
    return 1;
  }
  if (!xf::scale_init(display, common.scale, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    XCloseDisplay(display);
    return 2;
  }
  int width = 0, height = 0;
  const Window x_window = create_window(display, common, width, height);
  if (!common.screenshot.empty() || !common.logging.empty())
    qv_start_common(display, x_window, common);

  XStoreName(display, x_window, "vramtally - util_tilekit");
  QVXSetWindowIdentity(display, x_window, "vramtally", "Vramtally", kWindowIcon,
                       std::size(kWindowIcon));
  XSelectInput(display, x_window,
               KeyPressMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   ExposureMask | StructureNotifyMask);
  Atom wm_delete = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, x_window, &wm_delete, 1);
  XMapWindow(display, x_window);

  WindowConfig config;
  config.theme = common.theme;
  config.top = app.top;
  config.width = width;
  config.height = height;
  MainWindow window(display, x_window, QVXDefaultGC(display, QVXDefaultScreen(display)), config);
  window.start_with(app.group, app.filter);
  ActivityTracker activity;
  connect_window(window, app, &activity, recording);
  window.draw_all();  // a slow tool never leaves the window blank
  set_tool_wait_hook({QVXConnectionNumber(display), [&] { pump_events(window); }});
  window.request_refresh();

  // Drain what is queued, then sleep on the connection until input or the next refresh is due.
  double next_refresh = app.refresh > 0 ? seconds_now() + app.refresh : 0;
  for (;;) {
    pump_events(window);
    int timeout_ms = -1;
    if (app.refresh > 0) {
      const double left = next_refresh - seconds_now();
      if (left <= 0) {
        window.timed_refresh();
        next_refresh = seconds_now() + app.refresh;
        continue;
      }
      timeout_ms = qv_wait_timeout_ms(left);
    }
    // A process being ended is looked at every tenth of a second.
    if (const double tick = window.tick_in(); tick >= 0) {
      const int tick_ms = qv_wait_timeout_ms(tick);
      timeout_ms = timeout_ms < 0 ? tick_ms : std::min(timeout_ms, tick_ms);
    }
    QVXWaitForInput(display, timeout_ms);
    window.tick();
  }
}
