#include "record/recorder.h"

#include <array>
#include <map>
#include <unordered_map>
#include <vector>

#include "record/record_store.h"
#include "record/sqlite_api.h"

namespace {

constexpr double kPruneEvery = 60;    // seconds of snapshots between drops of old ones
constexpr double kSweepEvery = 3600;  // and between sweeps of texts nothing refers to

// A row's stretch of snapshots that is still growing: what the next snapshot is compared with.
struct OpenSpan {
  int64_t id = 0;     // its row in `process`
  int64_t first = 0;  // its first snapshot
  ProcessKind kind = ProcessKind::compute;
  std::optional<uint64_t> memory, peak, system_memory;
  SharedTexts texts;
  int64_t texts_id = 0;
};

// One process on one GPU in a snapshot, its figures summed where a source lists it twice.
struct MergedRow {
  ProcessKey key;
  const VramUser* row = nullptr;
  std::optional<uint64_t> memory, system_memory;
};

bool same_texts(const ProcessTexts& a, const ProcessTexts& b) {
  return a.comm == b.comm && a.user == b.user && a.command == b.command &&
         a.workload.unit == b.workload.unit &&
         a.workload.container_runtime == b.workload.container_runtime &&
         a.workload.container_id == b.workload.container_id &&
         a.workload.container == b.workload.container && a.workload.pod == b.workload.pod &&
         a.workload.pod_namespace == b.workload.pod_namespace;
}

std::optional<uint64_t> sum(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return saturating_add(*a, *b);
}

const uint64_t* ptr(const std::optional<uint64_t>& value) { return value ? &*value : nullptr; }

void bind_figure(Statement& s, int index, const std::optional<double>& value) {
  if (value)
    s.bind_double(index, *value);
  else
    s.bind_optional(index, nullptr);
}

}  // namespace

struct Recorder::State {
  RecordFile file;
  double keep = kDefaultKeepSeconds;
  int64_t last_snapshot = 0;  // the newest snapshot in the file
  std::unordered_map<ProcessKey, OpenSpan, ProcessKeyHash> open;
  std::unordered_map<std::string, int64_t> text_ids;
  std::map<std::array<int64_t, 9>, int64_t> process_texts_ids;
  std::map<std::array<int64_t, 4>, int64_t> device_texts_ids;
  Statement insert_snapshot, insert_device, insert_span, close_span, find_text, insert_text,
      find_process_texts, insert_process_texts, find_device_texts, insert_device_texts;
  double last_prune = 0, last_sweep = 0;
  std::string failing;  // the failure said last; empty while appends work

  bool prepare(std::string& error);
  bool text_id(const std::string& text, int64_t& id);
  // The id of a row of text ids: from `cache`, else the table's row, else a new one.
  template <size_t N>
  bool tuple_id(const std::array<int64_t, N>& key, std::map<std::array<int64_t, N>, int64_t>& cache,
                Statement& find, Statement& insert, int64_t& id);
  bool process_texts_id(const ProcessTexts& texts, int64_t& id);
  bool device_texts_id(const GpuDevice& device, int64_t& id);
  bool write(const Snapshot& snapshot, double time, const History* history,
             std::unordered_map<ProcessKey, OpenSpan, ProcessKeyHash>& next, int64_t& id);
  bool prune(double time);
  bool load_open(std::string& error);
  void forget_ids() {
    text_ids.clear();
    process_texts_ids.clear();
    device_texts_ids.clear();
  }
};

bool Recorder::State::prepare(std::string& error) {
  sqlite3* db = file.db();
  insert_snapshot = Statement(
      db, "INSERT INTO snapshot(time, status, answered, ok, unreadable) VALUES(?,?,?,?,?)");
  insert_device = Statement(db,
                            "INSERT INTO device(snapshot, idx, texts, total, used, utilization, "
                            "temperature, power, power_limit) VALUES(?,?,?,?,?,?,?,?,?)");
  insert_span = Statement(db,
                          "INSERT INTO process(first, last, pid, start_time, gpu, kind, memory, "
                          "peak, system_memory, texts) VALUES(?,NULL,?,?,?,?,?,?,?,?)");
  close_span = Statement(db, "UPDATE process SET last = ? WHERE id = ?");
  find_text = Statement(db, "SELECT id FROM text WHERE value = ?");
  insert_text = Statement(db, "INSERT INTO text(value) VALUES(?)");
  find_process_texts = Statement(
      db,
      "SELECT id FROM process_texts WHERE name IS ? AND user IS ? AND command IS ? AND unit IS ? "
      "AND runtime IS ? AND container_id IS ? AND container IS ? AND pod IS ? AND namespace IS ?");
  insert_process_texts =
      Statement(db,
                "INSERT INTO process_texts(name, user, command, unit, runtime, container_id, "
                "container, pod, namespace) VALUES(?,?,?,?,?,?,?,?,?)");
  find_device_texts = Statement(
      db, "SELECT id FROM device_texts WHERE name IS ? AND driver IS ? AND uuid IS ? AND pci IS ?");
  insert_device_texts =
      Statement(db, "INSERT INTO device_texts(name, driver, uuid, pci) VALUES(?,?,?,?)");
  for (const Statement* s :
       {&insert_snapshot, &insert_device, &insert_span, &close_span, &find_text, &insert_text,
        &find_process_texts, &insert_process_texts, &find_device_texts, &insert_device_texts})
    if (!s->ok()) {
      error = "cannot prepare the recording " + file.path() + ": " + sql_error(db);
      return false;
    }
  return true;
}

