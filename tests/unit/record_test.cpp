// Recordings: the times and durations the command line reads, snapshots written and read back
// as they were, rows that stay the same costing nothing, the schema's versions and the files
// that are refused untouched, one recorder at a time, old snapshots dropped, and the peaks
// between two moments on a recording whose answer is known.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <ctime>

#include "record/record_store.h"
#include "record/recorder.h"
#include "record/recording.h"
#include "record/replay_print.h"
#include "record/time_text.h"
#include "temp_dir.h"

namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;
constexpr double kT0 = 1799110800;  // 2027-01-05T01:00:00Z

VramUser row(int pid, std::optional<uint64_t> mib, const std::string& user = "alice", int gpu = 0) {
  VramUser u;
  u.pid = pid;
  u.gpu = gpu;
  u.start_time = 1000 + uint64_t(pid);
  ProcessTexts& t = u.texts.edit();
  t.comm = "p" + std::to_string(pid);
  t.user = user;
  t.command = "/usr/bin/p" + std::to_string(pid) + " --serve";
  set_memory(u, mib ? std::optional<uint64_t>(*mib * kMiB) : std::nullopt);
  return u;
}

Snapshot snapshot(std::vector<VramUser> rows, uint64_t used_mib = 1024) {
  Snapshot s;
  GpuDevice d;
  d.index = 0;
  d.name = "NVIDIA A100";
  d.driver = "nvidia";
  d.uuid = "GPU-1234";
  d.memory_total_bytes = 81920 * kMiB;
  d.memory_used_bytes = used_mib * kMiB;
  d.utilization_percent = 42;
  s.devices = {d};
  std::sort(rows.begin(), rows.end(), cmp_mem);
  s.rows = std::move(rows);
  s.answered = true;
  s.status = "vramtally: " + std::to_string(s.rows.size()) + " GPU processes";
  return s;
}

int64_t count(const std::string& path, const char* query) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, query, -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

bool run_sql(const std::string& path, const std::string& text) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Records the snapshots one second apart from kT0, with the history a driver keeps.
void record_all(const std::string& path, const std::vector<Snapshot>& snapshots) {
  Recorder recorder;
  History history;
  std::string error;
  ASSERT_TRUE(recorder.open(path, Recorder::kDefaultKeepSeconds, error)) << error;
  for (size_t i = 0; i < snapshots.size(); ++i) {
    history.record(snapshots[i], kT0 + double(i));
    ASSERT_TRUE(recorder.append(snapshots[i], kT0 + double(i), &history, error)) << error;
  }
}

Snapshot load_at(Recording& recording, double time) {
  RecordedMoment moment;
  Snapshot out;
  std::string error;
  EXPECT_TRUE(recording.moment_at(time, moment, error)) << error;
  EXPECT_TRUE(recording.load(moment, out, error)) << error;
  return out;
}

std::string pids_and_mib(const Snapshot& s) {
  std::string text;
  for (const VramUser& r : s.rows)
    text += std::to_string(r.pid) + "=" +
            (r.mem_bytes ? std::to_string(*r.mem_bytes / kMiB) : "?") + " ";
  return text;
}

TEST(RecordTime, ReadsIsoClockAndRelativeTimes) {
  const double now = kT0 + 2 * 3600 + 12 * 60;  // 03:12 UTC
  const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"2027-01-05T03:12:00Z", kT0 + 2 * 3600 + 12 * 60},
      {"2027-01-05T03:12Z", kT0 + 2 * 3600 + 12 * 60},
      {"2027-01-05 03:12:30.5Z", kT0 + 2 * 3600 + 12 * 60 + 30.5},
      {"2027-01-05T05:12:00+02:00", kT0 + 2 * 3600 + 12 * 60},
      {"2027-01-04T22:42:00-0430", kT0 + 2 * 3600 + 12 * 60},
      {"2028-02-29T00:00:00Z", 1835395200},
      {"now", now},
      {"-2h", now - 7200},
      {"-1h30m", now - 5400},
      {"-90s", now - 90},
      {"-1d", now - 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double seconds = 0;
    std::string error;
    ASSERT_TRUE(parse_time(c.text, now, seconds, error)) << error;
    EXPECT_DOUBLE_EQ(seconds, c.expected);
  }
}

