// What the graphs are made of, without drawing: samples spaced by the steady clock whatever the
// system's clock does, and time axes whose ticks stay few and round over any span.
#include <gtest/gtest.h>

#include "window/graphs.h"

namespace {

Snapshot one_process(uint64_t mib) {
  VramUser u{};
  u.pid = 7;
  u.gpu = 0;
  u.start_time = 100;
  set_memory(u, mib << 20);
  Snapshot s;
  s.rows = {u};
  return s;
}

// The system's clock set 54 years on, a day on, an hour back between samples taken 2 s apart:
// the samples stay evenly spaced, the peak where it was taken, and the clock time told is the
// system's.
TEST(Graphs, ClockJumpsMoveNoSample) {
  struct Case {
    const char* what;
    double wall[4];
  } cases[] = {
      {"steady", {1000, 1002, 1004, 1006}},
      {"54 years on", {1000, 1002, 1002 + 54 * 365.25 * 86400, 1004 + 54 * 365.25 * 86400}},
      {"a day on", {1000, 1002 + 86400, 1004 + 86400, 1006 + 86400}},
      {"an hour back", {5000, 5002, 5004 - 3600, 5006 - 3600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    History history;
    const uint64_t mib[] = {100, 300, 200, 250};
    for (int i = 0; i < 4; ++i) history.record(one_process(mib[i]), c.wall[i], 50.0 + 2 * i);
    const ProcessKey key{7, 100, 0};
    const std::vector<GraphPoint> points =
        graph_points(history, history.process_memory(key), 400.0 * 1024 * 1024);
    ASSERT_EQ(points.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(points[size_t(i)].x, i / 3.0, 1e-9);
      EXPECT_NEAR(points[size_t(i)].y, mib[i] / 400.0, 1e-3);
    }
    const ProcessTrack* track = history.process(key);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->peak_steady, 52.0);
    EXPECT_EQ(track->peak_time, c.wall[1]);
  }
}

// However long the span (an unwatched window over a weekend, a replay of years), the axis has at
// most the ticks asked for, at round steps, each labelled in the axis's one unit.
TEST(Graphs, TimeTicksStayFewAndRound) {
  struct Case {
    double span;
    double step;
    int count;
    std::string first, last;
  } cases[] = {
      {0, 0, 0, "", ""},
      {30, 60, 0, "", ""},
      {90, 60, 1, "-1 min", "-1 min"},
      {15 * 60, 300, 2, "-5 min", "-10 min"},
      {16 * 60, 300, 3, "-5 min", "-15 min"},
      {3600, 600, 5, "-10 min", "-50 min"},
      {86400, 6 * 3600, 3, "-6 h", "-18 h"},
      {7 * 86400, 2 * 86400, 3, "-2 d", "-6 d"},
      {75 * 86400, 15 * 86400, 4, "-15 d", "-60 d"},
      {54 * 365.25 * 86400, 0, 5, "", ""},  // the step: whole months of days
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    const TimeTicks t = time_ticks(c.span, 6);
    EXPECT_LE(t.count, 6);
    EXPECT_LT(t.count * t.step, c.span + 1e-6);
    if (c.step > 0) {
      EXPECT_EQ(t.step, c.step);
    }
    EXPECT_EQ(t.count, c.count);
    if (c.count > 0 && !c.first.empty()) {
      EXPECT_EQ(tick_label(t, 1), c.first);
      EXPECT_EQ(tick_label(t, t.count), c.last);
    }
    if (t.step > 0) {
      EXPECT_EQ(std::fmod(t.step, 60.0), 0.0);
    }
  }
}

}  // namespace

namespace {

// A memory axis has a few round figures from the bottom to the scale, in one format.
TEST(Graphs, MemoryTicksAreFewAndRound) {
  constexpr uint64_t kMiB = 1024ull * 1024ull, kGiB = 1024 * kMiB;
  struct Case {
    uint64_t scale;
    std::vector<std::string> labels;
  } cases[] = {
      {0, {}},
      {3 * kMiB, {"1 MiB", "2 MiB", "3 MiB"}},
      {700 * kMiB, {"256 MiB", "512 MiB"}},
      {16 * kGiB, {"4 GiB", "8 GiB", "12 GiB", "16 GiB"}},
      {24 * kGiB, {"5 GiB", "10 GiB", "15 GiB", "20 GiB"}},
      {80 * kGiB, {"20 GiB", "40 GiB", "60 GiB", "80 GiB"}},
      {10 * kGiB + 512 * kMiB, {"4 GiB", "8 GiB"}},
      {uint64_t(9) << 40, {"3072 GiB", "6144 GiB", "9216 GiB"}},  // past the table of steps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    std::vector<std::string> labels;
    for (uint64_t tick : memory_ticks(c.scale, 4)) {
      EXPECT_LE(tick, c.scale);
      labels.push_back(tick_memory(tick));
    }
    EXPECT_EQ(labels, c.labels);
  }
}

}  // namespace
