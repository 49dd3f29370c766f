// The real program in a hostile environment: a tool that never answers, a closed standard
// output, files that are not files, a file size limit. Nothing hangs, lies or is overwritten.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include <X11/Xutil.h>

#include "app_run.h"
#include "cli_run.h"
#include "drm_desktop.h"
#include "png_read.h"
#include "temp_dir.h"
#include "tool_lines.h"

namespace {

const char* const kTimeout = "vramtally: nvidia-smi did not answer within 5 s";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A stuck tool's sleep that no other run of these tests on the machine sleeps: the test's pid in
// its last digits.
std::string this_runs_sleep(const std::string& seconds) {
  return seconds + std::to_string(getpid() % 100000);
}

// Processes running `sleep <seconds>`: the stand-in tool's own child while it sleeps.
int sleepers(const std::string& seconds) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string cmdline = read_file(e.path().string() + "/cmdline");
    const std::string stat = read_file(e.path().string() + "/stat");
    const size_t paren = stat.rfind(')');
    const bool zombie =
        paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
    if (!zombie && cmdline == "sleep" + std::string(1, '\0') + seconds + std::string(1, '\0')) ++n;
  }
  return n;
}

bool no_sleepers_soon(const std::string& seconds) {
  for (int i = 0; i < 200 && sleepers(seconds) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return sleepers(seconds) == 0;
}

// Pixels of the window darker than mid grey in blue: text, grid lines, control frames.
int dark_pixels(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return -1;
  XImage* image = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!image) return -1;
  int dark = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) dark += (XGetPixel(image, x, y) & 0xFF) < 0x80;
  XDestroyImage(image);
  return dark;
}

// The tool sleeps for a length of time no other test uses, so its sleep can be found.
ChildProcess::Options stuck_tool(const std::string& seconds) {
  ChildProcess::Options o;
  o.env["SMI_STANDIN_SLEEP"] = seconds;
  return o;
}

TEST(HostileE2E, AStuckToolIsEndedAfterFiveSecondsAndSaidSo) {
  AppRun app;
  const std::string sleep = this_runs_sleep("41.25");
  ToolLines lines("1, 100\n");
  ChildProcess::Options o = stuck_tool(sleep);
  o.env["SMI_STANDIN_LINES"] = lines.file();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.start({}, o, kStandInToolDir));
  // The window is there, and drawn, before the tool has answered.
  Window w = app.wait_window();
  ASSERT_NE(w, 0u) << app.process().err();
  EXPECT_LT(seconds_since(start), 3.0);
  for (int i = 0; i < 100 && sleepers(sleep) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sleepers(sleep), 1);
  // Another window uncovering it (here: a clear with exposures) is repaired meanwhile.
  EXPECT_GT(dark_pixels(app.display(), w), 500);
  XClearArea(app.display(), w, 0, 0, 0, 0, True);
  XSync(app.display(), False);  // the program may already be repainting: no look at the blank
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GT(dark_pixels(app.display(), w), 500) << "the expose was not answered";
  ASSERT_TRUE(app.process().wait_for_output(std::string(kTimeout) + "\n", 15))
      << app.process().out();
  EXPECT_GE(seconds_since(start), 4.9);
  EXPECT_TRUE(no_sleepers_soon(sleep)) << "the tool's child outlived the limit";
  EXPECT_TRUE(app.close(5));
  EXPECT_EQ(app.process().exit_code(), 0);
  EXPECT_EQ(app.process().out(), std::string(kTimeout) + "\n");
}

TEST(HostileE2E, TheWindowIsDrawnWhileTheToolIsStuck) {
  TempDir dir;
  AppRun app;
  ChildProcess::Options o = stuck_tool("41.5");
  o.cwd = dir.path();
  ASSERT_TRUE(app.start({"--screenshot", "shot.png"}, o, kStandInToolDir));
  ASSERT_TRUE(app.process().wait(20));
  EXPECT_EQ(app.process().exit_code(), 0) << app.process().err();
  DecodedPng png = read_png(dir.file("shot.png"));
  ASSERT_TRUE(png.ok) << png.error;
  // The table's grid and the buttons are drawn: the picture is not all white.
  int dark = 0;
  for (int y = 0; y < png.height; ++y)
    for (int x = 0; x < png.width; ++x) dark += (png.pixel(x, y) & 0xFF) < 0x80;
  EXPECT_GT(dark, 500);
  EXPECT_TRUE(no_sleepers_soon("41.5"));
}

