#include "record/replay_print.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <quorvel/csv_log.h>
#include <quorvel/units.h>

#include "output/json.h"
#include "output/output.h"
#include "record/time_text.h"

namespace {

std::string utc_text(double seconds) { return qv_utc_timestamp(std::time_t(std::floor(seconds))); }

// How a group's key shows in a table: its user, pod, command or container.
std::string group_label(const VramUser& row, GroupKey group) {
  const std::vector<RowGroup> groups = group_rows({row}, group, "");
  return groups.empty() ? "-" : groups[0].label;
}

bool write_all(const std::string& text, std::string& error) {
  const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) == 0 && ok) return true;
  error = std::string("cannot write to standard output: ") + std::strerror(errno);
  return false;
}

}  // namespace

std::string peaks_text(const std::vector<SpanPeak>& peaks, double from, double to, GroupKey group,
                       long top) {
  std::string text =
      "peaks between " + local_time_text(from) + " and " + local_time_text(to) + "\n";
  char line[512];
  std::snprintf(line, sizeof line, "%7s %12s  %-19s  %s\n",
                group == GroupKey::none ? "PID" : "PROCS", "PEAK", "AT", group_key_caption(group));
  text += line;
  const size_t limit = top < 0 ? 0 : size_t(top);
  for (size_t i = 0; i < std::min(limit, peaks.size()); ++i) {
    const SpanPeak& p = peaks[i];
    const std::string mem = qv_format_mib(p.peak_bytes >> 20);
    if (group == GroupKey::none)
      std::snprintf(line, sizeof line, "%7d %12s  %-19s  ", p.row.pid, mem.c_str(),
                    local_time_text(p.at).c_str());
    else
      std::snprintf(line, sizeof line, "%7zu %12s  %-19s  ", p.processes, mem.c_str(),
                    local_time_text(p.at).c_str());
    text += line;
    text += group == GroupKey::none ? printable_name(p.row.texts->comm) : group_label(p.row, group);
    text += '\n';
  }
  if (peaks.empty()) text += "(no GPU processes in that span)\n";
  return text;
}

std::string peaks_json(const std::vector<SpanPeak>& peaks, double from, double to, GroupKey group,
                       const std::string& filter, long top) {
  std::string out = "{\"from\":\"" + utc_text(from) + "\",\"to\":\"" + utc_text(to) + "\"";
  if (group != GroupKey::none) {
    out += ",\"group_by\":\"";
    out += group_key_name(group);
    out += '"';
  }
  if (!filter.empty()) {
    out += ",\"filter\":";
    json_append_string(out, filter);
  }
  out += ",\"peaks\":[";
  const size_t limit = top < 0 ? 0 : size_t(top);
  for (size_t i = 0; i < std::min(limit, peaks.size()); ++i) {
    const SpanPeak& p = peaks[i];
    if (i) out += ',';
    if (group == GroupKey::none) {
      out += "{\"pid\":" + std::to_string(p.row.pid) + ",\"user\":";
      json_append_string(out, p.row.texts->user);
      out += ",\"gpu\":" + (p.row.gpu >= 0 ? std::to_string(p.row.gpu) : std::string("null"));
      out += ",\"name\":";
      json_append_string(out, p.row.texts->comm);
      out += ",\"command\":";
      json_append_string(out, printable_name(p.row.texts->command));
    } else {
      out += "{\"key\":";
      json_append_string(out, group_label(p.row, group));
      out += ",\"processes\":" + std::to_string(p.processes);
    }
    out +=
        ",\"peak_bytes\":" + std::to_string(p.peak_bytes) + ",\"at\":\"" + utc_text(p.at) + "\"}";
  }
  out += "]}";
  return out;
}

int run_replay_once(const AppOptions& app) {
  Recording recording;
  std::string error;
  if (!recording.open(app.replay, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  std::string text;
  if (app.between) {
    std::vector<SpanPeak> peaks;
    if (!recording.peaks_between(app.between_from, app.between_to, app.group, app.filter, peaks,
                                 error)) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 1;
    }
    text = app.json ? peaks_json(peaks, app.between_from, app.between_to, app.group, app.filter,
                                 app.top) +
                          "\n"
                    : peaks_text(peaks, app.between_from, app.between_to, app.group, app.top);
  } else {
    RecordedMoment moment, first;
    Snapshot snapshot;
    const bool found = app.at_given ? recording.moment_at(app.at, moment, error)
                                    : recording.bounds(first, moment, error);
    if (!found || !recording.load(moment, snapshot, error)) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 1;
    }
    if (app.json) {
      JsonContext context;
      context.time = utc_text(moment.time);
      context.group = app.group;
      context.filter = app.filter;
      text = snapshot_json(snapshot, app.top, context) + "\n";
    } else {
      text = iso_local_time(std::time_t(std::floor(moment.time))) + "\n";
      text += snapshot.rows.empty()
                  ? snapshot.status + "\n"
                  : table_text(snapshot, app.top, app.wide, app.group, app.filter);
    }
  }
  if (!write_all(text, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
