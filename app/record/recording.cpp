#include "record/recording.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>

#include "record/record_store.h"
#include "record/sqlite_api.h"

namespace {

std::optional<uint64_t> optional_bytes(const Statement& s, int column) {
  if (s.column_null(column)) return std::nullopt;
  return uint64_t(s.column(column));
}

std::optional<double> optional_figure(const Statement& s, int column) {
  if (s.column_null(column)) return std::nullopt;
  return s.column_double(column);
}

// The stretches of rows that cover snapshots ?1 to ?2: each started at most kSpanLimit - 1
// snapshots before the last it covers, so the index on `first` bounds the search.
std::string rows_query() {
  return "SELECT pid, start_time, gpu, kind, memory, peak, system_memory, texts, first, last "
         "FROM process WHERE first BETWEEN ?1 - " +
         std::to_string(kSpanLimit - 1) + " AND ?2 AND (last IS NULL OR last >= ?1)";
}

// A process as a span's key: its pid, start time and GPU.
std::string process_identity(const VramUser& row) {
  return std::to_string(row.pid) + ":" + std::to_string(row.start_time) + ":" +
         std::to_string(row.gpu);
}

}  // namespace

struct Recording::State {
  RecordFile file;
  std::unordered_map<int64_t, std::string> texts;
  std::unordered_map<int64_t, SharedTexts> process_texts;
  std::unordered_map<int64_t, std::array<std::string, 4>> device_texts;
  Statement text, process_texts_row, device_texts_row, snapshot_row, devices, rows, moment_at,
      moment_time, moments_after, first_in, last_in;

  bool prepare(std::string& error);
  bool text_of(int64_t id, std::string& out);
  bool texts_of(int64_t id, SharedTexts& out);
  // The row of the current result of `rows`.
  bool row_of(const Statement& s, VramUser& row);
  bool begin(std::string& error) {
    if (sql_exec(file.db(), "BEGIN", error)) return true;
    error = "cannot read the recording " + file.path() + ": " + error;
    return false;
  }
  void end() {
    std::string ignored;
    if (!sql().get_autocommit(file.db())) sql_exec(file.db(), "COMMIT", ignored);
  }
  bool fail(std::string& error) {
    error = "cannot read the recording " + file.path() + ": " + sql_error(file.db());
    end();
    return false;
  }
};

bool Recording::State::prepare(std::string& error) {
  sqlite3* db = file.db();
  // The devices' activity came with schema version 2.
  const char* const activity = file.version() >= 2 ? "utilization, temperature, power, power_limit"
                                                   : "NULL, NULL, NULL, NULL";
  text = Statement(db, "SELECT value FROM text WHERE id = ?");
  process_texts_row = Statement(db,
                                "SELECT name, user, command, unit, runtime, container_id, "
                                "container, pod, namespace FROM process_texts WHERE id = ?");
  device_texts_row = Statement(db, "SELECT name, driver, uuid, pci FROM device_texts WHERE id = ?");
  snapshot_row =
      Statement(db, "SELECT status, answered, ok, unreadable FROM snapshot WHERE id = ?");
  devices = Statement(db, (std::string("SELECT idx, texts, total, used, ") + activity +
                           " FROM device WHERE snapshot = ? ORDER BY idx")
                              .c_str());
  rows = Statement(db, rows_query().c_str());
  moment_at = Statement(
      db, "SELECT id, time FROM snapshot WHERE time <= ? ORDER BY time DESC, id DESC LIMIT 1");
  moment_time = Statement(db, "SELECT time FROM snapshot WHERE id = ?");
  moments_after = Statement(db, "SELECT id, time FROM snapshot WHERE id > ? ORDER BY id");
  first_in = Statement(db,
                       "SELECT id, time FROM snapshot WHERE time >= ?1 AND time <= ?2 "
                       "ORDER BY time, id LIMIT 1");
  last_in = Statement(db,
                      "SELECT id, time FROM snapshot WHERE time >= ?1 AND time <= ?2 "
                      "ORDER BY time DESC, id DESC LIMIT 1");
  for (const Statement* s : {&text, &process_texts_row, &device_texts_row, &snapshot_row, &devices,
                             &rows, &moment_at, &moment_time, &moments_after, &first_in, &last_in})
    if (!s->ok()) {
      error = "cannot read the recording " + file.path() + ": " + sql_error(db);
      return false;
    }
  return true;
}

