// The background thread's timetable, its wait, the sampled values and the shared log.
#include <gtest/gtest.h>

#include <filesystem>

#include <quorvel/runtime.h>

#include "temp_dir.h"

namespace {

struct Event {
  std::string what;
  double at;
};

// Runs the timetable on a simulated clock that moves by exactly each wait (the thread's own
// first sample is taken before the loop, so `next` starts at one interval when logging).
std::vector<Event> simulate(QvSchedule s, double horizon) {
  std::vector<Event> events;
  if (s.logging) s.next = s.interval;
  for (double now = 0; now <= horizon;) {
    QvTurn turn = qv_schedule_turn(s, now);
    if (turn.screenshot) {
      events.push_back({"screenshot", now});
      break;
    }
    if (turn.sample) events.push_back({"sample", now});
    EXPECT_GT(turn.wait, 0) << "the clock did not move at " << now;
    if (turn.wait <= 0) break;
    now += turn.wait;
  }
  return events;
}

std::string describe(const std::vector<Event>& events) {
  std::string s;
  for (const Event& e : events) {
    char at[32];
    std::snprintf(at, sizeof at, "%.2f", e.at);
    s += e.what + "@" + at + " ";
  }
  return s;
}

TEST(Schedule, SamplesAtEveryIntervalUntilTheScreenshotAtTwoSeconds) {
  struct {
    bool shot, logging;
    double interval;
    std::string expected;
  } cases[] = {
      {true, false, 5, "screenshot@2.00 "},
      // the sample due at 2.0 loses to the screenshot
      {true, true, 0.5, "sample@0.50 sample@1.00 sample@1.50 screenshot@2.00 "},
      {true, true, 0.75, "sample@0.75 sample@1.50 screenshot@2.00 "},
      {true, true, 5, "screenshot@2.00 "},
      {false, true, 5, "sample@5.00 sample@10.00 sample@15.00 "},
  };
  for (const auto& c : cases) {
    QvSchedule s;
    s.shot = c.shot;
    s.logging = c.logging;
    s.interval = c.interval;
    EXPECT_EQ(describe(simulate(s, 16)), c.expected)
        << "shot " << c.shot << ", logging " << c.logging << ", interval " << c.interval;
  }
}

TEST(Schedule, AfterFallingBehindOneSampleAndTheRhythmGoesOnFromThen) {
  struct {
    double late_turn, next_after, wait_after;
  } cases[] = {
      {1.2, 2.0, 0.8},    // less than an interval late: the grid is kept
      {10.4, 11.4, 1.0},  // nine intervals missed (a suspended machine): no burst
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late_turn);
    QvSchedule s;
    s.logging = true;
    s.interval = 1;
    s.next = 1;
    QvTurn turn = qv_schedule_turn(s, c.late_turn);
    EXPECT_TRUE(turn.sample);
    EXPECT_NEAR(s.next, c.next_after, 1e-9);
    EXPECT_NEAR(turn.wait, c.wait_after, 1e-9);
    EXPECT_FALSE(qv_schedule_turn(s, c.late_turn + 0.01).sample);
  }
}

TEST(Schedule, WaitIsRoundedUpToWholeMillisecondsAndCapped) {
  struct {
    double seconds;
    int ms;
  } cases[] = {
      {0.0001, 1},
      {0.5, 501},
      {1.9996, 2000},
      {2147483.0, 2147483001},
      {2147483.5, 2147483647},
      {1e300, 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(qv_wait_timeout_ms(c.seconds), c.ms) << c.seconds;
}

TEST(LogValues, CountsProcessesAndRunningOnesFromProc) {
  std::vector<std::string> values = qv_log_values();
  ASSERT_EQ(values.size(), 2u);
  // This test process exists and is running while it asks.
  EXPECT_GE(std::stol(values[0]), 1) << values[0];
  EXPECT_GE(std::stol(values[1]), 1) << values[1];
  EXPECT_LE(std::stol(values[1]), std::stol(values[0]));

  // Another proc tree (a container's view of the host, as --procfs names it) is counted instead.
  TempDir proc;
  for (const char* pid : {"1", "42", "4242"}) std::filesystem::create_directories(proc.file(pid));
  std::filesystem::create_directories(proc.file("self"));
  ASSERT_TRUE(write_file(proc.file("stat"), "cpu  1 2 3\nprocs_running 2\nprocs_blocked 0\n"));
  EXPECT_EQ(qv_log_values(proc.path()), (std::vector<std::string>{"3", "2"}));
}

TEST(SharedLog, SamplesUntilClosedAndShutsDownOnce) {
  TempDir dir;
  std::string error, path = dir.file("log.csv");
  ASSERT_TRUE(g_logger.open(path, "vramtally", {"process_count", "procs_running"}, error)) << error;
  qv_take_sample();
  qv_close_logger();
  qv_close_logger();
  qv_take_sample();
  std::vector<std::string> lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "timestamp,app,event,process_count,procs_running");
  EXPECT_NE(lines[1].find(",vramtally,sample,"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].substr(20), ",vramtally,shutdown,,");
}

}  // namespace
