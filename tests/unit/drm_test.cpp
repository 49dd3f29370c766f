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

#include "drm_tree.h"
#include "snapshot.h"
#include "sources/drm.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// amdgpu before the common memory keys: a space before the tab after "gtt:" and "cpu:".
const std::string kAmdgpuLegacy = std::string(kFdinfoHead) +
                                  "pasid:\t32771\n"
                                  "drm-driver:\tamdgpu\n"
                                  "drm-pdev:\t0000:03:00.0\n"
                                  "drm-client-id:\t10\n"
                                  "drm-memory-vram:\t524288 KiB\n"
                                  "drm-memory-gtt: \t18432 KiB\n"
                                  "drm-memory-cpu: \t0 KiB\n"
                                  "amd-memory-visible-vram:\t524288 KiB\n"
                                  "amd-evicted-vram:\t0 KiB\n"
                                  "amd-evicted-visible-vram:\t0 KiB\n"
                                  "amd-requested-vram:\t524288 KiB\n"
                                  "amd-requested-visible-vram:\t0 KiB\n"
                                  "amd-requested-gtt:\t18432 KiB\n"
                                  "drm-engine-gfx:\t3620812398 ns\n"
                                  "drm-engine-compute:\t0 ns\n";

// amdgpu with the common keys (total, shared, active, resident, purgeable) and the old alias.
const std::string kAmdgpuCurrent = std::string(kFdinfoHead) +
                                   "drm-driver:\tamdgpu\n"
                                   "drm-client-id:\t11\n"
                                   "drm-pdev:\t0000:03:00.0\n"
                                   "pasid:\t32781\n"
                                   "drm-total-cpu:\t0\n"
                                   "drm-shared-cpu:\t0\n"
                                   "drm-active-cpu:\t0\n"
                                   "drm-resident-cpu:\t0\n"
                                   "drm-purgeable-cpu:\t0\n"
                                   "drm-total-gtt:\t2 MiB\n"
                                   "drm-shared-gtt:\t0\n"
                                   "drm-active-gtt:\t0\n"
                                   "drm-resident-gtt:\t2 MiB\n"
                                   "drm-purgeable-gtt:\t0\n"
                                   "drm-total-vram:\t49152 KiB\n"
                                   "drm-shared-vram:\t31952 KiB\n"
                                   "drm-active-vram:\t0\n"
                                   "drm-resident-vram:\t44564 KiB\n"
                                   "drm-purgeable-vram:\t0\n"
                                   "drm-memory-vram:\t49152 KiB\n"
                                   "drm-memory-gtt: \t2048 KiB\n"
                                   "drm-memory-cpu: \t0 KiB\n"
                                   "amd-evicted-vram:\t0 KiB\n"
                                   "drm-engine-gfx:\t1209431 ns\n";

// i915 on a card with its own memory (local0) besides system memory.
const std::string kI915Discrete = std::string(kFdinfoHead) +
                                  "drm-driver:\ti915\n"
                                  "drm-client-id:\t20\n"
                                  "drm-pdev:\t0000:05:00.0\n"
                                  "drm-total-system0:\t4 MiB\n"
                                  "drm-shared-system0:\t0\n"
                                  "drm-active-system0:\t0\n"
                                  "drm-resident-system0:\t4 MiB\n"
                                  "drm-purgeable-system0:\t0\n"
                                  "drm-total-local0:\t3145728 KiB\n"
                                  "drm-resident-local0:\t3145728 KiB\n"
                                  "drm-total-stolen-local0:\t0\n"
                                  "drm-resident-stolen-local0:\t0\n"
                                  "drm-engine-render:\t25662044495 ns\n"
                                  "drm-engine-copy:\t0 ns\n"
                                  "drm-engine-capacity-video:\t2\n";

// i915 integrated: system memory only.
const std::string kI915Integrated = std::string(kFdinfoHead) +
                                    "drm-driver:\ti915\n"
                                    "drm-client-id:\t21\n"
                                    "drm-pdev:\t0000:00:02.0\n"
                                    "drm-total-system0:\t16 MiB\n"
                                    "drm-shared-system0:\t4 MiB\n"
                                    "drm-resident-system0:\t16 MiB\n"
                                    "drm-purgeable-system0:\t0\n"
                                    "drm-total-stolen-system0:\t8 MiB\n"
                                    "drm-resident-stolen-system0:\t8 MiB\n"
                                    "drm-engine-render:\t1 ns\n";

