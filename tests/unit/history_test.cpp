// The history of snapshots: peaks that outlast the figure, a reused pid that starts afresh, the
// bounds on samples and processes, and series that line up with the samples. Runs with DISPLAY
// unset, as the other views without a window.
#include <gtest/gtest.h>

#include <cstdio>

#include "history.h"

namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;

VramUser row(int pid, std::optional<uint64_t> mib, uint64_t start = 100, int gpu = 0) {
  VramUser u{};
  u.pid = pid;
  u.texts.edit().comm = "p" + std::to_string(pid);
  set_memory(u, mib ? std::optional<uint64_t>(*mib * kMiB) : std::nullopt);
  u.gpu = gpu;
  u.start_time = start;
  return u;
}

Snapshot snapshot(std::vector<VramUser> rows, std::optional<uint64_t> used_mib = std::nullopt) {
  Snapshot s;
  GpuDevice d;
  d.index = 0;
  d.memory_total_bytes = 16384 * kMiB;
  if (used_mib) d.memory_used_bytes = *used_mib * kMiB;
  s.devices = {d};
  s.rows = std::move(rows);
  return s;
}

std::optional<uint64_t> mib(const std::optional<uint64_t>& bytes) {
  return bytes ? std::optional<uint64_t>(*bytes / kMiB) : std::nullopt;
}

std::vector<std::optional<uint64_t>> in_mib(const MemorySeries& series) {
  std::vector<std::optional<uint64_t>> out;
  for (const auto& v : series) out.push_back(mib(v));
  return out;
}

TEST(History, PackedMemoryIsExactBelowFourGibAndCloseAbove) {
  const struct {
    uint64_t mib;
    double tolerance;  // relative
  } cases[] = {{0, 0},
               {1, 0},
               {4095, 0},
               {4096, 0},
               {7987, 1.0 / 2048},
               {81920, 1.0 / 2048},
               {123456789, 1.0 / 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mib);
    const std::optional<uint64_t> back = unpack_memory(pack_memory(c.mib * kMiB));
    ASSERT_TRUE(back.has_value());
    EXPECT_LE(std::abs(double(*back / kMiB) - double(c.mib)), c.tolerance * double(c.mib));
  }
  EXPECT_EQ(pack_memory(std::nullopt), kNoMemory);
  EXPECT_FALSE(unpack_memory(kNoMemory).has_value());
  EXPECT_NE(pack_memory(uint64_t(1) << 60), kNoMemory) << "too large is the largest, not unknown";
}

TEST(History, PeakOutlastsTheFigureAndRemembersWhen) {
  History history(10);
  const uint64_t figures[] = {1000, 3000, 8000, 2000, 2500};
  for (size_t i = 0; i < std::size(figures); ++i)
    history.record(snapshot({row(7, figures[i])}), 1000.0 + double(i));
  const ProcessTrack* track = history.process({7, 100, 0});
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(mib(track->peak_bytes), 8000u);
  EXPECT_EQ(track->peak_time, 1002.0);
  EXPECT_EQ(track->first_seen, 1000.0);
  EXPECT_EQ(mib(track->last_bytes), 2500u);
  EXPECT_EQ(in_mib(history.process_memory({7, 100, 0})),
            (std::vector<std::optional<uint64_t>>{1000, 3000, 8000, 2000, 2500}));
}

TEST(History, AReusedPidStartsANewHistoryAndPeak) {
  History history(4);
  history.record(snapshot({row(7, 9000, 100)}), 1);
  history.record(snapshot({row(7, 500, 555)}), 2);  // the old process ended, a new one has its pid
  const ProcessTrack* old_one = history.process({7, 100, 0});
  const ProcessTrack* new_one = history.process({7, 555, 0});
  ASSERT_NE(old_one, nullptr);
  ASSERT_NE(new_one, nullptr);
  EXPECT_EQ(mib(new_one->peak_bytes), 500u) << "not the old process's 9000";
  EXPECT_EQ(new_one->first_seen, 2.0);
  EXPECT_EQ(in_mib(history.process_memory({7, 555, 0})),
            (std::vector<std::optional<uint64_t>>{std::nullopt, 500}));
  // Gone for the four samples kept: forgotten.
  for (int i = 3; i <= 4; ++i) history.record(snapshot({row(7, 500, 555)}), i);
  EXPECT_NE(history.process({7, 100, 0}), nullptr) << "its last sample is still kept";
  history.record(snapshot({row(7, 500, 555)}), 5);
  EXPECT_EQ(history.process({7, 100, 0}), nullptr);
  EXPECT_EQ(history.process_count(), 1u);
}

