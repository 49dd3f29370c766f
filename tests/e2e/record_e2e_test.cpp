// --record and --replay from outside: a recorder killed mid-write while replays read, a second
// recorder and files that are not recordings refused with exit status 2, a full disk said once
// and recording resumed, and the questions asked of a stored recording with a known answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cli_run.h"
#include "tmux_pane.h"

namespace {

int64_t snapshots_in(const std::string& path) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM snapshot", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

std::string integrity(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return result;
}

bool make_db(const std::string& path, const std::string& statements) {
  sqlite3* db = nullptr;
  const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// `rows` tool lines whose memory moves with `round`, so that every snapshot writes every row.
std::string moving_lines(int rows, int round) {
  std::string text;
  for (int i = 0; i < rows; ++i)
    text += std::to_string(200000 + i) + ", " + std::to_string(100 + (i * 7 + round) % 900) + "\n";
  return text;
}

// The tool's lines replaced whole, so that it never prints a file half written.
void replace_lines(const std::string& path, const std::string& text) {
  write_file(path + ".new", text);
  std::rename((path + ".new").c_str(), path.c_str());
}

// Local-time lines, one before each snapshot's table.
size_t snapshots_printed(const std::string& out) {
  size_t n = 0;
  for (const std::string& line : split_lines(out))
    if (line.size() == 25 && line[4] == '-' && line[10] == 'T') ++n;
  return n;
}

bool wait_for_error(ChildProcess& p, const std::string& text, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (p.err().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until || !p.running()) return false;
    p.drain(0.1);
  }
  return true;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each round starts a recorder on the same file, reads it with a replay while it writes, and
// kills it with SIGKILL a little after a snapshot began; every snapshot it printed (each is
// committed before it is printed) is in the file, which stays whole and replays.
TEST(RecordE2E, KilledMidWriteWhileReplaysReadLosesNothingCommitted) {
  TempDir dir;
  const std::string db = dir.file("night.db");
  const std::string lines = dir.file("lines");
  size_t printed_before = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    replace_lines(lines, moving_lines(1000, round));
    ChildProcess recorder;
    ASSERT_TRUE(recorder.start(
        vramtally_argv({"--headless", "--refresh", "0.5", "--top", "3", "--record", db}),
        no_display_options(lines)));
    for (int seen = 0; seen < 3;) {
      replace_lines(lines, moving_lines(1000, round * 10 + seen));
      recorder.drain(0.05);
      ASSERT_TRUE(recorder.running()) << recorder.err();
      seen = int(snapshots_printed(recorder.out()));
    }
    const RunResult replay =
        run_vramtally({"--once", "--replay", db, "--top", "3"}, no_display_options());
    EXPECT_EQ(replay.exit_code, 0) << replay.err;
    EXPECT_EQ(split_lines(replay.out).size(), 5u) << replay.out;  // time, header, 3 rows
    // Into the next snapshot: the tool answers in a few ms, and the 1,000 changed rows follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + 3 * round));
    recorder.kill_now();
    ASSERT_TRUE(recorder.wait(5));
    recorder.drain();
    const size_t printed = snapshots_printed(recorder.out());
    EXPECT_EQ(integrity(db), "ok");
    const int64_t kept = snapshots_in(db);
    EXPECT_GE(kept, int64_t(printed_before + printed));
    EXPECT_LE(kept, int64_t(printed_before + printed + 1));
    printed_before = size_t(kept);
    const RunResult after =
        run_vramtally({"--once", "--replay", db, "--json"}, no_display_options());
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_TRUE(jq(".processes | length == 10", after.out).out == "true") << after.out;
  }
}

TEST(RecordE2E, RefusedFilesExitTwoAndStayAsTheyWere) {
  TempDir dir;
  ToolLines lines("4242, 100\n");
  const struct {
    const char* name;
    std::string contents;  // a file with these bytes; empty: another program's database
    std::string said;
  } cases[] = {
      {"a CSV log", "timestamp,app,event,process_count,procs_running\n",
       "is not a SQLite database"},
      {"another program's database", "", "another program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("file.db");
    std::remove(path.c_str());
    if (c.contents.empty())
      ASSERT_TRUE(make_db(path, "CREATE TABLE t(x); INSERT INTO t VALUES(1);"));
    else
      write_file(path, c.contents);
    const std::string before = read_file(path);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--once", "--record", path},
          std::vector<std::string>{"--once", "--replay", path},
          std::vector<std::string>{"--replay", path, "--between", "-1h", "now"},
          std::vector<std::string>{"--headless", "--record", path}}) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      const RunResult r = run_vramtally(args, no_display_options(lines.file()));
      EXPECT_TRUE(r.finished);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(read_file(path), before);
    }
  }

  // Two recorders on one file: the second says why and leaves the first recording.
  const std::string db = dir.file("r.db");
  ChildProcess first;
  ASSERT_TRUE(first.start(vramtally_argv({"--headless", "--refresh", "0.5", "--record", db}),
                          no_display_options(lines.file())));
  ASSERT_TRUE(first.wait_for_output("4242", 10)) << first.err();
  const RunResult second =
      run_vramtally({"--once", "--record", db}, no_display_options(lines.file()));
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.err,
            "error: another vramtally is recording into " + db + "; one recorder at a time\n");
  const int64_t before = snapshots_in(db);
  ASSERT_TRUE(first.wait_for_output("4242", 10));
  for (int i = 0; i < 50 && snapshots_in(db) == before; ++i) first.drain(0.1);
  EXPECT_GT(snapshots_in(db), before);
  first.signal(SIGTERM);
  ASSERT_TRUE(first.wait(10));
  EXPECT_EQ(first.exit_code(), 0);
}

