// What takes two snapshots or a source's activity calls: DRM engine time as a share of the time
// between snapshots, a card's sysfs figures, CPU time, the stand-in NVML's activity (with and
// without its calls), and /proc/<pid>/stat.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "activity.h"
#include "drm_tree.h"
#include "model.h"
#include "snapshot.h"
#include "sources/drm.h"
#include "sources/nvml.h"
#include "sources/process_info.h"
#include "sources/tool_query.h"
#include "sources/win_counters.h"
#include "temp_dir.h"
#include "view/table_view.h"

namespace {

EngineCounters counters(std::optional<uint64_t> busy, std::optional<uint64_t> cycles = {},
                        std::optional<uint64_t> total = {}, std::optional<uint64_t> freq = {},
                        uint64_t capacity = 1) {
  EngineCounters e;
  e.name = "gfx";
  e.busy_ns = busy;
  e.cycles = cycles;
  e.total_cycles = total;
  e.maxfreq_hz = freq;
  e.capacity = capacity;
  return e;
}

TEST(EnginePercent, EachWayADriverCountsAnEnginesTime) {
  struct {
    const char* name;
    EngineCounters before, after;
    double seconds;
    std::optional<double> percent;
  } cases[] = {
      {"half a second of one", counters(1000), counters(1000 + 500000000), 1.0, 50.0},
      {"two engines of the class", counters(0, {}, {}, {}, 2), counters(500000000, {}, {}, {}, 2),
       1.0, 25.0},
      {"cycles of the clock's cycles", counters({}, 100, 1000), counters({}, 400, 2000), 1.0, 30.0},
      {"cycles at the highest frequency", counters({}, 0, {}, 1000000000),
       counters({}, 250000000, {}, 1000000000), 1.0, 25.0},
      {"more than the time (clamped)", counters(0), counters(3000000000), 1.0, 100.0},
      {"a counter gone backwards", counters(900), counters(100), 1.0, std::nullopt},
      {"cycles without a clock", counters({}, 0), counters({}, 100), 1.0, std::nullopt},
      {"no time between", counters(0), counters(100), 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<double> got = engine_percent(c.before, c.after, c.seconds);
    ASSERT_EQ(got.has_value(), c.percent.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.percent, 1e-9);
    }
  }
}

TEST(DrmEngineKeys, FdinfoEnginesCyclesFrequencyAndCapacity) {
  const std::string text = std::string(kFdinfoHead) +
                           "drm-driver:\txe\n"
                           "drm-engine-gfx:\t123456 ns\n"
                           "drm-engine-capacity-vcs:\t2\n"
                           "drm-engine-vcs:\t7 ns\n"
                           "drm-cycles-rcs:\t500\n"
                           "drm-total-cycles-rcs:\t9000\n"
                           "drm-maxfreq-rcs:\t1300 MHz\n"
                           "drm-engine-bad:\t12 parsecs\n"
                           "drm-total-vram0:\t4 MiB\n";
  DrmFdinfo info;
  ASSERT_TRUE(parse_drm_fdinfo(text.data(), text.size(), info));
  ASSERT_EQ(info.engines.size(), 3u);
  EXPECT_EQ(info.engines[0].name, "gfx");
  EXPECT_EQ(info.engines[0].busy_ns, 123456u);
  EXPECT_EQ(info.engines[1].name, "vcs");
  EXPECT_EQ(info.engines[1].capacity, 2u);
  EXPECT_EQ(info.engines[1].busy_ns, 7u);
  EXPECT_EQ(info.engines[2].name, "rcs");
  EXPECT_EQ(info.engines[2].cycles, 500u);
  EXPECT_EQ(info.engines[2].total_cycles, 9000u);
  EXPECT_EQ(info.engines[2].maxfreq_hz, 1300000000u);
  EXPECT_EQ(info.device_bytes(), 4u << 20);  // memory keys as before
}

VramUser drm_row(int32_t pid, uint64_t start, uint64_t busy_ns, uint64_t cpu_ns) {
  VramUser row{};
  row.pid = pid;
  row.gpu = 0;
  row.kind = ProcessKind::drm;
  row.start_time = start;
  row.gpu_activity_source = true;
  row.engine_counters = {counters(busy_ns)};
  row.engine_counters[0].name = "gfx";
  row.cpu_time_ns = cpu_ns;
  return row;
}

// The first snapshot has nothing to take a difference from; a pid that a new process took since
// (another start time) starts afresh instead of taking the old one's counters.
TEST(ActivityTracker, FirstSnapshotUnknownThenDeltasAndAReusedPidStartsAfresh) {
  ActivityTracker tracker;
  Snapshot first;
  first.rows = {drm_row(40, 1000, 0, 0)};
  tracker.update(first, 10.0);
  EXPECT_FALSE(first.rows[0].gpu_percent);
  EXPECT_FALSE(first.rows[0].cpu_percent);
  EXPECT_EQ(table_cell(first.rows[0], kColGpuUtil, first.devices), "?");

  Snapshot second;
  second.rows = {drm_row(40, 1000, 500000000, 250000000)};
  tracker.update(second, 11.0);
  ASSERT_TRUE(second.rows[0].gpu_percent);
  EXPECT_NEAR(*second.rows[0].gpu_percent, 50.0, 1e-9);
  EXPECT_EQ(table_cell(second.rows[0], kColGpuUtil, second.devices), "50%");
  ASSERT_EQ(second.rows[0].engines.size(), 1u);
  EXPECT_EQ(second.rows[0].engines[0].name, "gfx");
  ASSERT_TRUE(second.rows[0].cpu_percent);
  EXPECT_NEAR(*second.rows[0].cpu_percent, 25.0, 1e-9);

  Snapshot reused;
  reused.rows = {drm_row(40, 2000, 900000000, 900000000)};
  tracker.update(reused, 12.0);
  EXPECT_FALSE(reused.rows[0].gpu_percent);
  EXPECT_FALSE(reused.rows[0].cpu_percent);
}

TEST(ActivityTracker, EnergyCounterGivesThePowerBetweenSnapshots) {
  ActivityTracker tracker;
  GpuDevice card;
  card.driver = "i915";
  card.energy_microjoules = 5000000;
  Snapshot first;
  first.devices = {card};
  tracker.update(first, 1.0);
  EXPECT_FALSE(first.devices[0].power_watts);
  Snapshot second;
  card.energy_microjoules = 5000000 + 30000000;  // 30 J in 2 s
  second.devices = {card};
  tracker.update(second, 3.0);
  ASSERT_TRUE(second.devices[0].power_watts);
  EXPECT_NEAR(*second.devices[0].power_watts, 15.0, 1e-9);
}

std::string gfx_client(uint64_t busy_ns) {
  return std::string(kFdinfoHead) +
         "drm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t4\n"
         "drm-memory-vram:\t1024 KiB\ndrm-engine-gfx:\t" +
         std::to_string(busy_ns) + " ns\ndrm-engine-compute:\t0 ns\n";
}

// A fixture tree whose client's drm-engine-gfx grows by 500 ms over a second between two
// snapshots: 50% for that process, within what the measured interval allows; the card's sysfs
// figures beside it.
TEST(DrmActivity, EngineTimeBetweenTwoSnapshotsAndTheCardsSysfsFigures) {
  TempDir dir;
  DrmTree tree(dir.file("tree"));
  tree.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n", {{"gpu_busy_percent", "37\n"}});
  const std::string hwmon = "sys/class/drm/card0/device/hwmon/hwmon2/";
  tree.file(hwmon + "temp1_input", "61000\n");
  tree.file(hwmon + "power1_average", "152000000\n");
  tree.file(hwmon + "power1_cap", "300000000\n");
  tree.process(4242, "render");
  tree.open_file(4242, 5, "/dev/dri/renderD128", gfx_client(7000000000ull).c_str());
  SnapshotPaths paths;
  paths.procfs = tree.proc();
  paths.sysfs = tree.sys();
  ActivityTracker tracker;
  const Snapshot first = collect_snapshot_with(nullptr, 10, paths, -1, &tracker);
  ASSERT_EQ(first.rows.size(), 1u);
  EXPECT_FALSE(first.rows[0].gpu_percent);
  EXPECT_TRUE(first.rows[0].gpu_activity_source);
  ASSERT_EQ(first.devices.size(), 1u);
  EXPECT_EQ(first.devices[0].utilization_percent, 37.0);
  EXPECT_EQ(first.devices[0].temperature_celsius, 61.0);
  EXPECT_EQ(first.devices[0].power_watts, 152.0);
  EXPECT_EQ(first.devices[0].power_limit_watts, 300.0);

  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  write_file(tree.proc() + "/4242/fdinfo/5", gfx_client(7000000000ull + 500000000ull));
  const Snapshot second = collect_snapshot_with(nullptr, 10, paths, -1, &tracker);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(second.rows.size(), 1u);
  ASSERT_TRUE(second.rows[0].gpu_percent);
  // 500 ms over the measured interval, which is at least the second slept.
  EXPECT_LE(*second.rows[0].gpu_percent, 50.0 + 1e-6);
  EXPECT_GE(*second.rows[0].gpu_percent, 50.0 / elapsed - 1.0);
  ASSERT_EQ(second.rows[0].engines.size(), 2u);
  EXPECT_EQ(second.rows[0].engines[1].name, "compute");
  EXPECT_EQ(second.rows[0].engines[1].percent, 0.0);
}

TEST(ProcessStat, FieldsAfterANameWithParenthesesAndSpaces) {
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itrealvalue starttime vsize rss
  const char* text =
      "48213 (py) (x) 3) S 1 48213 48213 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 4 0 "
      "987654 123456789 2048 18446744073709551615\n";
  ProcessUsage usage;
  ASSERT_TRUE(parse_process_stat(text, usage, 100, 4096));
  EXPECT_EQ(usage.start_time, 987654u);
  EXPECT_EQ(usage.cpu_time_ns, 300u * 10000000u);
  EXPECT_EQ(usage.resident_bytes, 2048u * 4096u);
  EXPECT_FALSE(usage.kernel_thread);
  ProcessUsage kthread;
  ASSERT_TRUE(
      parse_process_stat("2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 "
                         "3 0 0 18446744073709551615\n",
                         kthread, 100, 4096));
  EXPECT_TRUE(kthread.kernel_thread);
  EXPECT_FALSE(parse_process_stat("12 (cut) S 1 2", usage, 100, 4096));

  // This process, read live: started before now, some CPU time, a resident set.
  ASSERT_TRUE(read_process_usage(getpid(), "/proc", usage));
  EXPECT_GT(usage.start_time, 0u);
  EXPECT_GT(usage.resident_bytes, 0u);
  EXPECT_EQ(process_start_time(getpid(), "/proc"), usage.start_time);
}

std::string standin(const std::string& variant) {
  return std::string(VRAMTALLY_NVML_STANDIN) + "/" + variant + "/libnvidia-ml.so.1";
}

// The stand-in with its activity calls answers utilisation, temperature, power and samples; the
// one without them leaves every figure unknown and the collection still succeeds.
TEST(NvmlActivity, FiguresWhereTheLibraryHasTheCallsAndNothingWhereNot) {
  TempDir dir;
  write_file(dir.file("config"),
             "device GPU-1 85899345920 1073741824 NVIDIA A100\n"
             "utilization 45 20\ntemperature 62\npower 180500 300000\n"
             "compute 4100 1048576\ncompute 4101 1048576\n"
             "sample 4100 70 30 0 5\n"
             "device GPU-2 1000 10 NVIDIA T4\ncompute 4102 1048576\n");
  setenv("NVML_STANDIN_CONFIG", dir.file("config").c_str(), 1);
  for (const char* variant : {"current", "bare"}) {
    SCOPED_TRACE(variant);
    const bool calls = std::string(variant) == "current";
    NvmlSession session;
    std::string error;
    ASSERT_TRUE(session.open_file(standin(variant), error)) << error;
    std::vector<GpuDevice> devices;
    std::vector<VramUser> rows;
    ASSERT_TRUE(session.collect(devices, rows, error)) << error;
    session.close();
    ASSERT_EQ(devices.size(), 2u);
    ASSERT_EQ(rows.size(), 3u);
    if (calls) {
      EXPECT_EQ(devices[0].utilization_percent, 45.0);
      EXPECT_EQ(devices[0].temperature_celsius, 62.0);
      EXPECT_EQ(devices[0].power_watts, 180.5);
      EXPECT_EQ(devices[0].power_limit_watts, 300.0);
      EXPECT_FALSE(devices[1].utilization_percent);  // not supported on that GPU
      EXPECT_EQ(rows[0].gpu_percent, 70.0);          // the busiest engine, SM
      ASSERT_EQ(rows[0].engines.size(), 4u);
      EXPECT_EQ(rows[0].engines[3].name, "decoder");
      EXPECT_EQ(rows[0].engines[3].percent, 5.0);
      EXPECT_EQ(rows[1].gpu_percent, 0.0);  // no sample: nothing busy
      EXPECT_TRUE(rows[2].gpu_activity_source);
    } else {
      for (const GpuDevice& d : devices) {
        EXPECT_FALSE(d.utilization_percent || d.temperature_celsius || d.power_watts ||
                     d.power_limit_watts);
      }
      for (const VramUser& r : rows) {
        EXPECT_FALSE(r.gpu_percent);
        EXPECT_FALSE(r.gpu_activity_source);
        EXPECT_EQ(table_cell(r, kColGpuUtil, devices), "-");
      }
    }
  }
  unsetenv("NVML_STANDIN_CONFIG");
}

TEST(ToolGpuLine, FiguresAndTheToolsWordsForUnknown) {
  GpuDevice d;
  int index = -1;
  ASSERT_TRUE(
      parse_tool_gpu_line("0, GPU-5c3e, 00000000:03:00.0, NVIDIA A100-SXM4-80GB, 4096, "
                          "81920, 45, 62, 180.52, 300.00",
                          index, d));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(d.name, "NVIDIA A100-SXM4-80GB");
  EXPECT_EQ(d.memory_total_bytes, 81920ull << 20);
  EXPECT_EQ(d.utilization_percent, 45.0);
  EXPECT_EQ(d.temperature_celsius, 62.0);
  EXPECT_NEAR(*d.power_watts, 180.52, 1e-9);
  EXPECT_EQ(d.power_limit_watts, 300.0);
  d = GpuDevice();
  ASSERT_TRUE(parse_tool_gpu_line(
      "1, GPU-1, 00000000:04:00.0, Tesla T4, 0, 15360, [N/A], 40, [Not Supported], [N/A]", index,
      d));
  EXPECT_FALSE(d.utilization_percent);
  EXPECT_EQ(d.temperature_celsius, 40.0);
  EXPECT_FALSE(d.power_watts);
  EXPECT_FALSE(d.power_limit_watts);
  EXPECT_FALSE(parse_tool_gpu_line("index, uuid, pci.bus_id", index, d));
  EXPECT_FALSE(parse_tool_gpu_line("0, GPU-a, 00:01.0, c, 1, 2, 3, 4, 5", index, d))
      << "a field short";
}

}  // namespace

