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

// The characters of valid UTF-8 (as printable_name makes it): its bytes that start one.
size_t characters(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

// A fleet's table: each row's machine, GPU and workload, and its owner with `wide`; the columns
// as wide as their longest cell.
std::string fleet_table_text(const Snapshot& snapshot, size_t limit, bool wide,
                             const std::string& filter) {
  std::vector<const VramUser*> shown;
  for (const VramUser& row : snapshot.rows)
    if (shown.size() < limit && row_matches(row, filter)) shown.push_back(&row);
  struct Cells {
    std::string pid, node, user, gpu, mem, workload, name;
  };
  std::vector<Cells> cells = {{"PID", "NODE", "USER", "GPU", "GPU MEM", "CONTAINER", "COMMAND"}};
  for (const VramUser* row : shown) {
    const GpuDevice* device = device_of(*row, snapshot.devices);
    cells.push_back(
        {row->pid > 0 ? std::to_string(row->pid) : "-", printable_name(row->texts->node),
         row->texts->user.empty() ? "?" : printable_name(row->texts->user),
         device ? std::to_string(device->index) : "-",
         row->mem_bytes ? qv_format_mib(row->mem_mib) : "N/A",
         printable_name(workload_text(row->texts->workload)), printable_name(row->texts->comm)});
  }
  size_t node_w = 0, user_w = 0, workload_w = 0;
  for (const Cells& c : cells) {
    node_w = std::max(node_w, characters(c.node));
    user_w = std::max(user_w, characters(c.user));
    workload_w = std::max(workload_w, characters(c.workload));
  }
  auto pad = [](const std::string& text, size_t width) {
    const size_t length = characters(text);
    return text + std::string(width > length ? width - length : 0, ' ');
  };
  std::string text;
  for (const Cells& c : cells) {
    char figures[64];
    std::snprintf(figures, sizeof figures, "%7s ", c.pid.c_str());
    std::string line = figures + pad(c.node, node_w) + " ";
    if (wide) line += pad(c.user, user_w) + " ";
    std::snprintf(figures, sizeof figures, "%3s %12s  ", c.gpu.c_str(), c.mem.c_str());
    line += figures + pad(c.workload, workload_w) + "  " + c.name;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

}  // namespace

bool start_outputs(const OutputOptions& options, std::string& error) {
  return options.metrics.empty() || metrics_path_usable(options.metrics, error);
}

const char* group_key_caption(GroupKey key) {
  static const char* const captions[] = {"COMMAND", "USER", "CONTAINER",
                                         "COMMAND", "NODE", "NAMESPACE"};
  static_assert(sizeof captions / sizeof captions[0] == size_t(GroupKey::pod_namespace) + 1,
                "a caption for each group key");
  return captions[size_t(key)];
}

std::string table_text(const Snapshot& snapshot, long top, bool wide, GroupKey group,
                       const std::string& filter) {
  std::string text;
  TextSink sink(text);
  write_table(snapshot, top, wide, group, filter, sink);
  return text;
}

void write_table(const Snapshot& snapshot, long top, bool wide, GroupKey group,
                 const std::string& filter, TextSink& sink) {
  std::string& text = sink.out();
  char line[512];
  const size_t limit = top < 0 ? 0 : size_t(top);
  if (group != GroupKey::none) {
    std::snprintf(line, sizeof line, "%7s %12s  %s\n", "PROCS", "GPU MEM",
                  group_key_caption(group));
    text += line;
    const std::vector<RowGroup> groups = group_rows(snapshot.rows, group, filter);
    for (size_t i = 0; i < std::min(limit, groups.size()); ++i) {
      const RowGroup& g = groups[i];
      const std::string mem = g.mem_bytes ? qv_format_mib(*g.mem_bytes >> 20) : "N/A";
      std::snprintf(line, sizeof line, "%7zu %12s  ", g.processes, mem.c_str());
      text += line;
      text += g.label;
      text += '\n';
      sink.row_done();
    }
    return;
  }
  if (snapshot.origin == SnapshotOrigin::fleet) {
    text += fleet_table_text(snapshot, limit, wide, filter);  // a few rows: written whole
    sink.row_done();
    return;
  }
  if (wide)
    std::snprintf(line, sizeof line, "%7s %-12s %3s %-8s %12s  %s\n", "PID", "USER", "GPU", "TYPE",
                  "GPU MEM", "COMMAND");
  else
    std::snprintf(line, sizeof line, "%7s %12s  %s\n", "PID", "GPU MEM", "COMMAND");
  text += line;
  size_t shown = 0;
  for (const VramUser& row : snapshot.rows) {
    if (shown == limit) break;
    if (!row_matches(row, filter)) continue;
    ++shown;
    const std::string mem = row.mem_bytes ? qv_format_mib(row.mem_mib) : std::string("N/A");
    if (wide) {
      const std::string user =
          row.texts->user.empty() ? "?" : printable_name(row.texts->user.c_str());
      const GpuDevice* device = device_of(row, snapshot.devices);
      const std::string gpu = device ? device_label(*device) : row.gpu >= 0 ? "?" : "-";
      const std::string kind = kind_text(row, snapshot.devices, KindWords::short_form);
      std::snprintf(line, sizeof line, "%7d %-12s %3s %-8s %12s  ", row.pid, user.c_str(),
                    gpu.c_str(), printable_name(kind.c_str()).c_str(), mem.c_str());
    } else {
      std::snprintf(line, sizeof line, "%7d %12s  ", row.pid, mem.c_str());
    }
    text += line;
    text += printable_name(row.texts->comm);
    text += '\n';
    sink.row_done();
  }
}

bool print_table(const Snapshot& snapshot, long top, FILE* to) {
  return write_text(table_text(snapshot, top), to);
}

std::string iso_local_time(std::time_t t) {
  const std::tm local = qv_os::local_time(t), utc = qv_os::utc_time(t);
  // The offset from the two broken-down times: a day apart at most, so the day of the year
  // tells which way (and the year's end shows as a large jump).
  int days = local.tm_yday - utc.tm_yday;
  if (days > 1) days = -1;
  if (days < -1) days = 1;
  const long offset = days * 86400L + (local.tm_hour - utc.tm_hour) * 3600L +
                      (local.tm_min - utc.tm_min) * 60L + (local.tm_sec - utc.tm_sec);
  char text[48];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

bool emit_outputs(const Snapshot& snapshot, const OutputOptions& options, std::string& error,
                  const History* history) {
  bool ok = true;
  if (options.text) {
    const std::time_t now = std::time(nullptr);
    // Held for the whole document, which leaves in chunks: no other thread's line comes
    // between them.
    qv_os::lock_stream(stdout);
    TextSink sink(stdout);
    if (options.json) {
      JsonContext context;
      context.time = qv_utc_timestamp(now);
      context.host = qv_os::host_name();
      context.history = history;
      context.group = options.group;
      context.filter = options.filter;
      context.name_rows = options.name_rows;
      write_snapshot_json(snapshot, options.top, context, sink);
      sink.out() += '\n';
    } else {
      if (options.timed) sink.out() = iso_local_time(now) + "\n";
      if (snapshot.rows.empty())
        sink.out() += snapshot.status + "\n";
      else
        write_table(snapshot, options.top, options.wide, options.group, options.filter, sink);
    }
    ok = sink.finish();
    qv_os::unlock_stream(stdout);
    if (!ok) {
      error = std::string("cannot write to standard output: ") + std::strerror(errno);
      std::clearerr(stdout);
    }
  }
  if (!options.metrics.empty()) {
    std::string metrics_error;
    if (!replace_file(options.metrics, snapshot_metrics(snapshot, options.top, options.series),
                      metrics_error)) {
      error = ok ? metrics_error : error + "; " + metrics_error;
      ok = false;
    }
  }
  return ok;
}