// The empty text is 0, stored nowhere.
bool Recorder::State::text_id(const std::string& text, int64_t& id) {
  if (text.empty()) {
    id = 0;
    return true;
  }
  if (auto it = text_ids.find(text); it != text_ids.end()) {
    id = it->second;
    return true;
  }
  find_text.bind_text(1, text);
  if (find_text.step() == SQLITE_ROW) {
    id = find_text.column(0);
    find_text.reset();
  } else {
    insert_text.bind_text(1, text);
    if (insert_text.step() != SQLITE_DONE) return false;
    id = sql().last_insert_rowid(file.db());
  }
  text_ids.emplace(text, id);
  return true;
}

template <size_t N>
bool Recorder::State::tuple_id(const std::array<int64_t, N>& key,
                               std::map<std::array<int64_t, N>, int64_t>& cache, Statement& find,
                               Statement& insert, int64_t& id) {
  if (auto it = cache.find(key); it != cache.end()) {
    id = it->second;
    return true;
  }
  for (size_t i = 0; i < N; ++i) find.bind(int(i) + 1, key[i]);
  if (find.step() == SQLITE_ROW) {
    id = find.column(0);
    find.reset();
  } else {
    for (size_t i = 0; i < N; ++i) insert.bind(int(i) + 1, key[i]);
    if (insert.step() != SQLITE_DONE) return false;
    id = sql().last_insert_rowid(file.db());
  }
  cache.emplace(key, id);
  return true;
}

bool Recorder::State::process_texts_id(const ProcessTexts& t, int64_t& id) {
  std::array<int64_t, 9> key{};
  const std::string* fields[] = {&t.comm,
                                 &t.user,
                                 &t.command,
                                 &t.workload.unit,
                                 &t.workload.container_runtime,
                                 &t.workload.container_id,
                                 &t.workload.container,
                                 &t.workload.pod,
                                 &t.workload.pod_namespace};
  for (size_t i = 0; i < key.size(); ++i)
    if (!text_id(*fields[i], key[i])) return false;
  return tuple_id(key, process_texts_ids, find_process_texts, insert_process_texts, id);
}

bool Recorder::State::device_texts_id(const GpuDevice& d, int64_t& id) {
  std::array<int64_t, 4> key{};
  const std::string* fields[] = {&d.name, &d.driver, &d.uuid, &d.pci};
  for (size_t i = 0; i < key.size(); ++i)
    if (!text_id(*fields[i], key[i])) return false;
  return tuple_id(key, device_texts_ids, find_device_texts, insert_device_texts, id);
}

