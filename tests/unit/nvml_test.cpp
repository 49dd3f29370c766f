// NVML through the stand-in library: devices, both process lists, the older symbols and entry
// layouts, a list that grows between the calls, memory not available, and init failing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "actions/end_process.h"
#include "drm_tree.h"
#include "named_child.h"
#include "output/output.h"
#include "snapshot.h"
#include "sources/nvml.h"
#include "temp_dir.h"
#include "view/table_view.h"

namespace {

std::string library(const std::string& variant) {
  return std::string(VRAMTALLY_NVML_STANDIN) + "/" + variant + "/libnvidia-ml.so" +
         (variant == "plain" ? "" : ".1");
}

// One line per row: "gpu pid kind MiB", "NA" for memory not available.
std::vector<std::string> row_lines(const std::vector<VramUser>& rows) {
  // Indexed by the numeric value of the row's kind, so the order here must follow the enumerators
  // of that kind. A new kind needs a new entry, or the lookup below reads past the end.
  static const char* const kinds[] = {"compute", "graphics", "both", "drm"};
  std::vector<std::string> lines;
  for (const VramUser& r : rows) {
    // The shift by 20 turns bytes into whole MiB and drops any remainder: 8589934592 becomes 8192.
    lines.push_back(std::to_string(r.gpu) + " " + std::to_string(r.pid) + " " + kinds[int(r.kind)] +
                    " " + (r.mem_bytes ? std::to_string(*r.mem_bytes >> 20) : "NA"));
    if (r.mem_bytes) {
      // Checked here so that every test comparing rows through this function also proves that the
      // two memory fields of a row agree.
      EXPECT_EQ(r.mem_mib, *r.mem_bytes >> 20);
    }
  }
  return lines;
}

class Nvml : public testing::Test {
 protected:
  void SetUp() override {
    // Only the names are set here. Neither file is written until configure() runs.
    setenv("NVML_STANDIN_CONFIG", dir_.file("config").c_str(), 1);
    setenv("NVML_STANDIN_LOG", dir_.file("log").c_str(), 1);
  }
  void TearDown() override {
    // Closing comes before the variables are removed, so the library still has its config and log
    // while it shuts down.
    session_.close();
    unsetenv("NVML_STANDIN_CONFIG");
    unsetenv("NVML_STANDIN_LOG");
  }
  // Emptying the log along with the new config means log() afterwards shows only the calls made
  // since, which the tests that loop over cases rely on.
  void configure(const std::string& text) {
    write_file(dir_.file("config"), text);
    write_file(dir_.file("log"), "");
  }
  // Opens the variant and collects once; the rows as row_lines gives them.
  std::vector<std::string> collect(const std::string& variant = "current") {
    std::string error;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    // After a failure the function carries on and returns whatever rows there are. The session
    // stays open for the caller to inspect or close.
    EXPECT_TRUE(session_.open_file(library(variant), error)) << error;
    devices_.clear();
    rows_.clear();
    EXPECT_TRUE(session_.collect(devices_, rows_, error)) << error;
    return row_lines(rows_);
  }
  std::vector<std::string> log() { return split_lines(read_file(dir_.file("log"))); }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first, while the directory with the config and log
  // still exists.
  NvmlSession session_;
  std::vector<GpuDevice> devices_;
  std::vector<VramUser> rows_;
};

// A device line gives uuid, total bytes, used bytes and name, and the process lines below it
// belong to that device until the next device line. Pid 4100 is on both GPUs, and in both lists of
// the first.
const char* const kTwoGpus =
    "device GPU-5d8ba8a1-1b2c-3d4e-5f60-718293a4b5c6 85899345920 21474836480 NVIDIA "
    "A100-SXM4-80GB\n"
    "compute 4100 8589934592\n"
    "compute 4101 NA\n"
    "graphics 4102 268435456\n"
    "graphics 4100 8589934592\n"
    "mps 4103 1048576\n"
    "device GPU-00000000-1111-2222-3333-444444444444 25769803776 1073741824 NVIDIA GeForce RTX "
    "4090\n"
    "graphics 4100 536870912\n"
    "compute 4104 2097152\n";

TEST_F(Nvml, TwoGpusTheirListsAndAPidInBoth) {
  configure(std::string("driver 550.54.14\n") + kTwoGpus);
  // Rows are merged per GPU and pid and ordered by those two. Pid 4100 has 8589934592 bytes in
  // both lists of GPU 0 and must give 8192 MiB, not the sum 16384, while its use of GPU 1 stays a
  // row of its own. The "mps" entry comes out as compute.
  EXPECT_EQ(collect(), (std::vector<std::string>{"0 4100 both 8192", "0 4101 compute NA",
                                                 "0 4102 graphics 256", "0 4103 compute 1",
                                                 "1 4100 graphics 512", "1 4104 compute 2"}));
  ASSERT_EQ(devices_.size(), 2u);
  EXPECT_EQ(devices_[0].index, 0);
  EXPECT_EQ(devices_[0].name, "NVIDIA A100-SXM4-80GB");
  EXPECT_EQ(devices_[0].driver, "nvidia");
  EXPECT_EQ(devices_[0].uuid, "GPU-5d8ba8a1-1b2c-3d4e-5f60-718293a4b5c6");
  EXPECT_EQ(devices_[0].memory_total_bytes, 85899345920u);
  EXPECT_EQ(devices_[0].memory_used_bytes, 21474836480u);
  EXPECT_EQ(devices_[1].index, 1);
  EXPECT_EQ(devices_[1].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(session_.driver_version(), "550.54.14");
}

TEST_F(Nvml, OlderSymbolsAndEntryLayouts) {
  // Enough entries that a wrong entry length shows in every pid after the first.
  std::string lists = "device GPU-1 100 50 Tesla\n";
  std::vector<std::string> expect;
  for (int i = 0; i < 6; ++i) {
    lists += "compute " + std::to_string(5000 + i) + " " + std::to_string((i + 1) << 20) + "\n";
    expect.push_back("0 " + std::to_string(5000 + i) + " compute " + std::to_string(i + 1));
  }
  lists += "graphics 5000 NA\n";
  expect[0] = "0 5000 both 1";
  struct {
    const char* variant;
    const char* driver;
    const char* symbol;  // what the log calls the compute list
    size_t v3_entry;
  } cases[] = {
      {"current", "550.54.14", "compute_v3", 24},
      {"current", "535.43.02", "compute_v3", 32},
      {"current", "535.54.03", "compute_v3", 32},
      {"current", "535.85.02", "compute_v3", 32},
      {"current", "535.86.05", "compute_v3", 32},
      {"current", "535.42.01", "compute_v3", 24},
      {"current", "535.98", "compute_v3", 24},
      {"current", "535.104.05", "compute_v3", 24},
      // The branch's Windows numbers, which no header is tagged with: measured per list.
      {"current", "536.67", "compute_v3", 0},
      {"current", "537.13", "compute_v3", 0},
      {"current", "", "compute_v3", 24},
      {"v2", "535.54.03", "compute_v2", 32},
      {"v2", "470.82.01", "compute_v2", 24},
      {"v1", "460.32.03", "compute 0", 24},
      {"plain", "525.60.11", "compute_v3", 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " " + c.driver);
    configure((*c.driver ? std::string("driver ") + c.driver + "\n" : "") + lists);
    EXPECT_EQ(collect(c.variant), expect);
    EXPECT_EQ(session_.v3_entry_size(), c.v3_entry);
    std::vector<std::string> calls = log();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1].rfind(c.symbol, 0), 0u) << calls[1];
    session_.close();
  }
}

