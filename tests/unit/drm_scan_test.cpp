// The DRM scan against the kernel's own formats: device nodes, regions, figures at their limits,
// long fdinfo texts, odd proc entries, and the cards' names.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "drm_desktop.h"
#include "model.h"
#include "sources/drm.h"
#include "sources/pci_ids.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Scanned {
  DrmScan scan;
  std::vector<GpuDevice> devices;
  std::vector<VramUser> rows;
};

Scanned scan(const DrmTree& t) {
  SnapshotPaths paths;
  paths.procfs = t.proc();
  paths.sysfs = t.sys();
  paths.pci_ids = VRAMTALLY_FIXTURES "/pci.ids";
  Scanned s;
  s.scan = scan_drm(paths, s.devices, s.rows);
  return s;
}

std::string client(const char* driver, int id, const std::string& keys) {
  return std::string(kFdinfoHead) + "drm-driver:\t" + driver + "\ndrm-client-id:\t" +
         std::to_string(id) + "\n" + keys;
}

TEST(DrmRegions, StolenLocalIsTheGpusOwnAndTheRestIsSystemMemory) {
  const std::string text = client("i915", 1,
                                  "drm-resident-system0:\t4 MiB\n"
                                  "drm-resident-local0:\t3 MiB\n"
                                  "drm-resident-stolen-local0:\t1 MiB\n"
                                  "drm-resident-stolen-system0:\t2 MiB\n");
  DrmFdinfo info;
  ASSERT_TRUE(parse_drm_fdinfo(text.data(), text.size(), info));
  EXPECT_EQ(info.device_bytes(), 4u << 20);
  EXPECT_EQ(info.system_bytes(), 6u << 20);
  EXPECT_TRUE(info.has_system_memory());
  // Sums stop at the largest figure instead of wrapping round to a small one.
  const std::string huge = client("amdgpu", 2,
                                  "drm-resident-vram:\t9223372036854775809\n"
                                  "drm-resident-vram1:\t9223372036854775809\n");
  ASSERT_TRUE(parse_drm_fdinfo(huge.data(), huge.size(), info));
  EXPECT_EQ(info.device_bytes(), UINT64_MAX);
  EXPECT_EQ(info.all_bytes(), UINT64_MAX);
}

TEST(DrmProcEntries, OnlyPidsAProcessCanHave) {
  struct {
    const char* name;
    int32_t pid;
  } cases[] = {{"1", 1},          {"4194304", 4194304},
               {"4194305", 0},    {"4294967297", 0},
               {"2147483648", 0}, {"0", 0},
               {"012", 0},        {"12a", 0},
               {"", 0},           {"self", 0},
               {"-5", 0},         {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pid_name(c.name), c.pid);
  }
}

class DrmScanTree : public testing::Test {
 protected:
  TempDir dir_;
  DrmTree t_{dir_.file("tree")};
};

TEST_F(DrmScanTree, ProcessesNamedOutsideThePidRangeAreNotRead) {
  t_.card(0, "DRIVER=i915\nPCI_SLOT_NAME=0000:00:02.0\n");
  const std::string memory = "drm-pdev:\t0000:00:02.0\ndrm-resident-system0:\t8 MiB\n";
  t_.file("proc/4294967297/comm", "wrapped\n");
  for (const char* pid : {"4294967297", "2147483648", "0042"}) {
    const std::string dir = t_.proc() + "/" + pid;
    fs::create_directories(dir + "/fd");
    fs::create_directories(dir + "/fdinfo");
    fs::create_symlink("/dev/dri/renderD128", dir + "/fd/3");
    write_file(dir + "/fdinfo/3", client("i915", 9, memory));
  }
  t_.process(7, "real");
  t_.open_file(7, 3, "/dev/dri/renderD128", client("i915", 10, memory).c_str());
  const Scanned s = scan(t_);
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0].pid, 7);
}