// The statements of one append, inside its transaction; `next` receives the stretches still
// growing after it.
bool Recorder::State::write(const Snapshot& snapshot, double time, const History* history,
                            std::unordered_map<ProcessKey, OpenSpan, ProcessKeyHash>& next,
                            int64_t& id) {
  int64_t status = 0;
  if (!text_id(snapshot.status, status)) return false;
  insert_snapshot.bind_double(1, time)
      .bind(2, status)
      .bind(3, snapshot.answered)
      .bind(4, snapshot_ok(snapshot))
      .bind(5, snapshot.unreadable_processes);
  if (insert_snapshot.step() != SQLITE_DONE) return false;
  id = sql().last_insert_rowid(file.db());

  for (const GpuDevice& d : snapshot.devices) {
    int64_t texts = 0;
    if (!device_texts_id(d, texts)) return false;
    insert_device.bind(1, id).bind(2, d.index).bind(3, texts);
    insert_device.bind_optional(4, ptr(d.memory_total_bytes))
        .bind_optional(5, ptr(d.memory_used_bytes));
    bind_figure(insert_device, 6, d.utilization_percent);
    bind_figure(insert_device, 7, d.temperature_celsius);
    bind_figure(insert_device, 8, d.power_watts);
    bind_figure(insert_device, 9, d.power_limit_watts);
    if (insert_device.step() != SQLITE_DONE) return false;
  }

  std::vector<MergedRow> merged;
  std::unordered_map<ProcessKey, size_t, ProcessKeyHash> where;
  const size_t count = std::min(snapshot.rows.size(), kTimedRows);
  merged.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const VramUser& row = snapshot.rows[i];
    auto [it, added] = where.try_emplace(process_key(row), merged.size());
    if (added) {
      merged.push_back({process_key(row), &row, row.mem_bytes, row.system_mem_bytes});
    } else {
      MergedRow& m = merged[it->second];
      m.memory = sum(m.memory, row.mem_bytes);
      m.system_memory = sum(m.system_memory, row.system_mem_bytes);
    }
  }

  next.clear();
  next.reserve(merged.size());
  for (const MergedRow& m : merged) {
    std::optional<uint64_t> peak = m.memory;
    const ProcessTrack* track = history ? history->process(m.key) : nullptr;
    auto found = open.find(m.key);
    if (track && track->peak_bytes) {
      peak = track->peak_bytes;
    } else if (found != open.end() && found->second.peak &&
               (!peak || *found->second.peak > *peak)) {
      peak = found->second.peak;
    }
    if (found != open.end()) {
      const OpenSpan& span = found->second;
      if (id - span.first < kSpanLimit && span.kind == m.row->kind && span.memory == m.memory &&
          span.peak == peak && span.system_memory == m.system_memory &&
          same_texts(*span.texts, *m.row->texts)) {
        next.emplace(m.key, span);
        continue;
      }
    }
    OpenSpan span;
    span.first = id;
    span.kind = m.row->kind;
    span.memory = m.memory;
    span.peak = peak;
    span.system_memory = m.system_memory;
    span.texts = m.row->texts;
    if (found != open.end() && same_texts(*found->second.texts, *m.row->texts))
      span.texts_id = found->second.texts_id;
    else if (!process_texts_id(*m.row->texts, span.texts_id))
      return false;
    insert_span.bind(1, id)
        .bind(2, m.key.pid)
        .bind(3, int64_t(m.key.start_time))
        .bind(4, m.key.gpu)
        .bind(5, int64_t(m.row->kind))
        .bind_optional(6, ptr(m.memory))
        .bind_optional(7, ptr(peak))
        .bind_optional(8, ptr(m.system_memory))
        .bind(9, span.texts_id);
    if (insert_span.step() != SQLITE_DONE) return false;
    span.id = sql().last_insert_rowid(file.db());
    next.emplace(m.key, span);
  }
  // Every stretch that did not go on ends with the snapshot before.
  for (const auto& [key, span] : open) {
    auto it = next.find(key);
    if (it != next.end() && it->second.id == span.id) continue;
    close_span.bind(1, last_snapshot).bind(2, span.id);
    if (close_span.step() != SQLITE_DONE) return false;
  }
  return prune(time);
}

// Drops the snapshots older than the kept span, with the rows and devices only they held; now
// and then also the texts nothing refers to any more.
bool Recorder::State::prune(double time) {
  if (time - last_prune < kPruneEvery) return true;
  std::string error;
  const std::string cutoff = std::to_string(time - keep);
  const std::string drop =
      "DELETE FROM snapshot WHERE time < " + cutoff +
      ";DELETE FROM device WHERE snapshot < (SELECT coalesce(min(id), 1 << 62) FROM snapshot)"
      ";DELETE FROM process WHERE first < (SELECT coalesce(min(id), 1 << 62) FROM snapshot)"
      " AND last < (SELECT coalesce(min(id), 1 << 62) FROM snapshot)";
  if (!sql_exec(file.db(), drop.c_str(), error)) return false;
  last_prune = time;
  if (time - last_sweep < kSweepEvery) return true;
  const char* sweep =
      "DELETE FROM process_texts WHERE id NOT IN (SELECT texts FROM process);"
      "DELETE FROM device_texts WHERE id NOT IN (SELECT texts FROM device);"
      "DELETE FROM text WHERE id NOT IN (SELECT status FROM snapshot UNION SELECT name FROM "
      "process_texts UNION SELECT user FROM process_texts UNION SELECT command FROM "
      "process_texts UNION SELECT unit FROM process_texts UNION SELECT runtime FROM "
      "process_texts UNION SELECT container_id FROM process_texts UNION SELECT container FROM "
      "process_texts UNION SELECT pod FROM process_texts UNION SELECT namespace FROM "
      "process_texts UNION SELECT name FROM device_texts UNION SELECT driver FROM device_texts "
      "UNION SELECT uuid FROM device_texts UNION SELECT pci FROM device_texts)";
  if (!sql_exec(file.db(), sweep, error)) return false;
  // Ids of texts that went may be handed out again.
  forget_ids();
  last_sweep = time;
  return true;
}

