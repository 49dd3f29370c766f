#include "headless.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <quorvel/runtime.h>

#include "activity.h"
#include "history.h"
#include "output/json.h"
#include "output/output.h"
#include "record/recorder.h"
#include "snapshot.h"
#include "sources/tool_query.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the last snapshot's outputs said, so that a failure that lasts (a full disk, a closed
// pipe) is said once, and its end too.
struct EmitState {
  std::string last_error;
  ActivityTracker activity;  // the last snapshot's counters, for the next one's GPU% and CPU%
  Recorder recorder;         // --record's file; not open without it
};

// What the outputs show of each process: the table its name (and owner, --wide); JSON and the
// metrics everything; a filter or a group what it looks at.
unsigned shown_facts(const AppOptions& app) {
  if (app.json || !app.metrics.empty() || !app.record.empty()) return kFactsAll;
  unsigned facts = kFactName;
  if (app.wide || app.group == GroupKey::user) facts |= kFactOwner;
  if (app.group == GroupKey::container) facts |= kFactWorkload;
  if (!app.filter.empty()) facts |= kFactOwner | kFactCommand | kFactWorkload;
  return facts;
}

// One snapshot, printed and written; its exit status: 0, 1 when no source answered or an output
// failed, 2 when the fleet's server cannot be asked at its URL.
// `failing_sources` prints each installed source's failure on standard error, and each device's
// that could not be read. With a history
// (--headless), recorded first, and the text starts with the local time.
int snapshot_and_emit(const AppOptions& app, EmitState& state, bool failing_sources,
                      History* history = nullptr) {
  OutputOptions outputs = output_options(app);
  outputs.timed = history != nullptr;
  // One snapshot alone (--once) has no earlier one to take GPU% and CPU% from. Printed as JSON
  // alone, its rows are named a batch at a time as they are written, each batch's texts
  // forgotten after it: 50,000 rows' names, command lines and workloads are never held at once.
  // A fleet's rows come named from its server.
  const bool named_as_written = !history && outputs.json && outputs.text &&
                                outputs.metrics.empty() && outputs.group == GroupKey::none &&
                                outputs.filter.empty() &&
                                outputs.top > long(JsonContext::kNamedBatch) &&
                                app.prometheus.url.empty() && !state.recorder.is_open();
  ViewRequest request;
  request.top = app.top;
  request.named = named_as_written ? 0 : rows_to_name(outputs);
  // A recording names every row it keeps.
  if (state.recorder.is_open()) request.named = std::max(request.named, long(kTimedRows));
  request.group = app.group;
  request.filter = app.filter;
  request.activity = history ? &state.activity : nullptr;
  request.facts = shown_facts(app);
  int status = 0;
  Snapshot snapshot = take_view_snapshot(app.prometheus, app.paths, request, &status);
  if (named_as_written) {
    outputs.name_rows = [&snapshot, &app](size_t begin, size_t end) {
      for (size_t i = begin >= JsonContext::kNamedBatch ? begin - JsonContext::kNamedBatch : 0;
           i < begin; ++i)
        snapshot.rows[i].texts = SharedTexts();
      name_rows(snapshot.rows, begin, end, shown_facts(app), app.paths);
    };
  }
  const double now = qv_os::wall_seconds();
  if (history) history->record(snapshot, now);
  const std::string recorded = state.recorder.record(snapshot, now, history);
  if (!recorded.empty()) std::fprintf(stderr, "%s\n", recorded.c_str());
  if (failing_sources) {
    for (const SourceHealth& source : snapshot.sources)
      if (source.present && !source.ok)
        std::fprintf(stderr, "vramtally: %s\n", source.message.c_str());
    for (const GpuDevice& device : snapshot.devices)
      if (!device.ok) std::fprintf(stderr, "vramtally: %s\n", device_failure_text(device).c_str());
    if (snapshot.other_namespace_pids > 0)
      std::fprintf(stderr, "vramtally: %s\n",
                   other_namespace_note(snapshot.other_namespace_pids).c_str());
  }
  std::string error;
  const bool written = emit_outputs(snapshot, outputs, error, history);
  if (!written && error != state.last_error) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
  } else if (written && !state.last_error.empty()) {
    std::fprintf(stderr, "vramtally: the outputs are written again\n");
  }
  std::fflush(stderr);
  state.last_error = written ? "" : error;
  return written ? status : std::max(status, 1);
}

// While the tool is waited for, a stop signal ends the run at once (the tool with it).
void stop_if_asked() {
  if (!g_qv_stop) return;
  qv_close_logger();
  qv_detail::end_process(0);
}

// Snapshots every --refresh seconds, and log samples every --interval seconds, from this one
// thread; between them it sleeps in poll on the wake pipe, which a stop signal fills.
int run_headless(const AppOptions& app, EmitState& emitted, bool logging, double interval) {
  QvSchedule log;
  log.logging = logging;
  log.interval = interval;
  const auto start = std::chrono::steady_clock::now();
  double next_snapshot = 0;
  History history(history_samples(app.refresh));
  while (!g_qv_stop) {
    double now = seconds_since(start);
    if (logging && now >= log.next) {
      qv_schedule_turn(log, now);
      qv_take_sample();
    }
    if (now >= next_snapshot) {
      snapshot_and_emit(app, emitted, false, &history);
      // A machine that slept through several snapshots takes one on waking, not all it missed.
      next_snapshot += app.refresh;
      now = seconds_since(start);
      if (now >= next_snapshot) next_snapshot = now + app.refresh;
      continue;
    }
    double wait = next_snapshot - now;
    if (logging) wait = std::min(wait, log.next - now);
    if (wait > 0) qv_detail::wait_for_wake(g_qv_wait[0], qv_wait_timeout_ms(wait));
  }
  qv_close_logger();
  return 0;
}

}  // namespace

int run_without_window(const QvOptions& common, const AppOptions& app) {
  if (!common.screenshot.empty()) {
    std::fprintf(stderr, "error: --screenshot needs the window; it cannot be combined with %s\n",
                 app.once ? "--once" : "--headless");
    return 2;
  }
  EmitState emitted;
  std::string error;
  if (!app.record.empty() && !emitted.recorder.open(app.record, app.record_keep, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  const bool logging = !common.logging.empty();
  // --once ends by itself: it needs the stop handlers only for a log's last row.
  if (app.headless || logging) qv_start_services(common);
  if (app.headless) {
    set_tool_wait_hook({g_qv_wait[0], stop_if_asked});
    return run_headless(app, emitted, logging, common.interval);
  }
  if (logging) qv_take_sample();
  const int status = snapshot_and_emit(app, emitted, true);
  qv_close_logger();
  return status;
}