bool Recording::State::text_of(int64_t id, std::string& out) {
  if (id == 0) {
    out.clear();
    return true;
  }
  if (auto it = texts.find(id); it != texts.end()) {
    out = it->second;
    return true;
  }
  text.bind(1, id);
  const int rc = text.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
  out = rc == SQLITE_ROW ? text.column_text(0) : std::string();
  text.reset();
  texts.emplace(id, out);
  return true;
}

bool Recording::State::texts_of(int64_t id, SharedTexts& out) {
  if (auto it = process_texts.find(id); it != process_texts.end()) {
    out = it->second;
    return true;
  }
  process_texts_row.bind(1, id);
  const int rc = process_texts_row.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
  std::array<int64_t, 9> ids{};
  if (rc == SQLITE_ROW)
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = process_texts_row.column(int(i));
  process_texts_row.reset();
  ProcessTexts t;
  std::string* fields[] = {&t.comm,
                           &t.user,
                           &t.command,
                           &t.workload.unit,
                           &t.workload.container_runtime,
                           &t.workload.container_id,
                           &t.workload.container,
                           &t.workload.pod,
                           &t.workload.pod_namespace};
  for (size_t i = 0; i < ids.size(); ++i)
    if (!text_of(ids[i], *fields[i])) return false;
  out.assign(std::move(t));
  process_texts.emplace(id, out);
  return true;
}

bool Recording::State::row_of(const Statement& s, VramUser& row) {
  row.pid = int32_t(s.column(0));
  row.start_time = uint64_t(s.column(1));
  row.gpu = int(s.column(2));
  const int64_t kind = s.column(3);
  row.kind = kind >= 0 && kind <= int64_t(ProcessKind::drm) ? ProcessKind(kind) : ProcessKind::drm;
  set_memory(row, optional_bytes(s, 4));
  row.recorded_peak = optional_bytes(s, 5);
  row.system_mem_bytes = optional_bytes(s, 6);
  return texts_of(s.column(7), row.texts);
}

Recording::Recording() : state_(std::make_unique<State>()) {}
Recording::~Recording() = default;

const std::string& Recording::path() const { return state_->file.path(); }

bool Recording::open(const std::string& path, std::string& error) {
  state_ = std::make_unique<State>();
  if (!state_->file.open_for_replay(path, error)) return false;
  if (!state_->prepare(error)) {
    state_->file.close();
    return false;
  }
  return true;
}

bool Recording::moment_at(double time, RecordedMoment& moment, std::string& error) {
  State& s = *state_;
  s.moment_at.bind_double(1, time);
  const int rc = s.moment_at.step();
  if (rc == SQLITE_ROW) {
    moment = {s.moment_at.column(0), s.moment_at.column_double(1)};
    s.moment_at.reset();
    return true;
  }
  if (rc != SQLITE_DONE) return s.fail(error);
  error = "the recording " + path() + " holds no snapshot at or before that time";
  return false;
}

bool Recording::bounds(RecordedMoment& first, RecordedMoment& last, std::string& error) {
  State& s = *state_;
  Statement q(s.file.db(),
              "SELECT min(id), max(id), (SELECT time FROM snapshot ORDER BY id LIMIT 1), "
              "(SELECT time FROM snapshot ORDER BY id DESC LIMIT 1) FROM snapshot");
  if (!q.ok() || q.step() != SQLITE_ROW) return s.fail(error);
  if (q.column_null(0)) {
    q.reset();
    error = "the recording " + path() + " holds no snapshot yet";
    return false;
  }
  first = {q.column(0), q.column_double(2)};
  last = {q.column(1), q.column_double(3)};
  q.reset();
  return true;
}

bool Recording::moments(std::vector<RecordedMoment>& out, std::string& error) {
  out.clear();
  return moments_after(0, out, error);
}

