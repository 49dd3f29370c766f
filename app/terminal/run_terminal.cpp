#include "terminal/run_terminal.h"

// Functions, not macros: curses would otherwise rename members such as TableView::scroll.
#define NCURSES_NOMACROS
#include <curses.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <quorvel/os.h>
#include <quorvel/runtime.h>

#include "activity.h"
#include "history.h"
#include "output/output.h"
#include "snapshot.h"
#include "sources/tool_query.h"
#include "terminal/terminal_session.h"
#include "terminal/terminal_text.h"
#include "terminal/terminal_ui.h"

namespace {

constexpr double kDefaultRefresh = 2;

class TerminalDriver {
 public:
  TerminalDriver(const QvOptions& common, const AppOptions& app)
      : app_(app), every_(app.refresh > 0 ? app.refresh : kDefaultRefresh), ui_(session_) {
    log_.logging = !common.logging.empty();
    log_.interval = common.interval;
    ui_.start_with(app.group, app.filter);
  }

  bool start(const QvTheme* theme, std::string& error) { return session_.start(theme, error); }
  int run();

 private:
  [[noreturn]] void end_program();
  bool handle_input();
  void pump();
  void request_snapshot();
  void take_snapshot();

  const AppOptions& app_;
  const double every_;
  TerminalSession session_;
  TerminalUi ui_;
  History history_{history_samples(every_)};
  ActivityTracker activity_;  // the last snapshot's counters, for the next one's GPU% and CPU%
  QvSchedule log_;
  double started_ = qv_os::monotonic_seconds();
  double next_snapshot_ = 0;
  bool snapshotting_ = false, snapshot_wanted_ = false;
};

// The one end from inside a snapshot's wait: the terminal given back, then the exit handlers
// end the tool's group and write the log's last row.
void TerminalDriver::end_program() {
  session_.restore();
  qv_close_logger();
  std::exit(0);
}

// Signals and keys that wait; false when they ask to quit. A snapshot asked for while one runs
// comes after it.
bool TerminalDriver::handle_input() {
  const TerminalSession::Signals signals = session_.take_signals();
  if (signals.stop) return false;
  bool refresh = ui_.tick() == TerminalUi::KeyResult::refresh;
  for (int key; (key = getch()) != ERR;) {
    const TerminalUi::KeyResult result = ui_.on_key(key);
    if (result == TerminalUi::KeyResult::quit) return false;
    if (result == TerminalUi::KeyResult::refresh) refresh = true;
  }
  // After the keys: reading one would repaint the screen as it was, at the new size.
  if (signals.resize) session_.follow_resize();
  ui_.draw();
  if (refresh) request_snapshot();
  return true;
}

void TerminalDriver::pump() {
  if (!handle_input()) end_program();
}

void TerminalDriver::request_snapshot() {
  if (snapshotting_) {
    snapshot_wanted_ = true;
    return;
  }
  snapshotting_ = true;
  do {
    snapshot_wanted_ = false;
    take_snapshot();
  } while (snapshot_wanted_);
  snapshotting_ = false;
  next_snapshot_ = qv_os::monotonic_seconds() + every_;
}

// A live snapshot, handed to the metrics file (standard output is the screen) and shown. A table
// that groups or filters needs the facts of every process, not only of the first Top.
void TerminalDriver::take_snapshot() {
  const TableView& view = ui_.table_view();
  ViewRequest request;
  request.top = app_.top;
  request.named = view.needs_every_row() ? LONG_MAX : app_.top;
  request.group = view.group();
  request.filter = view.filter();
  request.activity = &activity_;
  const Snapshot snapshot = take_view_snapshot(app_.prometheus, app_.paths, request);
  history_.record(snapshot, qv_os::wall_seconds());
  ui_.show(snapshot, app_.top, &history_);
  OutputOptions outputs = output_options(app_);
  outputs.text = false;
  std::string error;
  if (!emit_outputs(snapshot, outputs, error)) ui_.set_problem("error: " + error);
  ui_.draw();
}

int TerminalDriver::run() {
  set_tool_wait_hook({session_.wake_fd(), [this] { pump(); }});
  ui_.draw();  // a slow tool never leaves the screen blank
  request_snapshot();
  for (;;) {
    const double now = qv_os::monotonic_seconds();
    if (log_.logging && now - started_ >= log_.next) {
      qv_schedule_turn(log_, now - started_);
      qv_take_sample();
    }
    if (now >= next_snapshot_) {
      request_snapshot();
      continue;
    }
    double wait = next_snapshot_ - now;
    if (log_.logging) wait = std::min(wait, started_ + log_.next - now);
    if (ui_.tick_in() >= 0) wait = std::min(wait, ui_.tick_in());
    qv_os::wait_readable(session_.wake_fd(), -1, qv_wait_timeout_ms(std::max(0.0, wait)));
    if (!handle_input()) break;
  }
  set_tool_wait_hook({});
  session_.restore();
  qv_close_logger();
  return 0;
}

}  // namespace

int run_terminal(const QvOptions& common, const AppOptions& app, const char* hint) {
  if (!common.screenshot.empty()) {
    std::fprintf(stderr,
                 "error: --screenshot needs the window; it cannot be combined with --tui\n");
    return 2;
  }
  if (hint) {
    // Broken at blanks to the terminal's width, which would otherwise break it inside a word.
    winsize size{};
    const int width =
        ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? int(size.ws_col) : 80;
    std::fputs(wrap_words(hint, width).c_str(), stderr);
  }
  // The log and its stop handlers first: the terminal's own handlers then take the signals.
  if (!common.logging.empty()) qv_start_services(common);
  TerminalDriver driver(common, app);
  std::string error;
  if (!driver.start(common.theme, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 1;
  }
  return driver.run();
}
