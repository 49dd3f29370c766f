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
#include <memory>

#include <quorvel/os.h>
#include <quorvel/runtime.h>

#include "activity.h"
#include "history.h"
#include "output/output.h"
#include "record/recorder.h"
#include "record/replay_cursor.h"
#include "record/time_text.h"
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
  // --record's file, or --replay's recording in place of the machine; false with a sentence.
  bool open_recording(std::string& error);
  int run();

 private:
  [[noreturn]] void end_program();
  bool handle_input();
  void pump();
  void request_snapshot();
  void take_snapshot();
  bool replay_key(int key, bool& moved);
  void show_replay();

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
  Recorder recorder_;
  std::unique_ptr<ReplayCursor> replay_;
  bool prompting_ = false;  // `t` asks for a time to go to
  std::string prompt_;
};

bool TerminalDriver::open_recording(std::string& error) {
  if (!app_.record.empty()) return recorder_.open(app_.record, app_.record_keep, error);
  if (app_.replay.empty()) return true;
  replay_ = std::make_unique<ReplayCursor>();
  return replay_->open(app_.replay, app_.at_given ? &app_.at : nullptr, error);
}

// The replay's keys: Left and Right a snapshot, PgUp and PgDn a minute, Home and End the first
// and the last, `t` a time typed in (Enter goes, Escape leaves it). True when the key was one.
// Ending a process the table's own keys refuse, the snapshot being a replay's.
bool TerminalDriver::replay_key(int key, bool& moved) {
  constexpr int kEscape = 27, kDelete = 127, kCtrlH = 8;
  const char* const kPrompt = "go to time (03:12, -2h, 2027-01-05T03:12): ";
  if (prompting_) {
    if (key == '\n' || key == '\r' || key == KEY_ENTER) {
      prompting_ = false;
      double time = 0;
      std::string error;
      if (parse_time(prompt_, qv_os::wall_seconds(), time, error)) {
        replay_->jump(time);
        moved = true;
      } else {
        ui_.set_problem("error: " + error);
      }
    } else if (key == kEscape) {
      prompting_ = false;
      moved = true;  // the status line back
    } else if (key == KEY_BACKSPACE || key == kDelete || key == kCtrlH) {
      if (!prompt_.empty()) prompt_.pop_back();
    } else if (key >= ' ' && key < kDelete && prompt_.size() < 40) {
      prompt_ += char(key);
    }
    if (prompting_) ui_.set_problem(kPrompt + prompt_);
    return true;
  }
  switch (key) {
    case KEY_LEFT:
      replay_->step(-1);
      break;
    case KEY_RIGHT:
      replay_->step(1);
      break;
    case KEY_PPAGE:
      replay_->step_seconds(-60);
      break;
    case KEY_NPAGE:
      replay_->step_seconds(60);
      break;
    case KEY_HOME:
      replay_->first();
      break;
    case KEY_END:
      replay_->last();
      break;
    case 't':
      prompting_ = true;
      prompt_.clear();
      ui_.set_problem(kPrompt);
      return true;
    default:
      return false;
  }
  moved = true;
  return true;
}

void TerminalDriver::show_replay() {
  Snapshot snapshot;
  std::string error;
  if (!replay_->load(snapshot, error)) {
    ui_.set_problem("error: " + error);
    return;
  }
  ui_.show(snapshot, app_.top, &replay_->history());
}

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
  bool refresh = ui_.tick() == TerminalUi::KeyResult::refresh, moved = false;
  for (int key; (key = getch()) != ERR;) {
    if (replay_ && (prompting_ || !ui_.holds_keys()) && replay_key(key, moved)) continue;
    const TerminalUi::KeyResult result = ui_.on_key(key);
    if (result == TerminalUi::KeyResult::quit) return false;
    if (result == TerminalUi::KeyResult::refresh) refresh = true;
  }
  // After the keys: reading one would repaint the screen as it was, at the new size.
  if (signals.resize) session_.follow_resize();
  if (moved) show_replay();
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
// that groups or filters needs the facts of every process, not only of the first Top; a
// recording names every row it keeps. A replay reads what a recorder added meanwhile instead.
void TerminalDriver::take_snapshot() {
  if (replay_) {
    std::string error;
    const size_t before = replay_->size();
    if (!replay_->follow(error))
      ui_.set_problem("error: " + error);
    else if (!prompting_ && replay_->size() != before)
      show_replay();
    ui_.draw();
    return;
  }
  const TableView& view = ui_.table_view();
  ViewRequest request;
  request.top = app_.top;
  request.named = view.needs_every_row() ? LONG_MAX : app_.top;
  if (recorder_.is_open()) request.named = std::max(request.named, long(kTimedRows));
  request.group = view.group();
  request.filter = view.filter();
  request.activity = &activity_;
  const Snapshot snapshot = take_view_snapshot(app_.prometheus, app_.paths, request);
  const double now = qv_os::wall_seconds();
  history_.record(snapshot, now);
  ui_.show(snapshot, app_.top, &history_);
  OutputOptions outputs = output_options(app_);
  outputs.text = false;
  std::string error;
  if (!emit_outputs(snapshot, outputs, error)) ui_.set_problem("error: " + error);
  const std::string recorded = recorder_.record(snapshot, now, &history_);
  if (!recorded.empty()) ui_.set_problem(recorded);
  ui_.draw();
}

int TerminalDriver::run() {
  set_tool_wait_hook({session_.wake_fd(), [this] { pump(); }});
  if (replay_) show_replay();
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
  if (!driver.open_recording(error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  if (!driver.start(common.theme, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 1;
  }
  return driver.run();
}