bool Recording::moments_after(int64_t after, std::vector<RecordedMoment>& out, std::string& error) {
  State& s = *state_;
  s.moments_after.bind(1, after);
  int rc;
  while ((rc = s.moments_after.step()) == SQLITE_ROW)
    out.push_back({s.moments_after.column(0), s.moments_after.column_double(1)});
  return rc == SQLITE_DONE || s.fail(error);
}

bool Recording::load(const RecordedMoment& moment, Snapshot& out, std::string& error) {
  State& s = *state_;
  out = Snapshot();
  out.origin = SnapshotOrigin::replay;
  // One read transaction: the three reads see the file as one commit left it.
  if (!s.begin(error)) return false;
  s.snapshot_row.bind(1, moment.id);
  int rc = s.snapshot_row.step();
  if (rc == SQLITE_DONE) {
    s.end();
    error = "the recording " + path() + " no longer holds that snapshot";
    return false;
  }
  if (rc != SQLITE_ROW) return s.fail(error);
  const int64_t status = s.snapshot_row.column(0);
  out.answered = s.snapshot_row.column(1) != 0;
  out.unreadable_processes = int(s.snapshot_row.column(3));
  s.snapshot_row.reset();
  if (!s.text_of(status, out.status)) return s.fail(error);

  s.devices.bind(1, moment.id);
  while ((rc = s.devices.step()) == SQLITE_ROW) {
    GpuDevice d;
    d.index = int(s.devices.column(0));
    const int64_t texts = s.devices.column(1);
    d.memory_total_bytes = optional_bytes(s.devices, 2);
    d.memory_used_bytes = optional_bytes(s.devices, 3);
    d.utilization_percent = optional_figure(s.devices, 4);
    d.temperature_celsius = optional_figure(s.devices, 5);
    d.power_watts = optional_figure(s.devices, 6);
    d.power_limit_watts = optional_figure(s.devices, 7);
    out.devices.push_back(d);
    out.devices.back().name = std::to_string(texts);  // named below, after this read
  }
  if (rc != SQLITE_DONE) return s.fail(error);
  for (GpuDevice& d : out.devices) {
    const int64_t id = std::stoll(d.name);
    auto it = s.device_texts.find(id);
    if (it == s.device_texts.end()) {
      std::array<std::string, 4> names;
      s.device_texts_row.bind(1, id);
      rc = s.device_texts_row.step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return s.fail(error);
      std::array<int64_t, 4> ids{};
      if (rc == SQLITE_ROW)
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = s.device_texts_row.column(int(i));
      s.device_texts_row.reset();
      for (size_t i = 0; i < ids.size(); ++i)
        if (!s.text_of(ids[i], names[i])) return s.fail(error);
      it = s.device_texts.emplace(id, names).first;
    }
    d.name = it->second[0];
    d.driver = it->second[1];
    d.uuid = it->second[2];
    d.pci = it->second[3];
  }

  s.rows.bind(1, moment.id).bind(2, moment.id);
  std::vector<VramUser> rows;
  while ((rc = s.rows.step()) == SQLITE_ROW) {
    VramUser row;
    if (!s.row_of(s.rows, row)) {
      s.rows.reset();
      return s.fail(error);
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return s.fail(error);
  s.end();
  std::sort(rows.begin(), rows.end(), cmp_mem);
  out.rows = std::move(rows);
  return true;
}

bool Recording::peaks_between(double from, double to, GroupKey group, const std::string& filter,
                              std::vector<SpanPeak>& out, std::string& error) {
  State& s = *state_;
  out.clear();
  if (!s.begin(error)) return false;
  s.first_in.bind_double(1, from).bind_double(2, to);
  int rc = s.first_in.step();
  if (rc == SQLITE_DONE) {
    s.end();
    error = "the recording " + path() + " holds no snapshot in that span";
    return false;
  }
  if (rc != SQLITE_ROW) return s.fail(error);
  const int64_t first = s.first_in.column(0);
  s.first_in.reset();
  s.last_in.bind_double(1, from).bind_double(2, to);
  if (s.last_in.step() != SQLITE_ROW) return s.fail(error);
  const int64_t last = s.last_in.column(0);
  s.last_in.reset();

  // Each matching stretch adds its memory to its key's sum from its first snapshot in the span
  // and takes it away after its last; the peak is the largest sum any snapshot saw.
  struct Change {
    int64_t snapshot;
    size_t key;
    int64_t bytes;  // added (a stretch begins) or taken away (negative: it ended before)
  };
  std::vector<Change> changes;
  std::map<std::string, size_t> keys;
  std::vector<SpanPeak> entries;
  std::vector<std::set<std::pair<int32_t, uint64_t>>> processes;
  s.rows.bind(1, first).bind(2, last);
  while ((rc = s.rows.step()) == SQLITE_ROW) {
    VramUser row;
    if (!s.row_of(s.rows, row)) {
      s.rows.reset();
      return s.fail(error);
    }
    const int64_t begins = std::max(first, s.rows.column(8));
    const int64_t ends = s.rows.column_null(9) ? last : std::min(last, s.rows.column(9));
    if (!row_matches(row, filter)) continue;
    const std::string key =
        group == GroupKey::none ? process_identity(row) : group_key_of(row, group);
    auto [it, added] = keys.emplace(key, entries.size());
    if (added) {
      SpanPeak entry;
      entry.key = key;
      entry.row = row;
      entries.push_back(std::move(entry));
      processes.emplace_back();
    }
    processes[it->second].insert({row.pid, row.start_time});
    const int64_t bytes = int64_t(std::min<uint64_t>(row.mem_bytes.value_or(0), INT64_MAX / 4));
    if (bytes == 0) continue;
    changes.push_back({begins, it->second, bytes});
    changes.push_back({ends + 1, it->second, -bytes});
  }
  if (rc != SQLITE_DONE) return s.fail(error);
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.snapshot < b.snapshot; });
  std::vector<int64_t> sums(entries.size(), 0);
  std::vector<int64_t> peak_at(entries.size(), first);
  std::vector<size_t> touched;
  for (size_t i = 0; i < changes.size();) {
    const int64_t snapshot = changes[i].snapshot;
    touched.clear();
    for (; i < changes.size() && changes[i].snapshot == snapshot; ++i) {
      sums[changes[i].key] += changes[i].bytes;
      touched.push_back(changes[i].key);
    }
    if (snapshot > last) break;
    for (size_t key : touched)
      if (sums[key] > int64_t(entries[key].peak_bytes)) {
        entries[key].peak_bytes = uint64_t(sums[key]);
        peak_at[key] = snapshot;
      }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].processes = processes[i].size();
    set_memory(entries[i].row, entries[i].peak_bytes);
    // A stretch may begin between two snapshots of the span's ids that a prune took: the moment
    // shown is the first snapshot the file still holds from there on.
    s.moment_time.bind(1, peak_at[i]);
    rc = s.moment_time.step();
    if (rc == SQLITE_ROW) {
      entries[i].at = s.moment_time.column_double(0);
      s.moment_time.reset();
    } else if (rc != SQLITE_DONE) {
      return s.fail(error);
    }
  }
  s.end();
  std::sort(entries.begin(), entries.end(), [](const SpanPeak& a, const SpanPeak& b) {
    if (a.peak_bytes != b.peak_bytes) return a.peak_bytes > b.peak_bytes;
    if (a.at != b.at) return a.at < b.at;
    return a.key < b.key;
  });
  out = std::move(entries);
  return true;
}

bool Recording::span_history(const std::vector<RecordedMoment>& moments, size_t samples,
                             History& out, std::string& error) {
  const size_t n = moments.size();
  const size_t take = std::min(n, std::max<size_t>(samples, 2));
  for (size_t i = 0; i < take; ++i) {
    const RecordedMoment& m = take < 2 ? moments[i] : moments[i * (n - 1) / (take - 1)];
    Snapshot snapshot;
    if (!load(m, snapshot, error)) return false;
    out.record(snapshot, m.time);
  }
  return true;
}