// xe on a discrete card, as its documentation shows it.
const std::string kXeDiscrete = std::string(kFdinfoHead) +
                                "drm-driver:\txe\n"
                                "drm-client-id:\t40\n"
                                "drm-pdev:\t0000:04:00.0\n"
                                "drm-total-system:\t0\n"
                                "drm-shared-system:\t0\n"
                                "drm-active-system:\t0\n"
                                "drm-resident-system:\t0\n"
                                "drm-purgeable-system:\t0\n"
                                "drm-total-gtt:\t192 KiB\n"
                                "drm-shared-gtt:\t0\n"
                                "drm-active-gtt:\t0\n"
                                "drm-resident-gtt:\t192 KiB\n"
                                "drm-total-vram0:\t23992 KiB\n"
                                "drm-shared-vram0:\t16 MiB\n"
                                "drm-active-vram0:\t0\n"
                                "drm-resident-vram0:\t23992 KiB\n"
                                "drm-total-stolen:\t0\n"
                                "drm-resident-stolen:\t0\n"
                                "drm-cycles-rcs:\t28257900\n"
                                "drm-total-cycles-rcs:\t7655183225\n"
                                "drm-engine-capacity-vcs:\t2\n";

// xe integrated: no vram region.
const std::string kXeIntegrated = std::string(kFdinfoHead) +
                                  "drm-driver:\txe\n"
                                  "drm-client-id:\t41\n"
                                  "drm-pdev:\t0000:00:02.0\n"
                                  "drm-total-system:\t1 MiB\n"
                                  "drm-resident-system:\t1 MiB\n"
                                  "drm-total-gtt:\t3 MiB\n"
                                  "drm-resident-gtt:\t3 MiB\n"
                                  "drm-total-cycles-rcs:\t7655183225\n";

// v3d on a platform bus (no drm-pdev), whose objects say nothing of residency: totals only,
// in bytes when not a whole KiB.
const std::string kV3d = std::string(kFdinfoHead) +
                         "drm-driver:\tv3d\n"
                         "drm-client-id:\t50\n"
                         "drm-engine-render:\t0 ns\n"
                         "drm-total-memory:\t5243392\n"
                         "drm-shared-memory:\t0\n";

// A driver without fdinfo keys of its own.
const std::string kNoKeys = kFdinfoHead;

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

// Copies of a client with another id, or on another card.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A desktop's processes on five GPUs: amdgpu (card0), i915 with its own memory (card1), xe
// (card2), an integrated i915 (card3), a v3d on a platform bus (card4).
void desktop(DrmTree& t) {
  t.card(0, "DRIVER=amdgpu\nPCI_CLASS=30000\nPCI_ID=1002:73BF\nPCI_SLOT_NAME=0000:03:00.0\n",
         {{"mem_info_vram_total", "17163091968\n"},
          {"mem_info_vram_used", "1073741824\n"},
          {"gpu_busy_percent", "3\n"}});
  t.card(1, "DRIVER=i915\nPCI_SLOT_NAME=0000:05:00.0\n");
  t.card(2, "DRIVER=xe\nPCI_SLOT_NAME=0000:04:00.0\n");
  t.card(3, "DRIVER=i915\nPCI_SLOT_NAME=0000:00:02.0\n");
  t.card(4, "DRIVER=v3d\nOF_NAME=v3d\nOF_COMPATIBLE_0=brcm,2711-v3d\n");
  t.file("sys/class/drm/card0-DP-1/status", "connected\n");
  t.file("sys/class/drm/renderD128/device/uevent", "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n");
  t.file("sys/class/drm/version", "drm 1.1.0 20060810\n");

  // The service manager keeps a copy of the session's card fd: the client counts at its user.
  t.process(1, "systemd");
  t.open_file(1, 30, "/dev/dri/card0", kAmdgpuLegacy.c_str());
  t.process(1200, "gnome-shell");
  t.open_file(1200, 0, "/dev/null", "pos:\t0\nflags:\t0100002\n");
  t.open_file(1200, 3, "socket:[48213]", "pos:\t0\nflags:\t02\n");
  t.open_file(1200, 12, "/dev/dri/card0", kAmdgpuLegacy.c_str());
  t.open_file(1200, 13, "/dev/dri/renderD128", kAmdgpuLegacy.c_str());  // the same client
  t.open_file(1200, 14, "/dev/dri/renderD128", nullptr);                 // closed meanwhile
  t.open_file(1200, 15, "/dev/dri/card0", kNoKeys.c_str());
  t.process(1300, "firefox");
  t.open_file(1300, 40, "/dev/dri/renderD128", kAmdgpuCurrent.c_str());
  t.open_file(1300, 41, "/dev/dri/renderD130", kXeDiscrete.c_str());
  t.process(1400, "blender");
  t.open_file(1400, 7, "/dev/dri/renderD129", kI915Discrete.c_str());
  t.process(1500, "Xorg");
  t.open_file(1500, 9, "/dev/dri/card3", kI915Integrated.c_str());
  t.process(1600, "glmark2");
  t.open_file(1600, 5, "/dev/dri/renderD132", kV3d.c_str());
  // Only systemd processes hold this one: the lowest pid has it.
  t.process(700, "systemd-logind");
  t.open_file(1, 31, "/dev/dri/card2", with(kXeDiscrete, "\t40\n", "\t42\n").c_str());
  t.open_file(700, 20, "/dev/dri/card2", with(kXeDiscrete, "\t40\n", "\t42\n").c_str());
  // Two ordinary processes share one: the lower pid has it.
  const std::string shared = with(kAmdgpuLegacy, "\t10\n", "\t12\n");
  t.process(2100, "worker-b");
  t.open_file(2100, 4, "/dev/dri/renderD128", shared.c_str());
  t.process(2050, "worker-a");
  t.open_file(2050, 4, "/dev/dri/renderD128", shared.c_str());
  // Nothing allocated: holds no memory.
  t.process(1700, "idle");
  t.open_file(1700, 3, "/dev/dri/renderD128",
              with(with(kAmdgpuLegacy, "\t10\n", "\t13\n"), "524288 KiB\ndrm-memory-gtt: \t18432",
                   "0 KiB\ndrm-memory-gtt: \t0")
                  .c_str());
  // Gone between the listing and the look at its files.
  fs::create_directories(t.proc() + "/1900");
  t.file("proc/1900/comm", "vanished\n");
  // Not a process.
  t.file("proc/self/comm", "x\n");
  t.file("proc/meminfo", "MemTotal: 1 kB\n");
}