TEST(RecordTime, ClockTimesAndDatesAreLocal) {
  const double now = kT0 + 5 * 3600;
  const std::time_t t = std::time_t(now);
  std::tm today{};
  localtime_r(&t, &today);
  double seconds = 0;
  std::string error;
  ASSERT_TRUE(parse_time("03:12:30", now, seconds, error)) << error;
  std::time_t back = std::time_t(seconds);
  std::tm got{};
  localtime_r(&back, &got);
  EXPECT_EQ(got.tm_yday, today.tm_yday);
  EXPECT_EQ(got.tm_hour * 3600 + got.tm_min * 60 + got.tm_sec, 3 * 3600 + 12 * 60 + 30);
  ASSERT_TRUE(parse_time("2027-01-05", now, seconds, error)) << error;
  back = std::time_t(seconds);
  localtime_r(&back, &got);
  EXPECT_EQ(got.tm_mday, 5);
  EXPECT_EQ(got.tm_hour + got.tm_min + got.tm_sec, 0);
}

TEST(RecordTime, RefusesWhatIsNotATime) {
  for (const char* text :
       {"", "-", "25:00", "03:60", "3:12", "03:12pm", "2027-02-30", "2027-13-01T00:00Z",
        "2027-01-05T03:12+2", "2027-01-05T03:12:00Zx", "yesterday", "-2x", "1969-12-31"}) {
    SCOPED_TRACE(text);
    double seconds = 0;
    std::string error;
    EXPECT_FALSE(parse_time(text, kT0, seconds, error));
    EXPECT_NE(error.find(text), std::string::npos) << error;
  }
}

TEST(RecordTime, ReadsDurations) {
  const struct {
    const char* text;
    double seconds;  // 0: refused
  } cases[] = {{"7d", 7 * 86400}, {"12h", 43200},     {"90m", 5400}, {"30s", 30}, {"1h30m", 5400},
               {"3600", 3600},    {"2w", 14 * 86400}, {"0", 0},      {"0h", 0},   {"1h30", 0},
               {"h", 0},          {"-5m", 0},         {"", 0},       {"1.5h", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double seconds = -1;
    std::string error;
    EXPECT_EQ(parse_duration(c.text, seconds, error), c.seconds > 0);
    if (c.seconds > 0) {
      EXPECT_DOUBLE_EQ(seconds, c.seconds);
    }
  }
}

TEST(Recording, GivesBackEachSnapshotAsItWas) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  VramUser odd = row(7, std::nullopt, "bob", 1);
  odd.kind = ProcessKind::drm;
  odd.system_mem_bytes = 300 * kMiB;
  odd.texts.edit().workload.pod = "trainer-x";
  odd.texts.edit().workload.pod_namespace = "ml";
  std::vector<Snapshot> snapshots = {snapshot({row(1, 100), row(2, 200), odd}, 1000),
                                     snapshot({row(1, 150), odd}, 2000), snapshot({}, 3000)};
  snapshots[2].status = kNoProcessesMessage;
  snapshots[2].devices[0].utilization_percent.reset();
  record_all(path, snapshots);

  Recording recording;
  std::string error;
  ASSERT_TRUE(recording.open(path, error)) << error;
  for (size_t i = 0; i < snapshots.size(); ++i) {
    SCOPED_TRACE(i);
    const Snapshot back = load_at(recording, kT0 + double(i) + 0.5);
    EXPECT_EQ(back.origin, SnapshotOrigin::replay);
    EXPECT_EQ(back.status, snapshots[i].status);
    EXPECT_EQ(pids_and_mib(back), pids_and_mib(snapshots[i]));
    ASSERT_EQ(back.devices.size(), 1u);
    EXPECT_EQ(back.devices[0].name, "NVIDIA A100");
    EXPECT_EQ(back.devices[0].uuid, "GPU-1234");
    EXPECT_EQ(back.devices[0].memory_used_bytes, snapshots[i].devices[0].memory_used_bytes);
    EXPECT_EQ(back.devices[0].utilization_percent, snapshots[i].devices[0].utilization_percent);
  }
  const Snapshot first = load_at(recording, kT0);
  const VramUser& back_odd = first.rows.back();  // unknown memory sorts last
  EXPECT_EQ(back_odd.pid, 7);
  EXPECT_EQ(back_odd.gpu, 1);
  EXPECT_EQ(back_odd.kind, ProcessKind::drm);
  EXPECT_EQ(back_odd.start_time, 1007u);
  EXPECT_EQ(back_odd.system_mem_bytes, 300 * kMiB);
  EXPECT_EQ(back_odd.texts->user, "bob");
  EXPECT_EQ(back_odd.texts->command, "/usr/bin/p7 --serve");
  EXPECT_EQ(back_odd.texts->workload.pod, "trainer-x");
  EXPECT_EQ(back_odd.texts->workload.pod_namespace, "ml");
  // The peak as it was at each moment: p1 held 150 MiB only from the second on.
  EXPECT_EQ(first.rows[1].recorded_peak, 100 * kMiB);
  EXPECT_EQ(load_at(recording, kT0 + 1).rows[0].recorded_peak, 150 * kMiB);

  RecordedMoment moment;
  EXPECT_FALSE(recording.moment_at(kT0 - 1, moment, error));
  EXPECT_NE(error.find("no snapshot at or before"), std::string::npos) << error;
}