// However the program is asked to stop while the tool runs, it stops at once and takes the
// tool's whole group with it.
TEST(HostileE2E, StoppingDuringASnapshotEndsAtOnceWithTheTool) {
  struct {
    const char* name;
    std::vector<std::string> args;
    int signal;  // 0: the window is closed
    int exit_code, term_signal;
  } cases[] = {
      {"window closed", {}, 0, 0, 0},
      {"window closed while logging", {"--logging", "log.csv"}, 0, 0, 0},
      {"SIGTERM", {}, SIGTERM, -1, SIGTERM},
      {"SIGINT while logging", {"--logging", "log.csv"}, SIGINT, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AppRun app;
    const std::string sleep = this_runs_sleep("42." + std::to_string(&c - cases + 1));
    ChildProcess::Options o = stuck_tool(sleep);
    o.cwd = dir.path();
    ASSERT_TRUE(app.start(c.args, o, kStandInToolDir));
    ASSERT_NE(app.wait_window(), 0u) << app.process().err();
    for (int i = 0; i < 100 && sleepers(sleep) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sleepers(sleep), 1);
    const auto start = std::chrono::steady_clock::now();
    if (c.signal) {
      app.process().signal(c.signal);
      ASSERT_TRUE(app.process().wait(3));
    } else {
      ASSERT_TRUE(app.close(3));
    }
    EXPECT_LT(seconds_since(start), 1.5);
    EXPECT_EQ(app.process().exit_code(), c.exit_code);
    EXPECT_EQ(app.process().term_signal(), c.term_signal);
    EXPECT_TRUE(no_sleepers_soon(sleep));
    if (!c.args.empty()) {
      const std::vector<std::string> rows = split_lines(read_file(dir.file("log.csv")));
      ASSERT_FALSE(rows.empty());
      EXPECT_NE(rows.back().find(",shutdown,"), std::string::npos) << rows.back();
    }
  }
}

TEST(HostileE2E, RefreshClicksDuringASnapshotMakeOneMore) {
  TempDir dir;
  AppRun app;
  ChildProcess::Options o;
  o.env["SMI_STANDIN_SLEEP"] = "1.5";
  o.env["SMI_STANDIN_LOG"] = dir.file("queries");
  ASSERT_TRUE(app.start({}, o, kStandInToolDir));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u);
  for (int i = 0; i < 5; ++i) {
    ChildProcess::Options x;
    x.env["DISPLAY"] = app.display_name();
    RunResult r = run_command(
        {"xdotool", "mousemove", "--window", std::to_string(w), "210", "562", "click", "1"}, x);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const auto start = std::chrono::steady_clock::now();
  // The first snapshot, then one more for all five clicks.
  while (split_lines(read_file(dir.file("queries"))).size() < 2 && seconds_since(start) < 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(split_lines(read_file(dir.file("queries"))).size(), 2u);
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_TRUE(app.close(5));
  EXPECT_LT(seconds_since(closing), 1.0);
  EXPECT_EQ(app.process().exit_code(), 0);
}

// With the standard descriptors closed, the X connection must not become fd 1 and receive the
// table.
TEST(HostileE2E, ClosedStandardDescriptorsDoNotHang) {
  ToolLines lines("1, 100\n2, 200\n");
  for (const char* closing : {">&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    AppRun app;  // only for its X server; this case needs a shell in front of the program
    ChildProcess::Options o;
    o.env["SMI_STANDIN_LINES"] = lines.file();
    o.env["VT"] = VRAMTALLY_BINARY;
    o.env["DISPLAY"] = app.display_name();
    o.env["PATH"] = std::string(kStandInToolDir) + ":" + std::getenv("PATH");
    ChildProcess shell;
    ASSERT_TRUE(shell.start({"/bin/sh", "-c", std::string("exec \"$VT\" ") + closing}, o));
    Window w = wait_for_window(app.display(), kWindowTitle, 10);
    ASSERT_NE(w, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the snapshot is printed
    send_wm_delete(app.display(), w);
    ASSERT_TRUE(shell.wait(5)) << "the program hangs";
    EXPECT_EQ(shell.exit_code(), 0);
  }
}

TEST(HostileE2E, FilesThatAreNotFilesAreRefused) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  ASSERT_TRUE(write_file(dir.file("log.csv"), "keep me\n"));
  std::filesystem::create_directory(dir.file("adir"));
  struct {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"--logging", "fifo"},
       2,
       "error: logging file fifo is a FIFO, not a regular file; refusing to log into it\n"},
      {{"--logging", "/dev/full"},
       2,
       "error: logging file /dev/full is a device, not a regular file; refusing to log into it\n"},
      {{"--logging", "log.csv", "--screenshot", "log.csv"}, 2, ""},
      {{"--logging", "new.csv", "--screenshot", "./new.csv"}, 2, ""},
      {{"--screenshot", "fifo"},
       1,
       "error: cannot write screenshot fifo: it exists and is a FIFO, not a regular file\n"},
      {{"--screenshot", "/dev/null"},
       1,
       "error: cannot write screenshot /dev/null: it exists and is a device, not a regular "
       "file\n"},
      {{"--screenshot", "adir"},
       1,
       "error: cannot write screenshot adir: it exists and is a directory, not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    AppRun app;
    ChildProcess::Options o;
    o.cwd = dir.path();
    ASSERT_TRUE(app.start(c.args, o, kStandInToolDir));
    ASSERT_TRUE(app.process().wait(10)) << "blocked";
    EXPECT_EQ(app.process().exit_code(), c.exit_code);
    if (c.err.empty())
      EXPECT_EQ(
          app.process().err().rfind("error: --logging and --screenshot name the same file", 0), 0u)
          << app.process().err();
    else
      EXPECT_EQ(app.process().err(), c.err);
  }
  EXPECT_EQ(read_file(dir.file("log.csv")), "keep me\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("new.csv")));
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"adir", "fifo", "log.csv"}));
}

