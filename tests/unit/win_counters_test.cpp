// Windows' GPU counters as a stand-in source: instance names, the uses they add up to, and how
// their figures join the rows of the other sources.
#include <gtest/gtest.h>

#include <cstring>

#include "snapshot.h"
#include "sources/win_counters.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDiscrete = 0x000000000000d1c4;  // a card with memory of its own
constexpr uint64_t kIntegrated = 0x0000000100000a2b;

std::string instance(int32_t pid, uint64_t luid, int phys = 0) {
  char name[96];
  std::snprintf(name, sizeof name, "pid_%d_luid_0x%08X_0x%08X_phys_%d", pid, unsigned(luid >> 32),
                unsigned(luid & 0xffffffff), phys);
  return name;
}

VramUser tool_row(int32_t pid, std::optional<uint64_t> bytes, int gpu = 0) {
  VramUser row{};
  row.pid = pid;
  row.texts.edit().comm = "named-" + std::to_string(pid);
  row.gpu = gpu;
  row.mem_bytes = bytes;
  row.mem_mib = bytes ? *bytes / kMiB : 0;
  return row;
}

}  // namespace

TEST(CounterInstance, ReadsPidAndAdapterOfTheSystemsNames) {
  const struct {
    const char* name;
    bool ok;
    int32_t pid;
    uint64_t luid;
  } cases[] = {
      {"pid_1234_luid_0x00000000_0x0000D1C4_phys_0", true, 1234, 0xd1c4},
      {"pid_8_luid_0x00000001_0x0000a2b0_phys_1", true, 8, 0x10000a2b0},
      {"pid_2147483647_luid_0xFFFFFFFF_0xFFFFFFFF_phys_0", true, 2147483647, ~uint64_t(0)},
      {"pid_2147483648_luid_0x00000000_0x0000D1C4_phys_0", false, 0, 0},  // beyond a pid
      {"pid_12_luid_0x100000000_0x0000D1C4_phys_0", false, 0, 0},         // beyond 32 bits
      {"pid_-4_luid_0x00000000_0x0000D1C4_phys_0", false, 0, 0},
      {"pid_ 4_luid_0x00000000_0x0000D1C4_phys_0", false, 0, 0},
      {"pid_4_luid_0x_0x0000D1C4_phys_0", false, 0, 0},
      {"pid_4_luid_0x0x00000000_0x0000D1C4_phys_0", false, 0, 0},
      {"pid_184467440737095516160_luid_0x00000000_0x0000D1C4_phys_0", false, 0, 0},
      {"pid_4_luid_0x00000000_0x0000D1C4", false, 0, 0},                          // no part
      {"pid_4_luid_0x00000000_0x0000D1C4_phys_0_eng_0_engtype_3D", false, 0, 0},  // an engine
      {"_Total", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t pid = -1;
    uint64_t luid = 1;
    ASSERT_EQ(parse_gpu_instance(c.name, pid, luid), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(luid, c.luid);
  }
}

TEST(CounterInstance, UsesJoinBothCountersAndSumAnAdaptersParts) {
  const std::vector<CounterValue> dedicated = {
      {instance(40, kDiscrete, 0), 300 * kMiB},
      {instance(40, kDiscrete, 1), 100 * kMiB},  // linked cards: one adapter, two parts
      {instance(12, kDiscrete), 50 * kMiB},
      {"_Total", 999 * kMiB},
  };
  const std::vector<CounterValue> shared = {
      {instance(40, kDiscrete), 7 * kMiB},
      {instance(40, kIntegrated), 64 * kMiB},
      {"pid_x", 1},
  };
  const std::vector<CounterUse> uses = gather_counter_uses(dedicated, shared);
  ASSERT_EQ(uses.size(), 3u);
  const struct {
    int32_t pid;
    uint64_t luid, dedicated, shared;
  } expected[] = {{12, kDiscrete, 50 * kMiB, 0},
                  {40, kDiscrete, 400 * kMiB, 7 * kMiB},
                  {40, kIntegrated, 0, 64 * kMiB}};
  for (size_t i = 0; i < uses.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(uses[i].pid, expected[i].pid);
    EXPECT_EQ(uses[i].luid, expected[i].luid);
    EXPECT_EQ(uses[i].dedicated, expected[i].dedicated);
    EXPECT_EQ(uses[i].shared, expected[i].shared);
  }
}

// The counters fill in what NVML or the tool could not say and add the processes they missed.
TEST(CounterMerge, FillsUnknownMemoryAndAddsUnlistedProcesses) {
  std::vector<VramUser> rows = {
      tool_row(100, std::nullopt),  // "not available" from the driver: the counter's figure
      tool_row(200, 2048 * kMiB),   // the driver's own figure stays
      tool_row(300, std::nullopt),  // on two GPUs: which adapter is which is unknown
      tool_row(300, std::nullopt, 1),
      tool_row(400, std::nullopt),  // the counters know nothing of it
  };
  const std::vector<CounterUse> uses = {
      {100, kDiscrete, 512 * kMiB, 9 * kMiB},
      {100, kIntegrated, 0, 80 * kMiB},
      {200, kDiscrete, 1 * kMiB, 0},
      {300, kDiscrete, 64 * kMiB, 0},
      {500, kDiscrete, 256 * kMiB, 5 * kMiB},  // a listed adapter's own memory
      {500, kIntegrated, 0, 128 * kMiB},       // and an integrated one's shared memory
      {600, kIntegrated, 0, 0},                // holds nothing
  };
  merge_counter_memory(rows, uses);

  ASSERT_EQ(rows.size(), 7u);
  const struct {
    int32_t pid;
    int gpu;
    std::optional<uint64_t> bytes;
    const char* comm;
  } expected[] = {
      {100, 0, 512 * kMiB, "named-100"},   {200, 0, 2048 * kMiB, "named-200"},
      {300, 0, std::nullopt, "named-300"}, {300, 1, std::nullopt, "named-300"},
      {400, 0, std::nullopt, "named-400"}, {500, -1, 256 * kMiB, "?"},
      {500, -1, 128 * kMiB, "?"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].pid, expected[i].pid);
    EXPECT_EQ(rows[i].gpu, expected[i].gpu);
    EXPECT_EQ(rows[i].mem_bytes, expected[i].bytes);
    EXPECT_EQ(rows[i].mem_mib, expected[i].bytes ? *expected[i].bytes / kMiB : 0);
    EXPECT_EQ(rows[i].texts->comm, expected[i].comm);
  }
  EXPECT_EQ(rows[5].kind, ProcessKind::graphics);
}

TEST(CounterMerge, NoCountersChangeNothing) {
  std::vector<VramUser> rows = {tool_row(7, std::nullopt), tool_row(8, 3 * kMiB)};
  merge_counter_memory(rows, {});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].mem_bytes);
  EXPECT_EQ(rows[1].mem_bytes, 3 * kMiB);
}