// An fdinfo text is read whole, however many engines and regions it lists; past the bound only
// whole lines count.
TEST_F(DrmScanTree, LongFdinfoTextsAreReadWholeAndACutLineIsDropped) {
  t_.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n");
  std::string engines;
  for (int i = 0; engines.size() < 16384 - 40; ++i)
    engines += "drm-engine-e" + std::to_string(i) + ":\t1 ns\n";
  std::string across = client("amdgpu", 1, engines);
  across.resize(16380, 'x');  // the figure's line starts 4 bytes before 16 KiB
  across += "\ndrm-resident-vram:\t1048576 KiB\n";
  t_.process(10, "long");
  t_.open_file(10, 3, "/dev/dri/renderD128", across.c_str());

  std::string too_long = client("amdgpu", 2, "drm-resident-vram:\t2 MiB\n");
  while (too_long.size() < kMaxFdinfoBytes - 30) too_long += "drm-engine-x:\t1 ns\n";
  too_long.resize(kMaxFdinfoBytes - 10, 'y');
  too_long += "\ndrm-resident-gtt:\t123456789 KiB\n";  // cut by the bound after "123"
  t_.process(11, "too-long");
  t_.open_file(11, 3, "/dev/dri/renderD128", too_long.c_str());

  const Scanned s = scan(t_);
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(s.rows[0].pid, 10);
  EXPECT_EQ(s.rows[0].mem_bytes, 1ull << 30);
  EXPECT_EQ(s.rows[1].pid, 11);
  EXPECT_EQ(s.rows[1].mem_bytes, 2u << 20);
  EXPECT_EQ(s.rows[1].system_mem_bytes, std::nullopt);  // the cut gtt line is not read as "123"
}

TEST_F(DrmScanTree, SumsOfClientsSaturate) {
  t_.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n");
  t_.process(10, "huge");
  for (int fd : {3, 4})
    t_.open_file(10, fd, "/dev/dri/renderD128",
                 client("amdgpu", fd, "drm-resident-vram:\t9223372036854775809\n").c_str());
  const Scanned s = scan(t_);
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0].mem_bytes, UINT64_MAX);
}

// msm's card is bound by the display driver (msm_dpu) while its clients say "msm", on a platform
// bus without drm-pdev: the device node, not the names, tells which card a client is on.
TEST_F(DrmScanTree, ClientsAreOnTheCardOfTheirDeviceNode) {
  t_.card(0, "DRIVER=msm_dpu\nOF_NAME=display-subsystem\n");
  t_.card(1, "DRIVER=i915\nPCI_SLOT_NAME=0000:00:02.0\n");
  t_.process(10, "kwin");
  t_.open_file(10, 3, "/dev/dri/card0",
               client("msm", 3, "drm-total-memory:\t8 MiB\ndrm-resident-memory:\t6 MiB\n").c_str());
  t_.open_file(10, 4, "/dev/dri/renderD128",
               client("msm", 4, "drm-resident-memory:\t2 MiB\n").c_str());
  // A client of the second card that names no PCI address still lands on it.
  t_.open_file(10, 5, "/dev/dri/renderD129",
               client("i915", 5, "drm-resident-system0:\t1 MiB\n").c_str());
  const Scanned s = scan(t_);
  ASSERT_EQ(s.devices.size(), 2u);
  EXPECT_EQ(s.devices[0].driver, "msm_dpu");
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(s.rows[0].gpu, 0);
  EXPECT_EQ(s.rows[0].mem_bytes, 8u << 20);
  EXPECT_EQ(s.rows[1].gpu, 1);
  EXPECT_EQ(s.rows[1].mem_bytes, 1u << 20);
}

TEST_F(DrmScanTree, ADriverWithoutMemoryKeysIsNamed) {
  t_.card(0, "DRIVER=i915\nPCI_SLOT_NAME=0000:00:02.0\n");
  t_.process(10, "Xorg");
  t_.open_file(10, 3, "/dev/dri/card0",
               client("i915", 3, "drm-pdev:\t0000:00:02.0\ndrm-engine-render:\t5 ns\n").c_str());
  const Scanned s = scan(t_);
  EXPECT_TRUE(s.rows.empty());
  EXPECT_EQ(s.scan.unexposed_driver, "i915");
  EXPECT_EQ(not_exposed_message(s.scan.unexposed_driver),
            "vramtally: GPU present (i915) but per-process GPU memory is not exposed on this "
            "system");
  // Once a client of that GPU tells its memory, the GPU is no longer silent.
  t_.open_file(10, 4, "/dev/dri/card0",
               client("i915", 4, "drm-pdev:\t0000:00:02.0\ndrm-resident-system0:\t0\n").c_str());
  EXPECT_EQ(scan(t_).scan.unexposed_driver, "");
}