TEST(HostileE2E, ALongFileNameAndAPlantedLink) {
  TempDir dir;
  const std::string name = std::string(250, 's') + ".png";  // 254 bytes, the most but one
  ASSERT_TRUE(write_file(dir.file("victim"), "precious"));
  // Links where temporary names used to go, and the target itself a link to a regular file.
  ASSERT_EQ(symlink("victim", dir.file("shot.png").c_str()), 0);
  AppRun app;
  ChildProcess::Options o;
  o.cwd = dir.path();
  ASSERT_TRUE(app.start({"--quiet", "--screenshot", name}, o, kStandInToolDir));
  ASSERT_TRUE(app.process().wait(15));
  EXPECT_EQ(app.process().exit_code(), 0) << app.process().err();
  EXPECT_TRUE(read_png(dir.file(name)).ok);

  AppRun again;
  ASSERT_TRUE(again.start({"--quiet", "--screenshot", "shot.png"}, o, kStandInToolDir));
  ASSERT_TRUE(again.process().wait(15));
  EXPECT_EQ(again.process().exit_code(), 0) << again.process().err();
  EXPECT_EQ(read_file(dir.file("victim")), "precious");  // the link is replaced, not followed
  EXPECT_TRUE(read_png(dir.file("shot.png")).ok);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"shot.png", name, "victim"}));
}

