// After every snapshot, in every mode: standard output and the metrics file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <quorvel/csv_log.h>
#include <quorvel/os.h>

#include "app_options.h"
#include "output/json.h"
#include "output/metrics.h"
#include "output/output.h"

namespace {

bool write_stdout(const std::string& text, std::string& error) {
  // One write of the whole text: a document is never interleaved or cut by another thread.
  const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) == 0 && ok) return true;
  error = std::string("cannot write to standard output: ") + std::strerror(errno);
  std::clearerr(stdout);
  return false;
}

}  // namespace

bool start_outputs(std::string& error) {
  return g_app.metrics.empty() || metrics_path_usable(g_app.metrics, error);
}

bool emit_outputs(const Snapshot& snapshot, long top, std::string& error) {
  bool ok = true;
  if (g_app.json) {
    JsonContext context;
    context.time = qv_utc_timestamp(std::time(nullptr));
    context.host = qv_os::host_name();
    context.procfs = g_paths.procfs;
    ok = write_stdout(snapshot_json(snapshot, top, context) + "\n", error);
  } else if (snapshot.rows.empty()) {
    ok = write_stdout(snapshot.status + "\n", error);
  } else {
    print_table(top);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      error = std::string("cannot write to standard output: ") + std::strerror(errno);
      std::clearerr(stdout);
      ok = false;
    }
  }
  if (!g_app.metrics.empty()) {
    std::string metrics_error;
    if (!replace_file(g_app.metrics, snapshot_metrics(snapshot, top), metrics_error)) {
      error = ok ? metrics_error : error + "; " + metrics_error;
      ok = false;
    }
  }
  return ok;
}

void emit_snapshot(const Snapshot& snapshot, long top) {
  std::string error;
  if (!emit_outputs(snapshot, top, error)) std::fprintf(stderr, "error: %s\n", error.c_str());
}