// A file system of its own, filled up while a recorder writes into it, then given room again.
TEST(RecordE2E, AFullDiskIsSaidOnceAndRecordingResumes) {
  TempDir dir;
  const std::string mnt = dir.file("small");
  std::filesystem::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "): the full-disk test needs root with the right to mount";
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string db = mnt + "/r.db";
  const std::string lines = dir.file("lines");
  replace_lines(lines, moving_lines(300, 0));
  ChildProcess recorder;
  ASSERT_TRUE(recorder.start(
      vramtally_argv({"--headless", "--refresh", "0.5", "--top", "1", "--record", db}),
      no_display_options(lines)));
  ASSERT_TRUE(recorder.wait_for_output("200", 10)) << recorder.err();
  // Everything left taken by one file, in blocks until the file system refuses more.
  const std::string filler = mnt + "/filler";
  {
    FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  int round = 1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (recorder.err().find("error: cannot record into") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    replace_lines(lines, moving_lines(300, round++));
    recorder.drain(0.1);
  }
  ASSERT_NE(recorder.err().find("error: cannot record into " + db), std::string::npos)
      << recorder.err();
  EXPECT_NE(recorder.err().find("full"), std::string::npos) << recorder.err();
  // More snapshots fail the same way and are not said again.
  const size_t printed = snapshots_printed(recorder.out());
  while (snapshots_printed(recorder.out()) < printed + 3) {
    replace_lines(lines, moving_lines(300, round++));
    recorder.drain(0.1);
    ASSERT_TRUE(recorder.running()) << recorder.err();
  }
  EXPECT_EQ(occurrences(recorder.err(), "error: "), 1u) << recorder.err();
  std::remove(filler.c_str());
  EXPECT_TRUE(wait_for_error(recorder, "vramtally: recording into " + db + " again", 10))
      << recorder.err();
  const int64_t resumed = snapshots_in(db);
  for (int i = 0; i < 50 && snapshots_in(db) == resumed; ++i) recorder.drain(0.1);
  EXPECT_GT(snapshots_in(db), resumed);
  recorder.signal(SIGTERM);
  ASSERT_TRUE(recorder.wait(10));
  EXPECT_EQ(recorder.exit_code(), 0);
  EXPECT_EQ(integrity(db), "ok");
  const RunResult replay = run_vramtally({"--once", "--replay", db}, no_display_options());
  EXPECT_EQ(replay.exit_code, 0) << replay.err;
}

// The stored night of tests/fixtures/record/night.sql, asked as a user would, in UTC.
TEST(RecordE2E, QuestionsOfAStoredNightHaveTheKnownAnswers) {
  TempDir dir;
  const std::string db = dir.file("night.db");
  ASSERT_TRUE(make_db(db, read_file(VRAMTALLY_SOURCE_DIR "/tests/fixtures/record/night.sql")));
  ChildProcess::Options utc = no_display_options();
  utc.env["TZ"] = "UTC";
  const std::vector<std::string> span = {"--between", "2027-01-05T03:00:00Z",
                                         "2027-01-05T03:30:00Z"};
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {span,
       "peaks between 2027-01-05 03:00:00 and 2027-01-05 03:30:00\n"
       "    PID         PEAK  AT                   COMMAND\n"
       "   4100    31.00 GiB  2027-01-05 03:15:00  python3\n"
       "   2345     8.00 GiB  2027-01-05 03:00:00  llama-server\n"
       "   5150     7.00 GiB  2027-01-05 03:15:00  leaky\n"
       "   6000     1.00 GiB  2027-01-05 03:30:00  jupyter\n"},
      {{"--group-by", "user"},
       "peaks between 2027-01-05 03:00:00 and 2027-01-05 03:30:00\n"
       "  PROCS         PEAK  AT                   USER\n"
       "      2    38.00 GiB  2027-01-05 03:15:00  alice\n"
       "      1     8.00 GiB  2027-01-05 03:00:00  bob\n"
       "      1     1.00 GiB  2027-01-05 03:30:00  carol\n"},
      {{"--filter", "alice", "--top", "1"},
       "peaks between 2027-01-05 03:00:00 and 2027-01-05 03:30:00\n"
       "    PID         PEAK  AT                   COMMAND\n"
       "   4100    31.00 GiB  2027-01-05 03:15:00  python3\n"},
      {{"--once", "--at", "2027-01-05T04:12:00+01:00", "--wide"},
       "2027-01-05T03:10:00+00:00\n"
       "    PID USER         GPU TYPE          GPU MEM  COMMAND\n"
       "   4100 alice          0 C           20.00 GiB  python3\n"
       "   2345 bob            1 C            8.00 GiB  llama-server\n"
       "   5150 alice          0 C            6.00 GiB  leaky\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--replay", db};
    if (c.args[0] != "--between" && c.args[0] != "--once")
      args.insert(args.end(), span.begin(), span.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0]);
    const RunResult r = run_vramtally(args, utc);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  std::vector<std::string> json = {"--replay", db, "--json", "--top", "2"};
  json.insert(json.end(), span.begin(), span.end());
  const RunResult j = run_vramtally(json, utc);
  EXPECT_EQ(jq("[.peaks[] | [.pid, .user, .peak_bytes, .at]]", j.out).out,
            "[[4100,\"alice\",33285996544,\"2027-01-05T03:15:00Z\"],"
            "[2345,\"bob\",8589934592,\"2027-01-05T03:00:00Z\"]]");
  const RunResult at =
      run_vramtally({"--once", "--replay", db, "--json", "--at", "2027-01-05T03:35:00Z"}, utc);
  EXPECT_EQ(jq("[.time, .devices[0].memory_used_bytes, .devices[0].utilization_percent, "
               "(.processes[] | [.pid, .peak_bytes])]",
               at.out)
                .out,
            "[\"2027-01-05T03:35:00Z\",42949672960,59,[4100,42949672960],[2345,8589934592]]");
  const RunResult before =
      run_vramtally({"--once", "--replay", db, "--at", "2027-01-05T02:00Z"}, utc);
  EXPECT_EQ(before.exit_code, 1);
  EXPECT_NE(before.err.find("no snapshot at or before"), std::string::npos) << before.err;
}