// Past `ulimit -f` writes fail like on a full disk: the screenshot says why, the log keeps only
// whole lines, says once that it is failing, and nothing is killed by SIGXFSZ.
TEST(HostileE2E, AFileSizeLimitFailsWritesWithoutKillingTheProgram) {
  TempDir dir;
  AppRun app;
  ChildProcess shell;
  ChildProcess::Options o;
  o.cwd = dir.path();
  o.env["DISPLAY"] = app.display_name();
  o.env["VT"] = VRAMTALLY_BINARY;
  o.env["PATH"] = std::string(kStandInToolDir) + ":" + std::getenv("PATH");
  // One block of 512 bytes: the header and a few rows fit, the picture does not.
  ASSERT_TRUE(shell.start({"/bin/sh", "-c",
                           "ulimit -f 1; exec \"$VT\" --interval 0.1 --logging log.csv "
                           "--screenshot shot.png"},
                          o));
  ASSERT_TRUE(shell.wait(20));
  EXPECT_EQ(shell.exit_code(), 1);
  EXPECT_EQ(shell.term_signal(), 0);
  const std::string err = shell.err();
  EXPECT_NE(err.find("error: cannot write screenshot shot.png: File too large\n"),
            std::string::npos)
      << err;
  const std::string failing =
      "error: cannot write to logging file log.csv: File too large; trying again at each row\n";
  ASSERT_NE(err.find(failing), std::string::npos) << err;
  EXPECT_EQ(err.find(failing), err.rfind(failing)) << "said once";
  const std::string log = read_file(dir.file("log.csv"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  static const std::regex line(
      "timestamp,app,event,process_count,procs_running|"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ,vramtally,sample,\\d+,\\d+");
  for (const std::string& l : split_lines(log)) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"log.csv"});  // no temporary file left
}

// A small tmpfs of two pages, for a disk that really fills up (ENOSPC); mounting needs root.
class TinyDisk {
 public:
  explicit TinyDisk(const std::string& path) : path_(path) {
    std::filesystem::create_directory(path_);
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=16k") == 0;
  }
  ~TinyDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(HostileE2E, AFullDiskLosesNoWholeRowAndRecovers) {
  TempDir dir;
  TinyDisk disk(dir.file("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  // Three pages for a filler and one for the log, which is nearly full already: once the filler
  // goes, the log has room for far longer than the test takes, however slow the machine.
  ASSERT_TRUE(write_file(dir.file("disk/filler"), std::string(3 * 4096, 'x')));
  std::string log = "timestamp,app,event,process_count,procs_running\n";
  const std::string row = "2024-05-01T12:00:00Z,vramtally,sample,100,1\n";
  while (log.size() + row.size() < 4000) log += row;
  ASSERT_TRUE(write_file(dir.file("disk/log.csv"), log));

  AppRun app;
  ChildProcess::Options o;
  o.cwd = dir.path();
  ASSERT_TRUE(app.start({"--logging", "disk/log.csv", "--interval", "0.1"}, o, kStandInToolDir));
  ASSERT_NE(app.wait_window(), 0u) << app.process().err();
  const std::string failing =
      "error: cannot write to logging file disk/log.csv: No space left on device; trying again "
      "at each row\n";
  const std::string again = "logging file disk/log.csv is written again\n";
  for (int i = 0; i < 100 && app.process().err().find(failing) == std::string::npos; ++i)
    app.process().drain(0.05);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several rows fail meanwhile
  std::filesystem::remove(dir.file("disk/filler"));
  auto recovered = [&] {
    const std::string& err = app.process().err();
    return err.size() >= again.size() &&
           err.compare(err.size() - again.size(), again.size(), again) == 0;
  };
  for (int i = 0; i < 100 && !recovered(); ++i) app.process().drain(0.05);
  EXPECT_TRUE(app.close());
  EXPECT_EQ(app.process().exit_code(), 0);
  // Each time writing fails it is said once, and its recovery once. A row shorter than the last
  // (the process count has fewer digits) may still fit the full disk's last bytes before the
  // filler goes, so there may be more than one such turn, never a failure left unrecovered.
  const std::string err = app.process().err(), turn = failing + again;
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.size() % turn.size(), 0u) << err;
  for (size_t at = 0; at + turn.size() <= err.size(); at += turn.size())
    EXPECT_EQ(err.compare(at, turn.size(), turn), 0) << err;

  const std::string after = read_file(dir.file("disk/log.csv"));
  ASSERT_EQ(after.compare(0, log.size(), log), 0);
  static const std::regex line(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ,vramtally,(sample,\\d+,\\d+|shutdown,,)");
  const std::vector<std::string> added = split_lines(after.substr(log.size()));
  ASSERT_FALSE(added.empty());
  for (const std::string& l : added) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(added.back().substr(20), ",vramtally,shutdown,,");
  EXPECT_EQ(after.back(), '\n');
}

// One amdgpu card with its figures and one process on it, as the kernel prints them.
void one_card_tree(DrmTree& t) {
  const std::string device = "sys/class/drm/card0/device/";
  t.card(0, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n",
         {{"product_name", "Radeon Test\n"},
          {"mem_info_vram_total", "17163091968\n"},
          {"gpu_busy_percent", "42\n"}});
  t.file(device + "hwmon/hwmon0/temp1_input", "61000\n");
  t.file(device + "hwmon/hwmon0/power1_average", "30000000\n");
  t.process(1200, "gnome-shell");
  t.file("proc/1200/cmdline", std::string("gnome-shell\0--mode\0", 19));
  t.open_file(1200, 12, "/dev/dri/card0", kAmdgpuLegacy.c_str());
}

// A made-up tree may hold anything where the kernel's files go: a FIFO, a device, a huge file,
// a number past any range. Each is a file that tells nothing, read at once; nothing else is lost.
TEST(HostileE2E, AMadeUpTreeNeitherBlocksNorFillsTheMemoryNorOverflows) {
  const std::string device = "sys/class/drm/card0/device/";
  const std::string hwmon = device + "hwmon/hwmon0/";
  // The card's name, busy, memory, temperature and power; the process's name and command line.
  const std::string card = "[\"Radeon Test\",42,17163091968,61,30]";
  const std::string shell = "[\"gnome-shell\",\"gnome-shell --mode\"]";
  const std::string past_64_bits = "99999999999999999999\n";
  const struct {
    std::string file;
    std::string content;  // "fifo", "zero" (a link to /dev/zero), else the file's text
    std::string card, process;
  } cases[] = {
      {"", "", card, shell},
      {"proc/1200/cmdline", "fifo", card, "[\"gnome-shell\",\"?\"]"},
      {"proc/1200/cmdline", "zero", card, "[\"gnome-shell\",\"?\"]"},
      {"proc/1200/comm", "fifo", card, "[\"?\",\"gnome-shell --mode\"]"},
      {"proc/1200/fdinfo/12", "fifo", card, "null"},
      {device + "uevent", "fifo", "null", "null"},
      {device + "product_name", "fifo", "[\"amdgpu\",42,17163091968,61,30]", shell},
      {device + "mem_info_vram_total", "fifo", "[\"Radeon Test\",42,null,61,30]", shell},
      {device + "gpu_busy_percent", "fifo", "[\"Radeon Test\",null,17163091968,61,30]", shell},
      {hwmon + "temp1_input", "fifo", "[\"Radeon Test\",42,17163091968,null,30]", shell},
      {hwmon + "temp1_input", "zero", "[\"Radeon Test\",42,17163091968,null,30]", shell},
      // Past 64 bits, or past a percentage's range: not the largest figure, none.
      {device + "gpu_busy_percent", past_64_bits, "[\"Radeon Test\",null,17163091968,61,30]",
       shell},
      {device + "gpu_busy_percent", "101\n", "[\"Radeon Test\",null,17163091968,61,30]", shell},
      {device + "mem_info_vram_total", past_64_bits, "[\"Radeon Test\",42,null,61,30]", shell},
      {hwmon + "temp1_input", past_64_bits, "[\"Radeon Test\",42,17163091968,null,30]", shell},
      {hwmon + "temp1_input", "-" + past_64_bits, "[\"Radeon Test\",42,17163091968,null,30]",
       shell},
      {hwmon + "power1_average", past_64_bits, "[\"Radeon Test\",42,17163091968,61,null]", shell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " as " + (c.content.size() > 20 ? "a long number" : c.content));
    TempDir dir;
    DrmTree tree(dir.file("tree"));
    one_card_tree(tree);
    const std::string path = dir.file("tree/" + c.file);
    if (!c.file.empty()) {
      std::filesystem::remove(path);
      if (c.content == "fifo")
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      else if (c.content == "zero")
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
      else
        ASSERT_TRUE(write_file(path, c.content));
    }
    RunResult r =
        run_vramtally({"--once", "--json", "--procfs", tree.proc(), "--sysfs", tree.sys()},
                      no_display_options("", ""), 10);
    ASSERT_TRUE(r.finished) << "blocked";
    JqResult got =
        jq("[(.devices[0] | select(.) | [.name, .utilization_percent, .memory_total_bytes, "
           ".temperature_celsius, .power_watts]), (.processes[0] | select(.) | [.name, .command])]",
           r.out);
    ASSERT_TRUE(got.ok) << got.err << r.out;
    std::string expected = "[";
    for (const std::string& part : {c.card, c.process})
      if (part != "null") expected += (expected.size() > 1 ? "," : "") + part;
    EXPECT_EQ(got.out, expected + "]") << r.err;
  }
}

// A command line is read up to a bound, however long the file in its place.
TEST(HostileE2E, AHugeCommandLineIsReadUpToItsBound) {
  TempDir dir;
  DrmTree tree(dir.file("tree"));
  one_card_tree(tree);
  const size_t bound = 2 * 1024 * 1024;
  ASSERT_TRUE(write_file(dir.file("tree/proc/1200/cmdline"), std::string(bound + 4096, 'x')));
  RunResult r = run_vramtally({"--once", "--json", "--procfs", tree.proc(), "--sysfs", tree.sys()},
                              no_display_options("", ""), 20);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(jq(".processes[0].command | length", r.out).out, std::to_string(bound));
}

}  // namespace