// On an APU the carve-out is the GPU's own memory and GTT is system memory: the second figure.
TEST_F(DrmScanTree, SystemMemoryIsASecondFigureOnAGpuWithItsOwn) {
  t_.card(0, "DRIVER=amdgpu\nPCI_ID=1002:15BF\nPCI_SLOT_NAME=0000:c4:00.0\n");
  t_.process(10, "game");
  t_.open_file(10, 3, "/dev/dri/renderD128",
               client("amdgpu", 3,
                      "drm-pdev:\t0000:c4:00.0\ndrm-resident-vram:\t30 MiB\n"
                      "drm-resident-gtt:\t900 MiB\ndrm-resident-cpu:\t0\n")
                   .c_str());
  const Scanned s = scan(t_);
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0].mem_bytes, 30u << 20);
  EXPECT_EQ(s.rows[0].system_mem_bytes, 900u << 20);
  EXPECT_EQ(s.devices[0].name, "Phoenix1");
}

TEST_F(DrmScanTree, CardsAreNamedByProductThenPciIdsThenDriver) {
  t_.card(0, "DRIVER=amdgpu\nPCI_ID=1002:73BF\nPCI_SLOT_NAME=0000:03:00.0\n",
          {{"product_name", "AMD Radeon RX 6900 XT\n"}});
  t_.card(1, "DRIVER=amdgpu\nPCI_ID=1002:73BF\nPCI_SLOT_NAME=0000:04:00.0\n");
  t_.card(2, "DRIVER=i915\nPCI_ID=8086:FFFF\nPCI_SLOT_NAME=0000:00:02.0\n");
  t_.card(3, "DRIVER=v3d\n");
  const Scanned s = scan(t_);
  ASSERT_EQ(s.devices.size(), 4u);
  EXPECT_EQ(s.devices[0].name, "AMD Radeon RX 6900 XT");
  EXPECT_EQ(s.devices[1].name, "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
  EXPECT_EQ(s.devices[2].name, "i915");
  EXPECT_EQ(s.devices[3].name, "v3d");
  EXPECT_EQ(
      pci_device_name_in("1234  X\n\t73bf  Not AMD's\n1002  AMD\n\t73bf  Navi 21\n", "1002:73BF"),
      "Navi 21");
  EXPECT_EQ(pci_device_name_in("1002  AMD\n\t73bf  Navi 21\n", "1002:73B"), "");
  EXPECT_EQ(pci_device_name("/nonexistent/pci.ids", "1002:73BF"), "");
}

TEST_F(DrmScanTree, AProcTreeThatCannotBeReadIsAnError) {
  t_.card(0, "DRIVER=i915\nPCI_SLOT_NAME=0000:00:02.0\n");
  fs::remove_all(t_.proc());
  const Scanned s = scan(t_);
  EXPECT_FALSE(s.scan.scanned);
  EXPECT_NE(s.scan.error.find("cannot read the processes in " + t_.proc()), std::string::npos)
      << s.scan.error;
}

}  // namespace

// [SECTION] A repeating driver's scan, which reads only what may have changed

TEST(DrmClientLists, ReadAsTheKernelPrintsThem) {
  const std::string text =
      "             command   tgid dev master a   uid      magic\n"
      "                Xorg   1234   0   y    y     0          0\n"
      "         Web Content   5678 128   n    n  1000          0\n"
      "           <unknown> 4194304 128   n    n     0          0\n"
      "        llama-server 123456 128   n    n  1000          0 ollama-runner\n"
      "\n";
  std::vector<int32_t> pids;
  ASSERT_TRUE(parse_drm_clients(text, pids));
  // The pid in its column however wide, after a name with blanks; newer kernels add a name.
  EXPECT_EQ(pids, (std::vector<int32_t>{1234, 5678, 4194304, 123456}));
  // A name cut short or a line that is no client adds nothing; a text without the header is
  // no list at all.
  pids.clear();
  EXPECT_TRUE(parse_drm_clients(std::string(text, 0, text.find('\n') + 1) + "  short\n", pids));
  EXPECT_TRUE(pids.empty());
  EXPECT_FALSE(parse_drm_clients("Xorg 1234 0 y y 0 0\n", pids));
  EXPECT_FALSE(parse_drm_clients("", pids));
}