// The stored night in the terminal, moved through with the replay's keys.
TEST(RecordE2E, ReplayKeysMoveThroughTheNightInTheTerminal) {
  TempDir dir;
  const std::string db = dir.file("night.db");
  ASSERT_TRUE(make_db(db, read_file(VRAMTALLY_SOURCE_DIR "/tests/fixtures/record/night.sql")));
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"TZ", "UTC"}};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  TmuxPane pane(100, 24, env);
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.type_line(std::string(VRAMTALLY_BINARY) + " --tui --replay " + db +
                             " --at 2027-01-05T03:12:00Z; echo EXIT=$?"));
  const std::string span = " of 2027-01-05 02:55:00 .. 2027-01-05 03:35:00 (40m 0s)";
  ASSERT_TRUE(pane.wait_for("replay 2027-01-05 03:10:00 (4 of 9)" + span)) << pane.capture();
  const struct {
    std::vector<std::string> keys;
    std::string status;  // the status line's start
    std::string row;     // a text the table shows then
  } steps[] = {
      {{"Right"}, "replay 2027-01-05 03:15:00 (5 of 9)", "31.00 GiB  python3"},
      {{"Left", "Left"}, "replay 2027-01-05 03:05:00 (3 of 9)", "4.00 GiB   4.00 GiB  leaky"},
      {{"PPage"}, "replay 2027-01-05 03:00:00 (2 of 9)", "2.00 GiB  leaky"},
      {{"NPage"}, "replay 2027-01-05 03:05:00 (3 of 9)", "4.00 GiB  leaky"},
      {{"Home"}, "replay 2027-01-05 02:55:00 (1 of 9)", "12.00 GiB  12.00 GiB  jupyter"},
      {{"End"}, "replay 2027-01-05 03:35:00 (9 of 9)", "40.00 GiB  40.00 GiB  python3"},
      // The peak as it was then: 31 GiB at 03:15, though 40 GiB came later.
      {{"t", "2027-01-05T03:21Z", "Enter"},
       "replay 2027-01-05 03:20:00 (6 of 9)",
       "25.00 GiB  31.00 GiB  python3"},
      {{"t", "yesterday", "Enter"}, "error: cannot read 'yesterday' as a time", "python3"},
      {{"DC"}, "a replay shows what was: no process is ended from it", "python3"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.keys[0]);
    ASSERT_TRUE(pane.keys(step.keys));
    EXPECT_TRUE(pane.wait_for("\n" + step.status)) << pane.capture();
    EXPECT_NE(pane.capture().find(step.row), std::string::npos) << pane.capture();
  }
  ASSERT_TRUE(pane.keys({"q"}));
  EXPECT_TRUE(pane.wait_for("EXIT=0")) << pane.capture();
}

}  // namespace