namespace {

// Windows' "GPU Engine" counters: instances per engine, summed per kind, the busiest kind shown;
// a row whose own source measured it keeps its figure.
TEST(WindowsEngineCounters, InstancesSummedPerKindAndMergedIntoRows) {
  int32_t pid = 0;
  uint64_t luid = 0;
  std::string engine;
  ASSERT_TRUE(parse_engine_instance("pid_1234_luid_0x00000000_0x0000D1C4_phys_0_eng_3_engtype_3D",
                                    pid, luid, engine));
  EXPECT_EQ(pid, 1234);
  EXPECT_EQ(luid, 0xD1C4u);
  EXPECT_EQ(engine, "3D");
  EXPECT_FALSE(
      parse_engine_instance("pid_1234_luid_0x00000000_0x0000D1C4_phys_0", pid, luid, engine));
  EXPECT_FALSE(parse_engine_instance("pid_1234_luid_0x00000000_0x0000D1C4_phys_0_eng_x_engtype_3D",
                                     pid, luid, engine));

  const std::vector<EngineUse> uses =
      gather_engine_uses({{"pid_7_luid_0x0_0x1_phys_0_eng_0_engtype_3D", 20},
                          {"pid_7_luid_0x0_0x1_phys_0_eng_1_engtype_3D", 15.5},
                          {"pid_7_luid_0x0_0x1_phys_0_eng_2_engtype_Copy", 5},
                          {"pid_8_luid_0x0_0x1_phys_0_eng_0_engtype_VideoDecode", 60},
                          {"not an instance", 99}});
  ASSERT_EQ(uses.size(), 3u);
  VramUser seven{}, eight{}, other{};
  seven.pid = 7;
  eight.pid = 8;
  eight.gpu_percent = 12;  // NVML's sample
  other.pid = 9;
  std::vector<VramUser> rows = {seven, eight, other};
  merge_counter_engines(rows, uses);
  ASSERT_TRUE(rows[0].gpu_percent);
  EXPECT_DOUBLE_EQ(*rows[0].gpu_percent, 35.5);
  EXPECT_EQ(rows[0].engines.size(), 2u);
  EXPECT_EQ(rows[1].gpu_percent, 12.0);
  EXPECT_FALSE(rows[2].gpu_percent);
  EXPECT_FALSE(rows[2].gpu_activity_source);
}

}  // namespace