TEST(Recording, SteadyRowsAddNothingAndAChangeAddsOneRow) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  std::vector<Snapshot> snapshots(200, snapshot({row(1, 100), row(2, 200), row(3, 300)}));
  snapshots[150] = snapshot({row(1, 100), row(2, 250), row(3, 300)});  // p2 grows, then shrinks
  record_all(path, snapshots);
  // p1, p3 once; p2 before, during and after its change.
  EXPECT_EQ(count(path, "SELECT count(*) FROM process"), 5);
  // The status, 3 names, 3 commands, the user, and the device's name, driver and uuid.
  EXPECT_EQ(count(path, "SELECT count(*) FROM text"), 11);
  Recording recording;
  std::string error;
  ASSERT_TRUE(recording.open(path, error)) << error;
  EXPECT_EQ(pids_and_mib(load_at(recording, kT0 + 150)), "3=300 2=250 1=100 ");
  EXPECT_EQ(pids_and_mib(load_at(recording, kT0 + 199)), "3=300 2=200 1=100 ");
}

// A row unchanged for longer than one stretch may cover is found at every moment, and a new
// recorder on the file goes on with the stretches the last one left.
TEST(Recording, LongStretchesAndAReopenedFileKeepEveryMoment) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  const size_t n = size_t(kSpanLimit) + 40;
  std::vector<Snapshot> first(n, snapshot({row(1, 100), row(2, 200)}));
  record_all(path, first);
  {
    Recorder again;
    std::string error;
    ASSERT_TRUE(again.open(path, Recorder::kDefaultKeepSeconds, error)) << error;
    ASSERT_TRUE(again.append(snapshot({row(1, 100)}), kT0 + double(n), nullptr, error)) << error;
  }
  EXPECT_EQ(count(path, "SELECT count(*) FROM process"), 4);
  Recording recording;
  std::string error;
  ASSERT_TRUE(recording.open(path, error)) << error;
  for (double t : {0.0, 1.0, double(kSpanLimit) - 1, double(kSpanLimit), double(n) - 1}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(pids_and_mib(load_at(recording, kT0 + t)), "2=200 1=100 ");
  }
  EXPECT_EQ(pids_and_mib(load_at(recording, kT0 + double(n))), "1=100 ");
}

TEST(Recording, DropsSnapshotsOlderThanItKeeps) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  Recorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.open(path, 3600, error)) << error;
  for (int i = 0; i <= 100; ++i) {
    // p1 throughout, p9 only in the first half hour.
    std::vector<VramUser> rows = {row(1, 100)};
    if (i < 30) rows.push_back(row(9, 900 + uint64_t(i)));
    ASSERT_TRUE(recorder.append(snapshot(rows), kT0 + i * 60.0, nullptr, error)) << error;
  }
  Recording recording;
  ASSERT_TRUE(recording.open(path, error)) << error;
  RecordedMoment first, last;
  ASSERT_TRUE(recording.bounds(first, last, error)) << error;
  EXPECT_GE(first.time, kT0 + 100 * 60.0 - 3600 - 60);
  EXPECT_LE(first.time, kT0 + 100 * 60.0 - 3600);
  EXPECT_DOUBLE_EQ(last.time, kT0 + 100 * 60.0);
  EXPECT_EQ(count(path, "SELECT count(*) FROM process WHERE pid = 9"), 0);
  EXPECT_EQ(pids_and_mib(load_at(recording, first.time)), "1=100 ");
}

struct FileCase {
  const char* name;
  std::string (*make)(const std::string& path);  // writes the file, returns what to find
};