TEST_F(Nvml, AListThatGrowsBetweenTheCallsIsAskedAgain) {
  struct {
    const char* name;
    int late;  // entries that appear after the count was asked
    // Each line reads symbol, room offered, return code. Code 7 is NVML's "insufficient size" and
    // 0 is success. Two entries lead to room for 10, so 5 late ones (7 in all) fit, but 20 late
    // ones (22 in all) do not, and a third call with room for 35 follows.
    std::vector<std::string> calls;
  } cases[] = {
      {"not at all", 0, {"compute_v3 0 -> 7", "compute_v3 10 -> 0"}},
      {"within the room", 5, {"compute_v3 0 -> 7", "compute_v3 10 -> 0"}},
      {"past the room", 20, {"compute_v3 0 -> 7", "compute_v3 10 -> 7", "compute_v3 35 -> 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = "device GPU-1 100 50 Tesla\ncompute 6000 1048576\ncompute 6001 NA\n";
    // "after 1" hides the entry from the first call, so the count is asked while only two
    // processes exist.
    for (int i = 0; i < c.late; ++i)
      config += "compute " + std::to_string(7000 + i) + " 2097152 after 1\n";
    configure(config);
    std::vector<std::string> rows = collect();
    ASSERT_EQ(rows.size(), size_t(2 + c.late));
    EXPECT_EQ(rows[0], "0 6000 compute 1");
    EXPECT_EQ(rows[1], "0 6001 compute NA");
    if (c.late) {
      // Pids ascend, so the last row is the last late entry; with 20 of them it is pid 7019. This
      // shows the list was not cut short at the old size.
      EXPECT_EQ(rows.back(), "0 " + std::to_string(7000 + c.late - 1) + " compute 2");
    }
    std::vector<std::string> calls;
    for (const std::string& line : log())
      if (line.rfind("compute", 0) == 0) calls.push_back(line);
    EXPECT_EQ(calls, c.calls);
    session_.close();
  }
}

// What a broken or hostile driver answers after its start: an error, not an empty machine, and
// never a read past a buffer or an allocation for a count no machine has. Only a count fails
// the whole collection; anything else marks its GPU, and the other GPU is read on.
TEST_F(Nvml, ErrorsAndImpossibleAnswersAfterTheStartMarkTheirGpu) {
  const std::string healthy = "device GPU-0 100 50 Tesla\ncompute 4000 1048576\n";
  struct {
    const char* name;
    std::string config;  // the second GPU's lines, after the healthy one
    const char* message;
    std::vector<std::string> rows;  // the second GPU's rows
  } cases[] = {
      {"a billion processes",
       "claim 1000000000\n",
       "reports 1000000000 processes, more than a GPU can have",
       {}},
      {"a list that keeps growing", "claim 5000\n", "its process list kept growing", {}},
      {"every list failing", "fail 999\n", "cannot list its processes (error 999)", {}},
      {"lists refused", "fail 4\n", "no permission", {}},
      {"lost", "lost\ncompute 4001 1048576\n", "lost", {}},
      {"its handle refused", "denied\ncompute 4001 1048576\n", "no permission", {}},
      {"memory that errs", "memory-fail 15\ncompute 4001 1048576\n", "lost", {"1 4001 compute 1"}},
      {"memory refused", "memory-fail 999\n", "cannot tell its memory (error 999)", {}},
      {"memory not supported", "memory-fail 3\n", "", {}},
      {"lists not supported", "fail 3\n", "", {}},
      {"healthy too", "compute 4001 2097152\n", "", {"1 4001 compute 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(healthy + "device GPU-1 100 50 Tesla\n" + c.config);
    std::vector<std::string> rows = collect();
    std::vector<std::string> expected{"0 4000 compute 1"};
    expected.insert(expected.end(), c.rows.begin(), c.rows.end());
    EXPECT_EQ(rows, expected);
    ASSERT_EQ(devices_.size(), 2u);
    EXPECT_TRUE(devices_[0].ok);
    EXPECT_EQ(devices_[1].index, 1);
    EXPECT_EQ(devices_[1].ok, *c.message == '\0');
    EXPECT_EQ(devices_[1].message, c.message);
    session_.close();
  }

  configure("count 1000000\n" + healthy);
  std::string error;
  ASSERT_TRUE(session_.open_file(library("current"), error)) << error;
  std::vector<GpuDevice> devices;
  std::vector<VramUser> rows;
  EXPECT_FALSE(session_.collect(devices, rows, error));
  EXPECT_NE(error.find("1000000 GPUs"), std::string::npos) << error;
  EXPECT_TRUE(devices.empty());
}

// A MIG GPU as the library has it: instances behind handles of their own (an index may have
// none), each with its own memory and lists; the GPU's own lists refuse a normal user and give
// a privileged one every instance's processes with their instance ids. Either way each process
// is on its instance, the plain GPU keeps its index, and the instances follow the GPUs.
TEST_F(Nvml, MigInstancesAreDevicesWithTheirOwnProcesses) {
  const std::string gpus =
      "device GPU-a100 85899345920 0 NVIDIA A100-SXM4-80GB\n"
      "pci 00000000:07:00.0\n"
      "utilization 37 5\n"
      "mig\n"
      "instance 1 0 MIG-11111111-aaaa 42949672960 8589934592 NVIDIA A100-SXM4-80GB MIG 3g.40gb\n"
      "compute 5100 8589934592\n"
      "graphics 5100 8589934592\n"
      "hole\n"
      "instance 2 0 MIG-22222222-bbbb 21474836480 1073741824 NVIDIA A100-SXM4-80GB MIG 2g.20gb\n"
      "compute 5200 1073741824\n"
      "compute 5201 NA\n"
      "device GPU-plain 25769803776 2147483648 NVIDIA L4\n"
      "utilization 12 3\n"
      "compute 5300 2147483648\n";
  for (const char* privileged : {"0", "1"}) {
    SCOPED_TRACE(std::string("privileged ") + privileged);
    configure(gpus + "privileged " + privileged + "\n");
    EXPECT_EQ(collect(), (std::vector<std::string>{"1 5300 compute 2048", "2 5100 both 8192",
                                                   "3 5200 compute 1024", "3 5201 compute NA"}));
    ASSERT_EQ(devices_.size(), 4u);
    const GpuDevice &gpu = devices_[0], &plain = devices_[1], &first = devices_[2],
                    &second = devices_[3];
    EXPECT_TRUE(gpu.ok) << gpu.message;
    EXPECT_EQ(gpu.parent, -1);
    EXPECT_FALSE(gpu.utilization_percent.has_value());  // not told under MIG: "?", never 0
    EXPECT_EQ(plain.index, 1);
    EXPECT_EQ(plain.utilization_percent, 12.0);
    EXPECT_EQ(first.index, 2);
    EXPECT_EQ(first.parent, 0);
    EXPECT_EQ(first.instance, 0);
    EXPECT_EQ(first.name, "NVIDIA A100-SXM4-80GB MIG 3g.40gb");
    EXPECT_EQ(first.uuid, "MIG-11111111-aaaa");
    EXPECT_EQ(first.pci, "00000000:07:00.0");
    EXPECT_EQ(first.gpu_instance_id, 1u);
    EXPECT_EQ(first.compute_instance_id, 0u);
    EXPECT_EQ(first.memory_total_bytes, 42949672960u);
    EXPECT_EQ(first.memory_used_bytes, 8589934592u);
    EXPECT_FALSE(first.utilization_percent.has_value());
    EXPECT_EQ(second.instance, 2);  // index 1 has no instance
    EXPECT_EQ(second.gpu_instance_id, 2u);
    EXPECT_EQ(device_label(second), "0/2");
    for (const VramUser& row : rows_)
      if (row.gpu >= 2) {
        EXPECT_TRUE(row.gpu_activity_source) << row.pid;  // its GPU% unknown, not 0
        EXPECT_FALSE(row.gpu_percent.has_value()) << row.pid;
      }
    session_.close();
  }
}

// The v2 memory call, with its version set as the header says, tells the driver's reserved
// memory apart; a library without it counts it as used. The versioned temperature call is
// asked where the library has it.
TEST_F(Nvml, ReservedMemoryAndTheVersionedCallsWhereTheLibraryHasThem) {
  struct {
    const char* variant;
    std::optional<uint64_t> used, reserved;
    const char* temperature_call;
  } cases[] = {
      {"current", 1u << 30, 512u << 20, "temperatureV"},
      {"v2", (1u << 30) + (512u << 20), std::nullopt, "temperature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    configure("device GPU-1 85899345920 1073741824 Tesla\nreserved 536870912\ntemperature 61\n");
    collect(c.variant);
    ASSERT_EQ(devices_.size(), 1u);
    EXPECT_EQ(devices_[0].memory_total_bytes, 85899345920u);
    EXPECT_EQ(devices_[0].memory_used_bytes, c.used);
    EXPECT_EQ(devices_[0].memory_reserved_bytes, c.reserved);
    EXPECT_EQ(devices_[0].temperature_celsius, 61.0);
    const std::vector<std::string> calls = log();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.temperature_call), calls.end());
    session_.close();
  }
}

TEST_F(Nvml, NamesAreReadWithinTheirBufferAndImpossiblePidsAreLeftOut) {
  // The pids straddle the highest one Linux allows on 64-bit systems, 4194304: that one is kept,
  // while one more, zero and the largest 32-bit value are dropped.
  configure(
      "device GPU-7 100 50 Tesla\nunterminated\ncompute 0 1048576\ncompute 4294967295 1048576\n"
      "compute 4194305 1048576\ncompute 4194304 1048576\n");
  EXPECT_EQ(collect(), (std::vector<std::string>{"0 4194304 compute 1"}));
  ASSERT_EQ(devices_.size(), 1u);
  // With no terminator the whole 96-byte buffer is taken as the text and reading stops there.
  EXPECT_EQ(devices_[0].name.size(), 96u);
  EXPECT_EQ(devices_[0].uuid.size(), 96u);
}

// A driver that blocks (here for longer than the test runs) is given up after the limit; the
// session asks it nothing more and does not wait for it to shut down.
TEST_F(Nvml, ABlockedCallIsGivenUpAfterTheLimit) {
  configure("sleep count 120\ndevice GPU-1 100 50 Tesla\n");
  std::string error;
  ASSERT_TRUE(session_.open_file(library("current"), error)) << error;
  std::vector<GpuDevice> devices;
  std::vector<VramUser> rows;
  // A steady clock, so a change of the system time cannot distort the measured wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(session_.collect(devices, rows, error));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, kNvmlTimeLimitSeconds - 0.1);
  EXPECT_EQ(error, kNvmlTimeoutMessage);
  EXPECT_TRUE(session_.wedged());
  // Cleared so that the message checked next must come from the second call and not be left over
  // from the first.
  error.clear();
  EXPECT_FALSE(session_.collect(devices, rows, error));
  EXPECT_EQ(error, kNvmlTimeoutMessage);
  session_.close();
  EXPECT_EQ(read_file(dir_.file("log")).find("shutdown"), std::string::npos);
}

TEST_F(Nvml, InitFailingOrNoLibraryLeavesItClosed) {
  struct {
    const char* name;
    std::string config;  // empty: no file
    std::string library;
    const char* error;
  } cases[] = {
      {"driver not loaded", "init 9\ndevice GPU-1 1 1 x\n", library("current"), "error 9"},
      {"no permission", "init 4\n", library("current"), "error 4"},
      {"no configuration", "", library("current"), "error 9"},
      {"no library", "device GPU-1 1 1 x\n", dir_.file("libnvidia-ml.so.1"), "libnvidia-ml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config.empty())
      unsetenv("NVML_STANDIN_CONFIG");
    else
      configure(c.config);
    std::string error;
    EXPECT_FALSE(session_.open_file(c.library, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_FALSE(session_.is_open());
    std::vector<GpuDevice> devices;
    std::vector<VramUser> rows;
    // Collecting on a session that never opened must report failure, and the close after it must
    // be harmless.
    EXPECT_FALSE(session_.collect(devices, rows, error));
    session_.close();
    // Restores the variable for the next case, since the one without a config removed it.
    setenv("NVML_STANDIN_CONFIG", dir_.file("config").c_str(), 1);
  }
  EXPECT_EQ(read_file(dir_.file("log")).find("shutdown"), std::string::npos);
}

TEST_F(Nvml, ShutDownOnceAfterAnyNumberOfSnapshots) {
  configure("device GPU-1 100 50 Tesla\ncompute 6000 1048576\n");
  collect();
  std::string error;
  // With the one inside collect() this makes four collections on a single open session, which must
  // not start the library again.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(session_.collect(devices_, rows_, error));
  session_.close();
  // The second close must do nothing; otherwise the log would hold two shutdowns.
  session_.close();
  std::vector<std::string> calls = log();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "init"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "shutdown"), 1);
  EXPECT_EQ(calls.back(), "shutdown");
}

TEST_F(Nvml, SnapshotNamesSortsAndPrintsNotAvailable) {
  // Real child processes, because the snapshot looks up command and user names by pid, which
  // made-up pids would not have.
  NamedChild trainer("trainer"), viewer("viewer"), blind("blind-job");
  ASSERT_GT(blind.pid(), 0);
  const std::string t = std::to_string(trainer.pid()), v = std::to_string(viewer.pid()),
                    b = std::to_string(blind.pid());
  // Listed as trainer, blind, viewer, so the expected order of 1024 MiB, 100 MiB and then not
  // available can only come from sorting. The trainer's NA graphics entry must not hide its
  // compute figure.
  configure("device GPU-1 100 50 Tesla\ncompute " + t + " 1073741824\ncompute " + b +
            " NA\ngraphics " + v + " 104857600\ngraphics " + t + " NA\n");
  std::string error;
  ASSERT_TRUE(session_.open_file(library("current"), error)) << error;
  SnapshotPaths paths;
  paths.sysfs = dir_.file("sys");  // no DRM cards: nothing else to look at
  std::filesystem::create_directories(paths.sysfs + "/class/drm");
  Snapshot snap = collect_snapshot_with(&session_, 10, paths);
  ASSERT_EQ(snap.rows.size(), 3u);
  EXPECT_EQ(snap.rows[0].texts->comm, "trainer");
  EXPECT_EQ(snap.rows[0].kind, ProcessKind::both);
  EXPECT_EQ(snap.rows[0].mem_bytes, 1073741824u);
  EXPECT_EQ(snap.rows[1].texts->comm, "viewer");
  EXPECT_EQ(snap.rows[2].texts->comm, "blind-job");
  EXPECT_FALSE(snap.rows[2].mem_bytes.has_value());
  EXPECT_EQ(snap.rows[2].texts->user, snap.rows[0].texts->user);
  EXPECT_FALSE(snap.rows[0].texts->user.empty());
  EXPECT_EQ(snap.status, "vramtally: 3 GPU processes (top 10 by GPU memory)");
  ASSERT_EQ(snap.devices.size(), 1u);

  // Right-aligns a pid in seven columns. The largest Linux pid, 4194304, has seven digits, so the
  // subtraction cannot wrap below zero.
  auto field = [](const std::string& pid) { return std::string(7 - pid.size(), ' ') + pid; };
  EXPECT_EQ(table_text(snap, 10),
            "    PID      GPU MEM  COMMAND\n" + field(t) + "     1.00 GiB  trainer\n" + field(v) +
                "      100 MiB  viewer\n" + field(b) + "          N/A  blind-job\n");

  // Without processes, NVML's answer is "no processes", even beside an amdgpu card.
  configure("device GPU-1 100 50 Tesla\n");
  // The session is still open from the first half, so this also covers opening again without a
  // close in between.
  ASSERT_TRUE(session_.open_file(library("current"), error)) << error;
  std::filesystem::create_directories(paths.sysfs + "/class/drm/card1/device");
  write_file(paths.sysfs + "/class/drm/card1/device/uevent", "DRIVER=amdgpu\n");
  snap = collect_snapshot_with(&session_, 10, paths);
  EXPECT_TRUE(snap.rows.empty());
  EXPECT_EQ(snap.status, kNoProcessesMessage);
  EXPECT_FALSE(snap.probe_ran);
}

// The stat file of a process as the kernel prints it, started at `start` ticks.
std::string stat_text(int pid, const std::string& comm, unsigned long long start) {
  std::string text = std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 4194560";
  for (int field = 10; field <= 52; ++field)
    text += " " + std::to_string(field == 22 ? start : field == 24 ? 100 : 0);
  return text + "\n";
}

// NVML's pids are the host's. Where NVIDIA's device files are to be seen, a shown pid whose
// process here holds none of them is some other process of this namespace: not named, not
// ended, and counted in the summary. One that holds them, or whose files cannot be told, is
// named as before.
TEST_F(Nvml, PidsOfAnotherNamespaceAreNotTakenForTheProcessesHere) {
  DrmTree tree(dir_.file("node"));
  tree.file("root/dev/nvidiactl", "");
  tree.process(6100, "trainer");
  tree.file("proc/6100/stat", stat_text(6100, "trainer", 5000));
  tree.open_file(6100, 3, "/dev/nvidiactl", nullptr);
  tree.open_file(6100, 4, "/dev/nvidia0", nullptr);
  tree.process(6101, "bash");  // the container's own pid 6101, no GPU at all
  tree.file("proc/6101/stat", stat_text(6101, "bash", 7000));
  tree.open_file(6101, 0, "/dev/pts/0", nullptr);
  configure(
      "device GPU-1 100 50 Tesla\ncompute 6100 2097152\ncompute 6101 1048576\n"
      "compute 6102 524288\n");
  std::string error;
  ASSERT_TRUE(session_.open_file(library("current"), error)) << error;
  SnapshotPaths paths;
  paths.procfs = tree.proc();
  paths.sysfs = tree.sys();
  for (const bool files_seen : {true, false}) {
    SCOPED_TRACE(files_seen ? "device files seen" : "no device files to be seen");
    paths.rootfs = files_seen ? dir_.file("node/root") : dir_.file("node/none");
    const Snapshot snap = collect_snapshot_with(&session_, 10, paths);
    ASSERT_EQ(snap.rows.size(), 3u);
    EXPECT_EQ(snap.rows[0].texts->comm, "trainer");
    EXPECT_EQ(snap.rows[0].start_time, 5000u);
    EXPECT_FALSE(snap.rows[0].other_namespace);
    const VramUser& other = snap.rows[1];
    EXPECT_EQ(other.pid, 6101);
    EXPECT_EQ(other.other_namespace, files_seen);
    EXPECT_EQ(other.texts->comm, files_seen ? "?" : "bash");
    EXPECT_EQ(may_offer_end(other, SnapshotOrigin::live), !files_seen);
    EXPECT_EQ(snap.rows[2].texts->comm, "?");  // no such process here: not counted
    EXPECT_EQ(snap.other_namespace_pids, files_seen ? 1 : 0);
    TableView view;
    view.show(snap, 10);
    EXPECT_EQ(view.summary().find("1 pid of another pid namespace not named (give the host's "
                                  "/proc with --procfs, or run in the host's pid namespace)") !=
                  std::string::npos,
              files_seen)
        << view.summary();
  }
}

// Each GPU's instances are listed right under it, wherever they stand among the devices.
TEST(DeviceOrder, InstancesUnderTheirGpu) {
  std::vector<GpuDevice> devices(6);
  for (size_t i = 0; i < devices.size(); ++i) devices[i].index = int(i);
  devices[3].parent = 0, devices[3].instance = 0;
  devices[4].parent = 2, devices[4].instance = 5;
  devices[5].parent = 0, devices[5].instance = 2;
  EXPECT_EQ(device_order(devices), (std::vector<size_t>{0, 3, 5, 1, 2, 4}));
  std::vector<std::string> labels;
  for (size_t i : device_order(devices)) labels.push_back(device_label(devices[i]));
  EXPECT_EQ(labels, (std::vector<std::string>{"0", "0/0", "0/2", "1", "2", "2/5"}));
  devices[4].parent = 9;  // a GPU that is not there: listed where it stands
  EXPECT_EQ(device_order(devices), (std::vector<size_t>{0, 3, 5, 1, 2, 4}));
}

TEST(NvmlVersions, ThirtyTwoByteEntriesOnlyFrom535_43To535_86) {
  struct {
    const char* version;
    size_t size;
  } cases[] = {{"535.43.02", 32}, {"535.85", 32},    {"535.54.03", 32}, {"535.42.01", 24},
               {"535.86.05", 32}, {"535.86.10", 32}, {"535.98", 24},    {"535.104.05", 24},
               {"530.41.03", 24}, {"545.23.06", 24}, {"536.25", 0},     {"537.58", 0},
               {"", 24},          {"535", 24},       {"536", 24},       {"garbage", 24}};
  for (const auto& c : cases) EXPECT_EQ(nvml_v3_entry_size(c.version), c.size) << c.version;
}

}  // namespace
