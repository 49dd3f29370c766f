// The kernel's fdinfo texts of the DRM drivers, and a desktop's processes on five GPUs built
// from them, for the tests of the DRM scan and of the program that prints it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "drm_tree.h"

// amdgpu before the common memory keys: a space before the tab after "gtt:" and "cpu:".
inline const std::string kAmdgpuLegacy = std::string(kFdinfoHead) +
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
inline const std::string kAmdgpuCurrent = std::string(kFdinfoHead) +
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
inline const std::string kI915Discrete = std::string(kFdinfoHead) +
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
inline const std::string kI915Integrated = std::string(kFdinfoHead) +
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
inline const std::string kXeDiscrete = std::string(kFdinfoHead) +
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
inline const std::string kXeIntegrated = std::string(kFdinfoHead) +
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
inline const std::string kV3d = std::string(kFdinfoHead) +
                                "drm-driver:\tv3d\n"
                                "drm-client-id:\t50\n"
                                "drm-engine-render:\t0 ns\n"
                                "drm-total-memory:\t5243392\n"
                                "drm-shared-memory:\t0\n";

// A driver without fdinfo keys of its own.
inline const std::string kNoKeys = kFdinfoHead;

// Copies of a client with another id, or on another card.
inline std::string with(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A desktop's processes on five GPUs: amdgpu (card0), i915 with its own memory (card1), xe
// (card2), an integrated i915 (card3), a v3d on a platform bus (card4).
inline void desktop(DrmTree& t) {
  t.card(0, "DRIVER=amdgpu\nPCI_CLASS=30000\nPCI_ID=1002:73BF\nPCI_SLOT_NAME=0000:03:00.0\n",
         {{"mem_info_vram_total", "17163091968\n"},
          {"mem_info_vram_used", "1073741824\n"},
          {"gpu_busy_percent", "3\n"}});
  t.card(1, "DRIVER=i915\nPCI_SLOT_NAME=0000:05:00.0\n");
  t.card(2, "DRIVER=xe\nPCI_SLOT_NAME=0000:04:00.0\n");
  t.card(3, "DRIVER=i915\nPCI_SLOT_NAME=0000:00:02.0\n");
  t.card(4, "DRIVER=v3d\nOF_NAME=v3d\nOF_COMPATIBLE_0=brcm,2711-v3d\n");
  t.file("sys/class/drm/card0-DP-1/status", "connected\n");
  t.file("sys/class/drm/version", "drm 1.1.0 20060810\n");

  // The service manager keeps a copy of the session's card fd: the client counts at its user.
  t.process(1, "systemd");
  t.open_file(1, 30, "/dev/dri/card0", kAmdgpuLegacy.c_str());
  t.process(1200, "gnome-shell");
  t.open_file(1200, 0, "/dev/null", "pos:\t0\nflags:\t0100002\n");
  t.open_file(1200, 3, "socket:[48213]", "pos:\t0\nflags:\t02\n");
  t.open_file(1200, 12, "/dev/dri/card0", kAmdgpuLegacy.c_str());
  t.open_file(1200, 13, "/dev/dri/renderD128", kAmdgpuLegacy.c_str());  // the same client
  t.open_file(1200, 14, "/dev/dri/renderD128", nullptr);                // closed meanwhile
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
  std::filesystem::create_directories(t.proc() + "/1900");
  t.file("proc/1900/comm", "vanished\n");
  // Not a process.
  t.file("proc/self/comm", "x\n");
  t.file("proc/meminfo", "MemTotal: 1 kB\n");
}

// What the program prints for the desktop (every row fits the default top 10).
inline const char* const kDesktopTable =
    "    PID      GPU MEM  COMMAND\n"
    "   1400     3.00 GiB  blender\n"
    "   1200      512 MiB  gnome-shell\n"
    "   2050      512 MiB  worker-a\n"
    "   1300       43 MiB  firefox\n"
    "   1500       24 MiB  Xorg\n"
    "      1       23 MiB  systemd\n"
    "   1300       23 MiB  firefox\n"
    "   1600        5 MiB  glmark2\n";

// Processes whose open files only root may read: one whose fd directory is closed to others,
// one (as a non-dumpable process) whose fdinfo files are, one whose name imitates a kernel
// thread's flags; and a kernel thread, which does not count.
inline void private_processes(DrmTree& t) {
  t.process(2500, "private");
  t.open_file(2500, 3, "/dev/dri/renderD128", with(kAmdgpuLegacy, "\t10\n", "\t77\n").c_str());
  chmod((t.proc() + "/2500/fd").c_str(), 0700);
  t.process(2600, "setuid-thing");
  t.open_file(2600, 3, "/dev/dri/renderD128", with(kAmdgpuLegacy, "\t10\n", "\t78\n").c_str());
  t.open_file(2600, 4, "/dev/dri/card0", with(kAmdgpuLegacy, "\t10\n", "\t79\n").c_str());
  chmod((t.proc() + "/2600/fdinfo").c_str(), 0700);
  // A kernel thread's fd directory is closed to others too, but it holds no files.
  t.process(2, "kthreadd");
  t.file("proc/2/stat", "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 3 0 0 20 0 1 0 2 0 0\n");
  chmod((t.proc() + "/2/fd").c_str(), 0700);
  t.process(2700, "evil) S 0 0 0 0 -1 2129984");  // a name that imitates the flags
  t.file("proc/2700/stat",
         "2700 (evil) S 0 0 0 0 -1 2129984) S 1 2700 2700 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1\n");
  chmod((t.proc() + "/2700/fd").c_str(), 0700);
}