// The DRM rows a snapshot of the tree shows, in order, as "pid comm user gpu MiB".
std::vector<std::string> row_lines(const Snapshot& snap) {
  std::vector<std::string> lines;
  for (const VramUser& r : snap.rows) {
    char line[400];
    std::snprintf(line, sizeof line, "%d %s %s gpu%d %llu", r.pid, r.comm, r.user.c_str(), r.gpu,
                  r.mem_mib);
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
  EXPECT_EQ(snap.status, "vramtally: 8 GPU processes (top 10 by GPU memory)");
  EXPECT_EQ(snap.unreadable_processes, 0);
  for (const VramUser& r : snap.rows) {
    EXPECT_EQ(r.kind, ProcessKind::drm);
    ASSERT_TRUE(r.mem_bytes.has_value());
  }
  EXPECT_EQ(*snap.rows[1].mem_bytes, 512ull << 20);
  EXPECT_EQ(*snap.rows[3].mem_bytes, 44564ull << 10);
  EXPECT_EQ(*snap.rows[7].mem_bytes, 5243392u);

  ASSERT_EQ(snap.devices.size(), 5u);
  struct {
    const char* driver;
    const char* pci;
    std::optional<uint64_t> total, used;
  } devices[] = {{"amdgpu", "0000:03:00.0", 17163091968ull, 1073741824ull},
                 {"i915", "0000:05:00.0", {}, {}},
                 {"xe", "0000:04:00.0", {}, {}},
                 {"i915", "0000:00:02.0", {}, {}},
                 {"v3d", "", {}, {}}};
  for (size_t i = 0; i < snap.devices.size(); ++i) {
    SCOPED_TRACE(i);
    const GpuDevice& d = snap.devices[i];
    EXPECT_EQ(d.index, int(i));
    EXPECT_EQ(d.driver, devices[i].driver);
    EXPECT_EQ(d.name, devices[i].driver);
    EXPECT_EQ(d.pci, devices[i].pci);
    EXPECT_EQ(d.memory_total_bytes, devices[i].total);
    EXPECT_EQ(d.memory_used_bytes, devices[i].used);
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
  if (root) {
    ASSERT_EQ(chown((t.proc() + "/11").c_str(), nameless, nameless), 0);
  }
  Snapshot snap = snapshot(t);
  ASSERT_EQ(snap.rows.size(), 2u);
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(snap.rows[0].user, me->pw_name);
  EXPECT_EQ(snap.rows[1].user, root ? std::to_string(nameless) : me->pw_name);
  EXPECT_EQ(process_owner(999999, t.proc()), "?");
}

// The unreadable process's files are root's: another user sees the rest and counts it.
TEST_F(DrmSnapshot, ProcessesAnotherUserCannotReadAreCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make files that another user cannot read";
  DrmTree t(dir_.file("tree"));
  desktop(t);
  t.process(2500, "private");
  t.open_file(2500, 3, "/dev/dri/renderD128", with(kAmdgpuLegacy, "\t10\n", "\t77\n").c_str());
  ASSERT_EQ(chmod((t.proc() + "/2500/fd").c_str(), 0700), 0);
  // A non-dumpable process: its fd directory can be listed but its fdinfo cannot be read.
  t.process(2600, "setuid-thing");
  t.open_file(2600, 3, "/dev/dri/renderD128", with(kAmdgpuLegacy, "\t10\n", "\t78\n").c_str());
  t.open_file(2600, 4, "/dev/dri/card0", with(kAmdgpuLegacy, "\t10\n", "\t79\n").c_str());
  ASSERT_EQ(chmod((t.proc() + "/2600/fdinfo").c_str(), 0700), 0);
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
  std::string expect = "2\n";
  for (const std::string& line : kDesktopRows) expect += line + "\n";
  EXPECT_EQ(report, expect);
  EXPECT_EQ(unreadable_note(2), "2 processes not readable (root sees them all)");
  EXPECT_EQ(unreadable_note(1), "1 process not readable (root sees them all)");
}

TEST_F(DrmSnapshot, StatusWithoutRows) {
  const std::string amd = "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n";
  const std::string old_client = std::string(kFdinfoHead) +
                                 "drm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\n"
                                 "drm-client-id:\t5\ndrm-engine-gfx:\t10 ns\n";
  const std::string empty_client = with(kAmdgpuCurrent, "44564 KiB", "0");
  struct Case {
    const char* name;
    std::string uevent;      // card0's; empty: no card
    std::string fdinfo;      // pid 50's DRM fd; empty: none
    const char* status;
    bool probe_ran;
  } cases[] = {
      {"amdgpu without clients", amd, "", kAmdPresentMessage, true},
      {"amdgpu with a kernel too old", amd, old_client, kAmdPresentMessage, true},
      {"amdgpu without fdinfo keys", amd, kNoKeys, kAmdPresentMessage, true},
      {"amdgpu whose clients hold nothing",
       amd, with(with(empty_client, "2 MiB", "0"), "2 MiB", "0"), kNoProcessesMessage, false},
      {"intel without clients", "DRIVER=i915\nPCI_SLOT_NAME=0000:00:02.0\n", "",
       kNoProcessesMessage, false},
      // NVIDIA's cards are NVML's and the tool's, whose silence it is.
      {"only NVIDIA's card", "DRIVER=nvidia\nPCI_SLOT_NAME=0000:01:00.0\n", "",
       kNoGpuMessage, true},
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
  write_file(dir_.file("lines"), "4194400, 300\n");
  setenv("SMI_STANDIN_LINES", dir_.file("lines").c_str(), 1);
  DrmTree t(dir_.file("tree"));
  t.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n");
  t.card(1, "DRIVER=nvidia\nPCI_SLOT_NAME=0000:01:00.0\n");
  t.process(50, "app");
  t.open_file(50, 3, "/dev/dri/renderD128", kNoKeys.c_str());
  Snapshot snap = snapshot(t);
  unsetenv("SMI_STANDIN_LINES");
  ASSERT_EQ(snap.rows.size(), 1u);
  EXPECT_EQ(snap.rows[0].pid, 4194400);
  EXPECT_EQ(snap.rows[0].gpu, -1);
  EXPECT_EQ(snap.rows[0].mem_bytes, 300ull << 20);
  EXPECT_EQ(snap.status, "vramtally: 1 GPU processes (top 10 by GPU memory)");
  // NVIDIA's card is the tool's, so only the amdgpu card is listed.
  ASSERT_EQ(snap.devices.size(), 1u);
  EXPECT_EQ(snap.devices[0].driver, "amdgpu");
}

TEST_F(DrmSnapshot, ThisMachineHasNoDrmClients) {
  if (fs::exists("/dev/dri")) GTEST_SKIP() << "this machine has DRM devices";
  // The scan of the real proc tree (with sysfs unknown, it looks) finds nothing, says nothing.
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