TEST(RecordFile, RefusesWhatIsNotItsOwnAndLeavesItAsItWas) {
  const FileCase cases[] = {
      {"a text file",
       [](const std::string& p) {
         write_file(p, "timestamp,app,event\n");
         return std::string("is not a SQLite database");
       }},
      {"another program's database",
       [](const std::string& p) {
         run_sql(p, "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('keep me');");
         return std::string("another program");
       }},
      {"a newer recording",
       [](const std::string& p) {
         run_sql(p, std::string(record_schema_v1()) +
                        "PRAGMA application_id=" + std::to_string(kRecordApplicationId) +
                        ";PRAGMA user_version=" + std::to_string(kRecordSchemaVersion + 1) + ";");
         return std::string("newer vramtally");
       }},
      {"a truncated database",
       [](const std::string& p) {
         write_file(p, std::string("SQLite format 3") + '\0' + std::string(200, 'x'));
         return std::string("cannot be read");
       }},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("r.db");
    const std::string wanted = c.make(path);
    const std::string before = read_file(path);
    const std::vector<std::string> entries = dir.entries();
    Recorder recorder;
    Recording recording;
    std::string error;
    EXPECT_FALSE(recorder.open(path, 3600, error));
    EXPECT_NE(error.find(wanted), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(recording.open(path, error));
    EXPECT_NE(error.find(wanted), std::string::npos) << error;
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(dir.entries(), entries);
  }
}

TEST(RecordFile, UpgradesTheFirstSchemaInPlaceAndReplaysItUnchanged) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  ASSERT_TRUE(
      run_sql(path, std::string(record_schema_v1()) +
                        "PRAGMA application_id=" + std::to_string(kRecordApplicationId) +
                        ";PRAGMA user_version=1;"
                        "INSERT INTO text VALUES(1, 'vramtally: 1 GPU processes'), (2, 'old'),"
                        " (3, 'A100');"
                        "INSERT INTO process_texts(id, name) VALUES(1, 2);"
                        "INSERT INTO device_texts(id, name) VALUES(1, 3);"
                        "INSERT INTO snapshot VALUES(1, 1799110800, 1, 1, 1, 0);"
                        "INSERT INTO device VALUES(1, 0, 1, 85899345920, 1073741824);"
                        "INSERT INTO process VALUES(1, 1, NULL, 42, 5, 0, 0, 1073741824, "
                        "1073741824, NULL, 1);"));
  std::string error;
  {
    Recording old;
    ASSERT_TRUE(old.open(path, error)) << error;
    const Snapshot back = load_at(old, kT0);
    EXPECT_EQ(pids_and_mib(back), "42=1024 ");
    EXPECT_EQ(back.rows[0].texts->comm, "old");
    ASSERT_EQ(back.devices.size(), 1u);
    EXPECT_FALSE(back.devices[0].utilization_percent.has_value());
  }
  EXPECT_EQ(count(path, "PRAGMA user_version"), 1);  // a replay only reads

  Recorder recorder;
  ASSERT_TRUE(recorder.open(path, Recorder::kDefaultKeepSeconds, error)) << error;
  EXPECT_EQ(count(path, "PRAGMA user_version"), kRecordSchemaVersion);
  ASSERT_TRUE(recorder.append(snapshot({row(1, 100)}), kT0 + 1, nullptr, error)) << error;
  Recording recording;
  ASSERT_TRUE(recording.open(path, error)) << error;
  EXPECT_EQ(pids_and_mib(load_at(recording, kT0)), "42=1024 ");
  const Snapshot now = load_at(recording, kT0 + 1);
  EXPECT_EQ(pids_and_mib(now), "1=100 ");
  EXPECT_EQ(now.devices[0].utilization_percent, 42);
}

TEST(RecordFile, OneRecorderAtATimeWhileReadersRead) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  Recorder first, second;
  std::string error;
  ASSERT_TRUE(first.open(path, 3600, error)) << error;
  EXPECT_FALSE(second.open(path, 3600, error));
  EXPECT_NE(error.find("another vramtally is recording"), std::string::npos) << error;
  Recording reader;
  ASSERT_TRUE(first.append(snapshot({row(1, 100)}), kT0, nullptr, error)) << error;
  ASSERT_TRUE(reader.open(path, error)) << error;
  ASSERT_TRUE(first.append(snapshot({row(1, 200)}), kT0 + 1, nullptr, error)) << error;
  std::vector<RecordedMoment> moments;
  ASSERT_TRUE(reader.moments(moments, error)) << error;
  ASSERT_EQ(moments.size(), 2u);
  EXPECT_EQ(pids_and_mib(load_at(reader, kT0 + 1)), "1=200 ");
  ASSERT_TRUE(reader.moments_after(moments.back().id, moments, error)) << error;
  EXPECT_EQ(moments.size(), 2u);
}