TEST(History, SeriesLineUpWithTheSamplesAndKeepOnlyTheNewest) {
  History history(5);
  // Process 2 is missing from the third sample and its memory unknown in the fifth; the GPU's
  // used memory is unknown in the second.
  history.record(snapshot({row(1, 10), row(2, 20)}, 100), 1);
  history.record(snapshot({row(1, 11), row(2, 21)}), 2);
  history.record(snapshot({row(1, 12)}, 120), 3);
  history.record(snapshot({row(1, 13), row(2, 23)}, 130), 4);
  history.record(snapshot({row(1, 14), row(2, std::nullopt)}, 140), 5);
  history.record(snapshot({row(1, 15), row(2, 25)}, 150), 6);
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history.recorded(), 6u);
  EXPECT_EQ(history.time_of(0), 2.0);
  EXPECT_EQ(history.time_of(4), 6.0);
  using Values = std::vector<std::optional<uint64_t>>;
  EXPECT_EQ(in_mib(history.process_memory({1, 100, 0})), (Values{11, 12, 13, 14, 15}));
  EXPECT_EQ(in_mib(history.process_memory({2, 100, 0})),
            (Values{21, std::nullopt, 23, std::nullopt, 25}));
  EXPECT_EQ(in_mib(history.device_used(0)), (Values{std::nullopt, 120, 130, 140, 150}));
  EXPECT_EQ(in_mib(history.process_memory({3, 100, 0})), Values(5)) << "never seen";
  EXPECT_EQ(mib(history.device(0)->total_bytes), 16384u);
}

TEST(History, ARowListedTwiceCountsWithTheSum) {
  History history(4);
  // The tool names no GPU: one process on two GPUs is two rows with the same key.
  history.record(snapshot({row(5, 300, 9, -1), row(5, 200, 9, -1)}), 1);
  history.record(snapshot({row(5, std::nullopt, 9, -1), row(5, 100, 9, -1)}), 2);
  const ProcessTrack* track = history.process({5, 9, -1});
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(mib(track->peak_bytes), 500u);
  EXPECT_EQ(mib(track->last_bytes), 100u);
}

TEST(History, AtTheProcessLimitTheOneGoneLongestMakesRoom) {
  History history(100, 3);
  history.record(snapshot({row(1, 10), row(2, 20), row(3, 30)}), 1);
  history.record(snapshot({row(2, 20), row(3, 30)}), 2);  // 1 is gone
  history.record(snapshot({row(3, 30)}), 3);              // 2 is gone too
  history.record(snapshot({row(3, 30), row(4, 40)}), 4);
  EXPECT_EQ(history.process({1, 100, 0}), nullptr) << "gone longest";
  EXPECT_NE(history.process({2, 100, 0}), nullptr);
  EXPECT_NE(history.process({4, 100, 0}), nullptr);
  // Every kept process listed: a new one finds no room, and the kept ones go on.
  history.record(snapshot({row(2, 20), row(3, 30), row(4, 40), row(5, 50)}), 5);
  EXPECT_EQ(history.process({5, 100, 0}), nullptr);
  EXPECT_EQ(history.process_count(), 3u);
  EXPECT_EQ(mib(history.process({2, 100, 0})->last_bytes), 20u);
}

TEST(History, GpusGoneForEveryKeptSampleAreForgotten) {
  History history(2);
  history.record(snapshot({}, 100), 1);
  history.record(Snapshot{}, 2);
  EXPECT_NE(history.device(0), nullptr);
  history.record(Snapshot{}, 3);
  EXPECT_EQ(history.device(0), nullptr);
  history.clear();
  EXPECT_EQ(history.size(), 0u);
  EXPECT_EQ(history.recorded(), 0u);
}

TEST(History, SamplesCoverAnHourWithinTheirBounds) {
  const struct {
    double refresh;
    size_t samples;
  } cases[] = {{0, 1800}, {0.5, 1800}, {2, 1800}, {3, 1200}, {15, 240}, {60, 60}, {3600, 60}};
  for (const auto& c : cases) EXPECT_EQ(history_samples(c.refresh), c.samples) << c.refresh;
}

}  // namespace
