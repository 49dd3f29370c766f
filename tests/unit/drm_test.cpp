// DRM clients' memory: fdinfo texts as the kernels print them, the cards of sysfs, and a scan
// of a fixture proc tree with every kind of open file a desktop has.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "drm_desktop.h"
#include "snapshot.h"
#include "sources/drm.h"
#include "sources/process_info.h"
#include "temp_dir.h"
#include "view/table_view.h"

namespace fs = std::filesystem;

namespace {

TEST(DrmSize, BytesKibAndMibOnly) {
  struct {
    const char* text;
    bool ok;
    uint64_t bytes;
  } cases[] = {
      {"0", true, 0},
      {"5243392", true, 5243392},
      {"4 KiB", true, 4096},
      {"192 KiB", true, 196608},
      {"16 MiB", true, 16777216},
      {"2\tMiB", true, 2097152},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"", false, 0},
      {"KiB", false, 0},
      {"3 GiB", false, 0},
      {"12 kB", false, 0},
      {"12 KiB extra", false, 0},
      {"12 ", false, 0},
      {"-1", false, 0},
      {"18446744073709551616", false, 0},
      {"18014398509481984 KiB", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t bytes = 7;
    ASSERT_EQ(parse_drm_size(c.text, std::strlen(c.text), bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

TEST(DrmFdinfoText, KeysRegionsAndFigures) {
  struct {
    const char* name;
    std::string text;
    bool client;
    const char* driver;
    const char* pdev;
    std::optional<uint64_t> id;
    bool device_memory;
    uint64_t device_bytes, all_bytes;
  } cases[] = {
      {"amdgpu legacy", kAmdgpuLegacy, true, "amdgpu", "0000:03:00.0", 10, true, 512ull << 20,
       (512ull + 18) << 20},
      // resident wins over the alias and the total
      {"amdgpu current", kAmdgpuCurrent, true, "amdgpu", "0000:03:00.0", 11, true, 44564ull << 10,
       (44564ull << 10) + (2 << 20)},
      {"i915 discrete", kI915Discrete, true, "i915", "0000:05:00.0", 20, true, 3ull << 30,
       (3ull << 30) + (4 << 20)},
      {"i915 integrated", kI915Integrated, true, "i915", "0000:00:02.0", 21, false, 0, 24 << 20},
      // drm-total-cycles-rcs is time, not a region
      {"xe discrete", kXeDiscrete, true, "xe", "0000:04:00.0", 40, true, 23992ull << 10,
       (23992ull + 192) << 10},
      {"xe integrated", kXeIntegrated, true, "xe", "0000:00:02.0", 41, false, 0, 4 << 20},
      {"v3d totals only", kV3d, true, "v3d", "", 50, false, 0, 5243392},
      {"no DRM keys", kNoKeys, false, "", "", std::nullopt, false, 0, 0},
      {"blank in a key", "drm-driver:\tamdgpu\ndrm-memory vram:\t5 KiB\ndrm-client-id:\t3 4\n",
       true, "amdgpu", "", std::nullopt, false, 0, 0},
      {"no line end, CR LF", "drm-driver:  i915\r\ndrm-resident-local0:\t1 KiB", true, "i915", "",
       std::nullopt, true, 1024, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrmFdinfo info;
    ASSERT_EQ(parse_drm_fdinfo(c.text.data(), c.text.size(), info), c.client);
    if (!c.client) continue;
    EXPECT_EQ(info.driver, c.driver);
    EXPECT_EQ(info.pdev, c.pdev);
    EXPECT_EQ(info.client_id, c.id);
    EXPECT_EQ(info.has_device_memory(), c.device_memory);
    EXPECT_EQ(info.device_bytes(), c.device_bytes);
    EXPECT_EQ(info.all_bytes(), c.all_bytes);
  }
}

// The DRM rows a snapshot of the tree shows, in order, as "pid comm user gpu MiB".
std::vector<std::string> row_lines(const Snapshot& snap) {
  std::vector<std::string> lines;
  for (const VramUser& r : snap.rows) {
    char line[400];
    std::snprintf(line, sizeof line, "%d %s %s gpu%d %llu", r.pid, r.texts->comm.c_str(),
                  r.texts->user.c_str(), r.gpu, r.mem_mib);
    lines.push_back(line);
  }
  return lines;
}

// Sources other than DRM say nothing: no NVML session and no tool on PATH.
class DrmSnapshot : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "/usr/bin:/bin";
    fs::create_directories(dir_.file("empty"));
    setenv("PATH", dir_.file("empty").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  Snapshot snapshot(const DrmTree& t) {
    SnapshotPaths paths;
    paths.procfs = t.proc();
    paths.sysfs = t.sys();
    paths.pci_ids = VRAMTALLY_FIXTURES "/pci.ids";
    return collect_snapshot_with(nullptr, 10, paths);
  }

  TempDir dir_;
  std::string saved_path_;
};

const std::vector<std::string> kDesktopRows = {
    "1400 blender root gpu1 3072",     // i915 local0, not its system0
    "1200 gnome-shell root gpu0 512",  // once, not at systemd, not thrice for three fds
    "2050 worker-a root gpu0 512",     // shared with worker-b
    "1300 firefox root gpu0 43",       // resident 44564 KiB
    "1500 Xorg root gpu3 24",          // integrated: system0 and stolen-system0
    "1 systemd root gpu2 23",          // held by systemd processes only; 23992 KiB
    "1300 firefox root gpu2 23",       // xe vram0 only, as much: the lower pid first
    "1600 glmark2 root gpu4 5",        // totals, in bytes
};

TEST_F(DrmSnapshot, EveryClientOnceAtItsHolderWithItsGpusMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "the fixture's owners are root's only when root makes it";
  DrmTree t(dir_.file("tree"));
  desktop(t);
  Snapshot snap = snapshot(t);
  EXPECT_EQ(row_lines(snap), kDesktopRows);
  // Eight rows of seven processes: firefox is on two GPUs.
  EXPECT_EQ(snap.status, "vramtally: 7 GPU processes (top 10 by GPU memory)");
  EXPECT_EQ(snap.unreadable_processes, 0);
  for (const VramUser& r : snap.rows) {
    EXPECT_EQ(r.kind, ProcessKind::drm);
    ASSERT_TRUE(r.mem_bytes.has_value());
  }
  EXPECT_EQ(*snap.rows[1].mem_bytes, 512ull << 20);
  EXPECT_EQ(*snap.rows[3].mem_bytes, 44564ull << 10);
  EXPECT_EQ(*snap.rows[7].mem_bytes, 5243392u);
  // System memory beside the GPU's own: i915 system0, amdgpu gtt and cpu, xe gtt and system;
  // none where the GPU has no memory of its own.
  const std::optional<uint64_t> system[] = {4u << 20, 18u << 20,  18u << 20,  2u << 20,
                                            {},       192u << 10, 192u << 10, {}};
  for (size_t i = 0; i < snap.rows.size(); ++i) {
    SCOPED_TRACE(kDesktopRows[i]);
    EXPECT_EQ(snap.rows[i].system_mem_bytes, system[i]);
  }

  ASSERT_EQ(snap.devices.size(), 5u);
  struct {
    const char* driver;
    const char* name;  // from the fixture's PCI ID database where the card has a PCI_ID
    const char* pci;
    std::optional<uint64_t> total, used;
  } devices[] = {{"amdgpu", "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", "0000:03:00.0",
                  17163091968ull, 1073741824ull},
                 {"i915", "i915", "0000:05:00.0", {}, {}},
                 {"xe", "xe", "0000:04:00.0", {}, {}},
                 {"i915", "i915", "0000:00:02.0", {}, {}},
                 {"v3d", "v3d", "", {}, {}}};
  for (size_t i = 0; i < snap.devices.size(); ++i) {
    SCOPED_TRACE(i);
    const GpuDevice& d = snap.devices[i];
    EXPECT_EQ(d.index, int(i));
    EXPECT_EQ(d.driver, devices[i].driver);
    EXPECT_EQ(d.name, devices[i].name);
    EXPECT_EQ(d.pci, devices[i].pci);
    EXPECT_EQ(d.memory_total_bytes, devices[i].total);
    EXPECT_EQ(d.memory_used_bytes, devices[i].used);
  }
}

// A node's thousands of processes are read on several threads: each row gets its own process's
// name, command line, workload and start time, and a process on two GPUs the same on both rows.
TEST_F(DrmSnapshot, EveryRowOfABusyNodeIsNamedAfterItsOwnProcess) {
  DrmTree t(dir_.file("tree"));
  t.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n");
  t.card(1, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:04:00.0\n");
  const int kProcesses = 1500;
  for (int pid = 100; pid < 100 + kProcesses; ++pid) {
    const std::string id = std::to_string(pid);
    t.process(pid, "w" + id);
    t.file("proc/" + id + "/stat", id + " (w" + id + ") S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 " +
                                       "0 1 0 " + std::to_string(7000 + pid) + " 0 0\n");
    t.file("proc/" + id + "/cmdline", std::string("job\0--id\0", 9) + id);
    t.file("proc/" + id + "/cgroup", "0::/system.slice/job-" + id + ".service\n");
    // Memory falling with the pid, so that the rows come in pid order.
    const std::string kib = std::to_string(10 * (200000 - pid));
    t.open_file(
        pid, 3, "/dev/dri/renderD128",
        with(with(kAmdgpuCurrent, "\t11\n", "\t" + id + "\n"), "\t49152 KiB", "\t" + kib + " KiB")
            .c_str());
    if (pid % 3 == 0)
      t.open_file(pid, 4, "/dev/dri/renderD129",
                  with(kAmdgpuCurrent, "\t11\n", "\t" + id + "\n").c_str());
  }
  SnapshotPaths paths;
  paths.procfs = t.proc();
  paths.sysfs = t.sys();
  const Snapshot snap = collect_snapshot_with(nullptr, 100000, paths);
  ASSERT_EQ(snap.rows.size(), size_t(kProcesses + kProcesses / 3));
  std::map<int32_t, int> rows_of;
  for (const VramUser& row : snap.rows) {
    const std::string id = std::to_string(row.pid);
    SCOPED_TRACE(id);
    ASSERT_TRUE(row.texts.named());
    EXPECT_EQ(row.texts->comm, "w" + id);
    EXPECT_EQ(row.texts->command, "job --id " + id);
    EXPECT_EQ(row.texts->workload.unit, "job-" + id + ".service");
    EXPECT_EQ(row.start_time, uint64_t(7000 + row.pid));
    ++rows_of[row.pid];
  }
  EXPECT_EQ(rows_of.size(), size_t(kProcesses));
  EXPECT_EQ(rows_of[102], 2);
}

// A view that shows only names has only names read: the command line, owner and workload that
// no view shows stay unread.
TEST_F(DrmSnapshot, OnlyWhatTheViewsShowIsRead) {
  DrmTree t(dir_.file("tree"));
  t.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n");
  t.process(700, "trainer");
  t.file("proc/700/cmdline", std::string("python3\0train.py", 16));
  t.file("proc/700/cgroup", "0::/system.slice/trainer.service\n");
  t.open_file(700, 3, "/dev/dri/renderD128", kAmdgpuCurrent.c_str());
  SnapshotPaths paths;
  paths.procfs = t.proc();
  paths.sysfs = t.sys();
  const struct {
    unsigned facts;
    const char* command;
    const char* unit;
    bool owner;
  } cases[] = {{kFactName, "?", "", false},
               {kFactName | kFactCommand, "python3 train.py", "", false},
               {kFactName | kFactWorkload, "?", "trainer.service", false},
               {kFactName | kFactOwner, "?", "", true},
               {kFactsAll, "python3 train.py", "trainer.service", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.facts);
    const Snapshot snap = collect_snapshot_with(nullptr, 10, paths, -1, nullptr, c.facts);
    ASSERT_EQ(snap.rows.size(), 1u);
    EXPECT_EQ(snap.rows[0].texts->comm, "trainer");
    EXPECT_EQ(snap.rows[0].texts->command, c.command);
    EXPECT_EQ(snap.rows[0].texts->workload.unit, c.unit);
    EXPECT_EQ(snap.rows[0].texts->user != "?", c.owner);
  }
}

TEST_F(DrmSnapshot, OwnersByNameOrNumber) {
  DrmTree t(dir_.file("tree"));
  t.card(0, "DRIVER=i915\nPCI_SLOT_NAME=0000:00:02.0\n");
  t.process(10, "mine");
  t.open_file(10, 3, "/dev/dri/card0", kI915Integrated.c_str());
  t.process(11, "nameless");
  t.open_file(11, 3, "/dev/dri/card0", with(kI915Integrated, "\t21\n", "\t22\n").c_str());
  // No login has this number.
  uid_t nameless = 4242;
  while (getpwuid(nameless)) ++nameless;
  const bool root = geteuid() == 0;
  if (root) {  // as the kernel owns a process's directory and its files
    ASSERT_EQ(chown((t.proc() + "/11").c_str(), nameless, nameless), 0);
    ASSERT_EQ(chown((t.proc() + "/11/comm").c_str(), nameless, nameless), 0);
  }
  Snapshot snap = snapshot(t);
  ASSERT_EQ(snap.rows.size(), 2u);
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(snap.rows[0].texts->user, me->pw_name);
  EXPECT_EQ(snap.rows[1].texts->user, root ? std::to_string(nameless) : me->pw_name);
  EXPECT_EQ(process_owner(11, t.proc()), snap.rows[1].texts->user);
  EXPECT_EQ(process_owner(999999, t.proc()), "?");
}

// The unreadable process's files are root's: another user sees the rest and counts it.
TEST_F(DrmSnapshot, ProcessesAnotherUserCannotReadAreCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make files that another user cannot read";
  DrmTree t(dir_.file("tree"));
  desktop(t);
  private_processes(t);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);

  Snapshot as_root = snapshot(t);
  EXPECT_EQ(as_root.rows.size(), kDesktopRows.size() + 2);
  EXPECT_EQ(as_root.unreadable_processes, 0);

  // The same from an unprivileged child, which reports back through a pipe.
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    const Snapshot snap = snapshot(t);
    std::string report = std::to_string(snap.unreadable_processes) + "\n";
    for (const std::string& line : row_lines(snap)) report += line + "\n";
    (void)!write(out[1], report.data(), report.size());
    _exit(0);
  }
  close(out[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, size_t(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string expect = "3\n";
  for (const std::string& line : kDesktopRows) expect += line + "\n";
  EXPECT_EQ(report, expect);
  EXPECT_EQ(unreadable_note(2), "2 processes not readable (root sees them all)");
  EXPECT_EQ(unreadable_note(1), "1 process not readable (root sees them all)");
}

TEST(DrmTable, SummarySaysHowManyProcessesItCouldNotReadAndCellsSayNA) {
  VramUser row{};
  row.pid = 42;
  set_memory(row, 3ull << 20);
  TableView view;
  Snapshot snapshot;
  snapshot.status = "vramtally: 1 GPU processes (top 10 by GPU memory)";
  for (int unreadable : {0, 1, 7}) {
    SCOPED_TRACE(unreadable);
    snapshot.rows = {row};
    snapshot.unreadable_processes = unreadable;
    view.show(snapshot, 10);
    std::string expect = "live: 1 GPU processes; total 3 MiB (0.00 GiB)";
    if (unreadable) expect += "; " + unreadable_note(unreadable);
    EXPECT_EQ(view.summary(), expect);
  }
  // A row whose memory is not known shows it as the text table does.
  set_memory(row, std::nullopt);
  snapshot.rows = {row};
  snapshot.unreadable_processes = 0;
  view.show(snapshot, 10);
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view.cell(0, kColMem), "N/A");
}

TEST_F(DrmSnapshot, StatusWithoutRows) {
  const std::string amd = "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n";
  const std::string old_client = std::string(kFdinfoHead) +
                                 "drm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\n"
                                 "drm-client-id:\t5\ndrm-engine-gfx:\t10 ns\n";
  const std::string empty_client = with(kAmdgpuCurrent, "44564 KiB", "0");
  struct Case {
    const char* name;
    std::string uevent;  // card0's; empty: no card
    std::string fdinfo;  // pid 50's DRM fd; empty: none
    const char* status;
    bool probe_ran;
  } cases[] = {
      {"amdgpu without clients", amd, "", kAmdPresentMessage, true},
      {"amdgpu with a kernel too old", amd, old_client, kAmdPresentMessage, true},
      {"amdgpu without fdinfo keys", amd, kNoKeys, kAmdPresentMessage, true},
      {"amdgpu whose clients hold nothing", amd,
       with(with(empty_client, "2 MiB", "0"), "2 MiB", "0"), kNoProcessesMessage, false},
      {"intel without clients", "DRIVER=i915\nPCI_SLOT_NAME=0000:00:02.0\n", "",
       kNoProcessesMessage, false},
      // NVIDIA's cards are NVML's and the tool's, whose silence it is.
      {"only NVIDIA's card", "DRIVER=nvidia\nPCI_SLOT_NAME=0000:01:00.0\n", "", kNoGpuMessage,
       true},
      {"a card without a driver", "PCI_SLOT_NAME=0000:01:00.0\n", "", kNoGpuMessage, true},
      {"no card", "", "", kNoGpuMessage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrmTree t(dir_.file(std::to_string(&c - cases)));
    if (!c.uevent.empty()) t.card(0, c.uevent);
    t.process(50, "app");
    if (!c.fdinfo.empty()) t.open_file(50, 3, "/dev/dri/renderD128", c.fdinfo.c_str());
    Snapshot snap = snapshot(t);
    EXPECT_TRUE(snap.rows.empty());
    EXPECT_EQ(snap.status, c.status);
    EXPECT_EQ(snap.probe_ran, c.probe_ran);
  }
}

TEST_F(DrmSnapshot, ToolRowsWinOverTheAmdProbe) {
  // The stand-in tool answers; an amdgpu card whose clients report nothing adds no message.
  setenv("PATH", (std::string(VRAMTALLY_FIXTURES "/tool:") + saved_path_).c_str(), 1);
  write_file(dir_.file("lines"), "4194300, 300\n");
  setenv("SMI_STANDIN_LINES", dir_.file("lines").c_str(), 1);
  DrmTree t(dir_.file("tree"));
  t.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n");
  t.card(1, "DRIVER=nvidia\nPCI_SLOT_NAME=0000:01:00.0\n");
  t.process(50, "app");
  t.open_file(50, 3, "/dev/dri/renderD128", kNoKeys.c_str());
  Snapshot snap = snapshot(t);
  unsetenv("SMI_STANDIN_LINES");
  ASSERT_EQ(snap.rows.size(), 1u);
  EXPECT_EQ(snap.rows[0].pid, 4194300);
  EXPECT_EQ(snap.rows[0].gpu, -1);
  EXPECT_EQ(snap.rows[0].mem_bytes, 300ull << 20);
  EXPECT_EQ(snap.status, "vramtally: 1 GPU processes (top 10 by GPU memory)");
  // NVIDIA's card is the tool's, so only the amdgpu card is listed.
  ASSERT_EQ(snap.devices.size(), 1u);
  EXPECT_EQ(snap.devices[0].driver, "amdgpu");
}

TEST_F(DrmSnapshot, ThisMachineHasNoDrmClients) {
  if (fs::exists("/dev/dri")) GTEST_SKIP() << "this machine has DRM devices";
  // The real proc tree, with and without a drm class in sysfs: nothing found, nothing said.
  for (const char* sysfs : {"/sys", "/nonexistent"}) {
    SCOPED_TRACE(sysfs);
    SnapshotPaths paths;
    paths.sysfs = sysfs;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Snapshot snap = collect_snapshot_with(nullptr, 10, paths);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(snap.rows.empty());
    EXPECT_TRUE(snap.devices.empty());
    EXPECT_EQ(snap.status, kNoGpuMessage);
  }
}

}  // namespace