// The stretches the last run left growing (its rows were there in its last snapshot, as the
// file says until an append ends them): a row the same in the next snapshot goes on with its
// stretch, so a recorder started from cron each minute stores each steady row once too.
bool Recorder::State::load_open(std::string& error) {
  sqlite3* db = file.db();
  Statement spans(db,
                  "SELECT p.id, p.first, p.pid, p.start_time, p.gpu, p.kind, p.memory, p.peak, "
                  "p.system_memory, p.texts, t.name, t.user, t.command, t.unit, t.runtime, "
                  "t.container_id, t.container, t.pod, t.namespace FROM process p "
                  "LEFT JOIN process_texts t ON t.id = p.texts WHERE p.last IS NULL");
  Statement text(db, "SELECT value FROM text WHERE id = ?");
  if (!spans.ok() || !text.ok()) {
    error = "cannot read the recording " + file.path() + ": " + sql_error(db);
    return false;
  }
  auto text_of = [&](int64_t id, std::string& out) {
    out.clear();
    if (id == 0) return true;
    text.bind(1, id);
    const int rc = text.step();
    if (rc == SQLITE_ROW) out = text.column_text(0);
    text.reset();
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  };
  auto optional = [&](int column) {
    return spans.column_null(column) ? std::nullopt
                                     : std::optional<uint64_t>(uint64_t(spans.column(column)));
  };
  int rc;
  while ((rc = spans.step()) == SQLITE_ROW) {
    OpenSpan span;
    span.id = spans.column(0);
    span.first = spans.column(1);
    const ProcessKey key{int32_t(spans.column(2)), uint64_t(spans.column(3)), int(spans.column(4))};
    const int64_t kind = spans.column(5);
    span.kind =
        kind >= 0 && kind <= int64_t(ProcessKind::drm) ? ProcessKind(kind) : ProcessKind::drm;
    span.memory = optional(6);
    span.peak = optional(7);
    span.system_memory = optional(8);
    span.texts_id = spans.column(9);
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
    for (int i = 0; i < 9; ++i)
      if (!text_of(spans.column(10 + i), *fields[i])) {
        spans.reset();
        error = "cannot read the recording " + file.path() + ": " + sql_error(db);
        return false;
      }
    span.texts.assign(std::move(t));
    open.emplace(key, std::move(span));
  }
  if (rc == SQLITE_DONE) return true;
  error = "cannot read the recording " + file.path() + ": " + sql_error(db);
  return false;
}

Recorder::Recorder() : state_(std::make_unique<State>()) {}
Recorder::~Recorder() = default;

bool Recorder::is_open() const { return state_->file.db() != nullptr; }

bool Recorder::open(const std::string& path, double keep_seconds, std::string& error) {
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.keep = keep_seconds;
  if (!s.file.open_for_recording(path, error)) return false;
  Statement newest(s.file.db(), "SELECT coalesce(max(id), 0) FROM snapshot");
  if (!newest.ok() || newest.step() != SQLITE_ROW) {
    error = "cannot read the recording " + path + ": " + sql_error(s.file.db());
    s.file.close();
    return false;
  }
  s.last_snapshot = newest.column(0);
  newest.reset();
  if (!s.prepare(error) || !s.load_open(error)) {
    s.file.close();
    return false;
  }
  return true;
}

bool Recorder::append(const Snapshot& snapshot, double time, const History* history,
                      std::string& error) {
  State& s = *state_;
  if (!is_open()) {
    error = "no recording is open";
    return false;
  }
  std::string why;
  std::unordered_map<ProcessKey, OpenSpan, ProcessKeyHash> next;
  int64_t id = 0;
  if (!sql_exec(s.file.db(), "BEGIN IMMEDIATE", why)) {
    error = "cannot record into " + s.file.path() + ": " + why;
    return false;
  }
  if (!s.write(snapshot, time, history, next, id) || !sql_exec(s.file.db(), "COMMIT", why)) {
    error = "cannot record into " + s.file.path() + ": " + sql_error(s.file.db());
    std::string ignored;
    if (!sql().get_autocommit(s.file.db())) sql_exec(s.file.db(), "ROLLBACK", ignored);
    // What the transaction added is gone from the file, so are the ids it handed out.
    s.forget_ids();
    return false;
  }
  s.open.swap(next);
  s.last_snapshot = id;
  return true;
}

std::string Recorder::record(const Snapshot& snapshot, double time, const History* history) {
  if (!is_open()) return "";
  State& s = *state_;
  std::string error;
  if (append(snapshot, time, history, error)) {
    if (s.failing.empty()) return "";
    s.failing.clear();
    return "vramtally: recording into " + s.file.path() + " again";
  }
  if (error == s.failing) return "";
  s.failing = error;
  return "error: " + error;
}
