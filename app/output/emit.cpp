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

std::string table_text(const Snapshot& snapshot, long top) {
  return table_text(snapshot, top, GroupKey::none, "");
}

std::string table_text(const Snapshot& snapshot, long top, GroupKey group,
                       const std::string& filter) {
  static const char* const key_captions[] = {"COMMAND", "USER", "CONTAINER", "COMMAND"};
  const bool grouped = group != GroupKey::none;
  char line[512];
  std::snprintf(line, sizeof line, "%7s %12s  %s\n", grouped ? "PROCS" : "PID", "GPU MEM",
                key_captions[size_t(group)]);
  std::string text = line;
  const size_t limit = top < 0 ? 0 : size_t(top);
  auto add = [&](unsigned long long first, const std::optional<uint64_t>& bytes,
                 const std::string& name) {
    const std::string mem = bytes ? qv_format_mib(*bytes >> 20) : std::string("N/A");
    std::snprintf(line, sizeof line, "%7llu %12s  ", first, mem.c_str());
    text += line;
    text += name;
    text += '\n';
  };
  if (grouped) {
    const std::vector<RowGroup> groups = group_rows(snapshot.rows, group, filter);
    for (size_t i = 0; i < std::min(limit, groups.size()); ++i)
      add(groups[i].processes, groups[i].mem_bytes, groups[i].label);
    return text;
  }
  size_t shown = 0;
  for (const VramUser& row : snapshot.rows) {
    if (shown == limit) break;
    if (!row_matches(row, filter)) continue;
    add((unsigned long long)row.pid, row.mem_bytes, printable_name(row.comm));
    ++shown;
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
    context.group = options.group;
    context.filter = options.filter;
    text = snapshot_json(snapshot, options.top, context) + "\n";
  } else if (snapshot.rows.empty()) {
    text = snapshot.status + "\n";
  } else {
    text = table_text(snapshot, options.top, options.group, options.filter);
  }
  bool ok = write_stdout(text, error);
  if (!options.metrics.empty()) {
    std::string metrics_error;
    if (!replace_file(options.metrics, snapshot_metrics(snapshot, options.top), metrics_error)) {
      error = ok ? metrics_error : error + "; " + metrics_error;
      ok = false;
    }
  }
  return ok;
}