// The processes of a node as a repeating driver sees them change, each change scanned with the
// driver's watch and set beside a full walk of the same tree: the figures are the same at every
// step, though the watched scans read only the processes that may have changed. With the
// kernel's client lists, a process that opens the GPU is seen at once; without them, within
// the full walk's span.
class DrmWatchedScan : public DrmScanTree, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    t_.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n");
    for (int pid : {100, 101, 102}) opens(pid, 3, pid - 99, 100 * (pid - 99));
    for (int pid = 103; pid < 110; ++pid) {
      t_.process(pid, "idle");
      t_.open_file(pid, 0, "/dev/pts/0", kFdinfoHead);
    }
  }

  static std::string vram(int id, int mib) {
    return client("amdgpu", id,
                  "drm-pdev:\t0000:03:00.0\ndrm-resident-vram:\t" + std::to_string(mib) +
                      " MiB\ndrm-resident-gtt:\t1 MiB\n");
  }
  // The process (made if need be) opens a client; the client list names it.
  void opens(int pid, int fd, int id, int mib) {
    if (!fs::exists(t_.proc() + "/" + std::to_string(pid))) t_.process(pid, "worker");
    t_.open_file(pid, fd, "/dev/dri/renderD128", vram(id, mib).c_str());
    openers_.push_back(pid);
    write_clients();
  }
  void write_clients() {
    std::string text = "             command   tgid dev master a   uid      magic\n";
    char line[128];
    for (int pid : openers_) {
      if (!fs::exists(t_.proc() + "/" + std::to_string(pid))) continue;
      std::snprintf(line, sizeof line, "%20s %5d %3d   %c    %c %5d %10u\n", "worker", pid, 128,
                    'n', 'n', 1000, 0u);
      text += line;
    }
    t_.file("debug/dri/0/clients", text);
  }

  Scanned scan_at(double now, DrmWatch* watch) {
    SnapshotPaths paths;
    paths.procfs = t_.proc();
    paths.sysfs = t_.sys();
    paths.debugfs = dir_.file(GetParam() ? "tree/debug" : "no-debugfs");
    Scanned s;
    s.scan = scan_drm(paths, s.devices, s.rows, true, watch, now);
    return s;
  }

  static std::string summary(const Scanned& s) {
    std::string out = "unreadable " + std::to_string(s.scan.unreadable_processes) + "\n";
    for (const VramUser& r : s.rows)
      out += std::to_string(r.pid) + " on " + std::to_string(r.gpu) + ": " +
             std::to_string(r.mem_bytes.value_or(0)) + " + " +
             std::to_string(r.system_mem_bytes.value_or(0)) + "\n";
    return out;
  }

  std::vector<int> openers_;
};

TEST_P(DrmWatchedScan, GivesWhatAFullWalkGivesWhileProcessesComeAndGo) {
  const std::string proc = t_.proc();
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"nothing changed", [] {}},
      {"a client's memory grows", [&] { write_file(proc + "/100/fdinfo/3", vram(1, 150)); }},
      {"a new process opens the GPU", [&] { opens(200, 3, 10, 50); }},
      {"a holder ends", [&] { fs::remove_all(proc + "/101"); }},
      {"a holder opens a second client", [&] { opens(100, 4, 11, 20); }},
      {"a holder closes its client",
       [&] {
         fs::remove(proc + "/102/fd/3");
         fs::remove(proc + "/102/fdinfo/3");
       }},
      {"a new process takes an idle one's pid and opens the GPU",
       [&] {
         t_.process(900, "worker");
         t_.open_file(900, 3, "/dev/dri/renderD128", vram(12, 70).c_str());
         fs::remove_all(proc + "/103");
         fs::rename(proc + "/900", proc + "/103");
         openers_.push_back(103);
         write_clients();
       }},
      {"a child inherits a holder's client",
       [&] {
         t_.process(201, "child");
         t_.open_file(201, 5, "/dev/dri/renderD128", vram(1, 150).c_str());
       }},
  };
  DrmWatch watch;
  Scanned first = scan_at(0, &watch);
  EXPECT_TRUE(first.scan.full_walk);
  double now = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    now += 1;
    const Scanned watched = scan_at(now, &watch);
    EXPECT_FALSE(watched.scan.full_walk);
    EXPECT_LE(watched.scan.processes_read, 5u);  // of some ten
    EXPECT_EQ(summary(watched), summary(scan_at(now, nullptr)));
  }
  // A process that held nothing opens the GPU: the client list names it at once; without one,
  // it is seen at the next full walk, kFullWalkSeconds after the last.
  opens(104, 3, 20, 70);
  const std::string full = summary(scan_at(now, nullptr));
  EXPECT_NE(full.find("104 on 0"), std::string::npos) << full;
  const Scanned soon = scan_at(DrmWatch::kFullWalkSeconds - 0.5, &watch);
  if (GetParam())
    EXPECT_EQ(summary(soon), full);
  else
    EXPECT_EQ(summary(soon).find("104 on 0"), std::string::npos) << summary(soon);
  const Scanned later = scan_at(DrmWatch::kFullWalkSeconds, &watch);
  EXPECT_TRUE(later.scan.full_walk);
  EXPECT_EQ(summary(later), full);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutClientLists, DrmWatchedScan, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "ClientLists" : "ProcListing";
                         });
