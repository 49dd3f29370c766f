// After every snapshot, in every mode: standard output and the metrics file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <quorvel/csv_log.h>
#include <quorvel/os.h>
#include <quorvel/units.h>

#include "output/json.h"
#include "output/metrics.h"
#include "output/output.h"

namespace {

// One write of the whole text: a document is never interleaved or cut by another thread.
bool write_text(const std::string& text, FILE* to) {
  const bool ok = std::fwrite(text.data(), 1, text.size(), to) == text.size();
  return std::fflush(to) == 0 && ok;
}

bool write_stdout(const std::string& text, std::string& error) {
  if (write_text(text, stdout)) return true;
  error = std::string("cannot write to standard output: ") + std::strerror(errno);
  std::clearerr(stdout);
  return false;
}

}  // namespace

bool start_outputs(const OutputOptions& options, std::string& error) {
  return options.metrics.empty() || metrics_path_usable(options.metrics, error);
}

std::string table_text(const Snapshot& snapshot, long top, bool wide) {
  char line[512];
  if (wide)
    std::snprintf(line, sizeof line, "%7s %-12s %3s %-8s %12s  %s\n", "PID", "USER", "GPU", "TYPE",
                  "GPU MEM", "COMMAND");
  else
    std::snprintf(line, sizeof line, "%7s %12s  %s\n", "PID", "GPU MEM", "COMMAND");
  std::string text = line;
  const size_t shown = top < 0 ? 0 : std::min(size_t(top), snapshot.rows.size());
  for (size_t i = 0; i < shown; ++i) {
    const VramUser& row = snapshot.rows[i];
    const std::string mem = row.mem_bytes ? qv_format_mib(row.mem_mib) : std::string("N/A");
    if (wide) {
      const std::string user = row.user.empty() ? "?" : printable_name(row.user.c_str());
      const std::string gpu = row.gpu >= 0 ? std::to_string(row.gpu) : "-";
      const std::string kind = kind_text(row, snapshot.devices, KindWords::short_form);
      std::snprintf(line, sizeof line, "%7d %-12s %3s %-8s %12s  ", row.pid, user.c_str(),
                    gpu.c_str(), printable_name(kind.c_str()).c_str(), mem.c_str());
    } else {
      std::snprintf(line, sizeof line, "%7d %12s  ", row.pid, mem.c_str());
    }
    text += line;
    text += printable_name(row.comm);
    text += '\n';
  }
  return text;
}

bool print_table(const Snapshot& snapshot, long top, FILE* to) {
  return write_text(table_text(snapshot, top), to);
}

bool emit_outputs(const Snapshot& snapshot, const OutputOptions& options, std::string& error) {
  std::string text;
  if (options.json) {
    JsonContext context;
    context.time = qv_utc_timestamp(std::time(nullptr));
    context.host = qv_os::host_name();
    text = snapshot_json(snapshot, options.top, context) + "\n";
  } else if (snapshot.rows.empty()) {
    text = snapshot.status + "\n";
  } else {
    text = table_text(snapshot, options.top, options.wide);
  }
  bool ok = !options.text || write_stdout(text, error);
  if (!options.metrics.empty()) {
    std::string metrics_error;
    if (!replace_file(options.metrics, snapshot_metrics(snapshot, options.top), metrics_error)) {
      error = ok ? metrics_error : error + "; " + metrics_error;
      ok = false;
    }
  }
  return ok;
}