// alice runs p1 and p2, bob p3, one snapshot a second from 03:00:00:
//   t      0    1    2    3    4    5
//   p1   100  300  300  100    -    -
//   p2   200  200  250    -  600    -
//   p3   500  500  400  400  400  900
// Between t=1 and t=4: p1's peak 300 at t1, p2's 600 at t4, p3's 500 at t1; alice's sum peaks
// at 600 (t4) beside 550 (t2), bob's at 500 (t1); p3's 900 at t5 is outside.
std::vector<Snapshot> known_night() {
  const std::optional<uint64_t> p1[] = {100, 300, 300, 100, std::nullopt, std::nullopt};
  const std::optional<uint64_t> p2[] = {200, 200, 250, std::nullopt, 600, std::nullopt};
  const uint64_t p3[] = {500, 500, 400, 400, 400, 900};
  std::vector<Snapshot> out;
  for (int t = 0; t < 6; ++t) {
    std::vector<VramUser> rows = {row(3, p3[t], "bob")};
    if (p1[t]) rows.push_back(row(1, p1[t]));
    if (p2[t]) rows.push_back(row(2, p2[t]));
    out.push_back(snapshot(rows));
  }
  return out;
}

TEST(Recording, PeaksBetweenTwoMomentsAndWhenTheyCame) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  record_all(path, known_night());
  Recording recording;
  std::string error;
  ASSERT_TRUE(recording.open(path, error)) << error;
  const struct {
    GroupKey group;
    std::string filter;
    std::string expected;  // key@seconds-after-kT0=MiB
  } cases[] = {
      {GroupKey::none, "", "p2@4=600 p3@1=500 p1@1=300 "},
      {GroupKey::user, "", "alice@4=600 bob@1=500 "},
      {GroupKey::none, "P1", "p1@1=300 "},
      {GroupKey::command, "alice", "p2@4=600 p1@1=300 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::vector<SpanPeak> peaks;
    ASSERT_TRUE(recording.peaks_between(kT0 + 1, kT0 + 4.5, c.group, c.filter, peaks, error))
        << error;
    std::string got;
    for (const SpanPeak& p : peaks)
      got += (c.group == GroupKey::user ? p.row.texts->user : p.row.texts->comm) + "@" +
             std::to_string(int(p.at - kT0)) + "=" + std::to_string(p.peak_bytes / kMiB) + " ";
    EXPECT_EQ(got, c.expected);
  }
  std::vector<SpanPeak> peaks;
  EXPECT_FALSE(recording.peaks_between(kT0 + 10, kT0 + 20, GroupKey::none, "", peaks, error));
  EXPECT_NE(error.find("no snapshot in that span"), std::string::npos) << error;
}

TEST(Recording, PeaksPrintAsTextAndJson) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  record_all(path, known_night());
  Recording recording;
  std::string error;
  ASSERT_TRUE(recording.open(path, error)) << error;
  std::vector<SpanPeak> peaks;
  ASSERT_TRUE(recording.peaks_between(kT0 + 1, kT0 + 4, GroupKey::user, "", peaks, error));
  const std::string text = peaks_text(peaks, kT0 + 1, kT0 + 4, GroupKey::user, 1);
  EXPECT_NE(text.find("  PROCS         PEAK  AT                   USER\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("      2      600 MiB  " + local_time_text(kT0 + 4) + "  alice\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("bob"), std::string::npos) << text;  // --top 1
  EXPECT_EQ(peaks_json(peaks, kT0 + 1, kT0 + 4, GroupKey::user, "", 5),
            "{\"from\":\"2027-01-05T01:00:01Z\",\"to\":\"2027-01-05T01:00:04Z\",\"group_by\":"
            "\"user\",\"peaks\":[{\"key\":\"alice\",\"processes\":2,\"peak_bytes\":629145600,"
            "\"at\":\"2027-01-05T01:00:04Z\"},{\"key\":\"bob\",\"processes\":1,\"peak_bytes\":"
            "524288000,\"at\":\"2027-01-05T01:00:01Z\"}]}");
}

}  // namespace
