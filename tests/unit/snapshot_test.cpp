// The snapshot: tool lines, names from /proc, order, the text table, and the AMD probe.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "named_child.h"
#include "output/output.h"
#include "snapshot.h"
#include "sources/process_info.h"

namespace fs = std::filesystem;

namespace {

VramUser row(int32_t pid, unsigned long long mib, const char* comm) {
  VramUser r{};
  r.pid = pid;
  set_memory(r, mib << 20);
  r.texts.edit().comm = comm;
  return r;
}

// Pids that no process has here: the largest a kernel can hand out is 4194303 (pid_max is at
// most 2^22), and these are near it, far above what this machine's pid counter reaches.
const int32_t kGonePid = 4194304;
std::string gone(int n) { return std::to_string(4194294 + n); }

std::string lines_of(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(SnapshotOrder, MoreMemoryFirstThenLowerPid) {
  std::vector<VramUser> rows = {row(10, 500, "a"), row(3, 500, "b"), row(7, 1000, "c"),
                                row(-1, 500, "d"), row(2, 1, "e")};
  std::sort(rows.begin(), rows.end(), cmp_mem);
  std::vector<int32_t> pids;
  for (const auto& r : rows) pids.push_back(r.pid);
  EXPECT_EQ(pids, (std::vector<int32_t>{7, -1, 3, 10, 2}));
  EXPECT_FALSE(cmp_mem(rows[1], rows[1]));  // strict: std::sort needs it
}

TEST(SnapshotOrder, UnknownMemoryAfterEveryFigureThenBytesPidAndGpu) {
  auto unknown = [](int32_t pid) {
    VramUser r = row(pid, 0, "n/a");
    set_memory(r, std::nullopt);
    return r;
  };
  auto bytes = [](int32_t pid, uint64_t b, int gpu = 0) {
    VramUser r = row(pid, 0, "b");
    set_memory(r, b);
    r.gpu = gpu;
    return r;
  };
  // Within one MiB the bytes still order them; 0 bytes is a figure, not "unknown".
  std::vector<VramUser> rows = {unknown(5),           bytes(9, 0),
                                unknown(2),           bytes(8, (1 << 20) + 1),
                                bytes(4, 1 << 20, 1), bytes(4, 1 << 20, 0)};
  std::sort(rows.begin(), rows.end(), cmp_mem);
  std::vector<std::string> order;
  for (const auto& r : rows)
    order.push_back(std::to_string(r.pid) + (r.mem_bytes ? "/" + std::to_string(r.gpu) : " NA"));
  EXPECT_EQ(order, (std::vector<std::string>{"8/0", "4/0", "4/1", "9/0", "2 NA", "5 NA"}));
  EXPECT_EQ(rows[0].mem_mib, 1u);
  EXPECT_EQ(rows[4].mem_mib, 0u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_FALSE(cmp_mem(rows[i], rows[i]));
}

TEST(SnapshotNames, ControlBytesAreShownAsQuestionMarksAndInvalidUtf8AsReplacementMarks) {
  struct {
    const char* comm;
    const char* shown;
  } cases[] = {
      {"python3", "python3"},
      {"\x1b[2Jgpu", "?[2Jgpu"},
      {"a\tb\177c\001", "a?b?c?"},
      {"caf\xc3\xa9 ~", "caf\xc3\xa9 ~"},  // UTF-8 and '~' (0x7e) are left alone
      {"\302\2332Jx", "?2Jx"},  // CSI as UTF-8 (octal escapes: 0xc2 0x9b): one character, one '?'
      // CSI and NEL as single bytes are no UTF-8: each is U+FFFD, as JSON shows them
      {"\23331m\205",
       "\xef\xbf\xbd"
       "31m\xef\xbf\xbd"},
      {"\xe2\x82\xac\xc2\xa0\xc2",
       "\xe2\x82\xac\xc2\xa0\xef\xbf\xbd"},  // euro, no-break space, cut end
      {"\xe2\x9b", "\xef\xbf\xbd"},          // a cut character with its C1-looking byte: one mark
      {"caf\xe9", "caf\xef\xbf\xbd"},        // Latin-1
      {"", ""},
      // What would turn the row around (RLO, an isolate, a mark) or break it (U+2028, U+2029)
      {"evil\xe2\x80\xaegpj.exe", "evil?gpj.exe"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a?b?c"},
      {"\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c", "?x???"},
      // Their neighbours are characters like any other
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x80\x8d",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x80\x8d"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_name(c.comm), c.shown) << c.shown;
}

// A filter matches in any case, whatever the script, and whatever locale the user has.
TEST(SnapshotNames, AFilterMatchesInAnyCase) {
  struct {
    const char* filter;
    const char* comm;
    bool matches;
  } cases[] = {
      {"PYTHON", "python3", true},
      {"python", "PYTHON3", true},
      {"\xc3\x89T\xc3\x89", "r\xc3\xa9sum\xc3\xa9-\xc3\xa9t\xc3\xa9", true},  // ÉTÉ in été
      {"\xce\xa3\xce\x95\xce\xa1", "\xcf\x83\xce\xb5\xcf\x81\xce\xb2\xce\xb5\xcf\x81",
       true},  // ΣΕΡ in σερβερ
      {"\xd0\xa1\xd0\x95\xd0\xa0\xd0\x92", "\xd1\x81\xd0\xb5\xd1\x80\xd0\xb2\xd0\xb5\xd1\x80",
       true},  // СЕРВ in сервер
      {"\xef\xbc\xa7\xef\xbc\xb0\xef\xbc\xb5", "\xef\xbd\x87\xef\xbd\x90\xef\xbd\x95",
       true},                                          // fullwidth GPU
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},  // Deseret, past the 16-bit plane
      {"\xc3\xa9", "e", false},                        // a letter, not its accent-less one
      {"\xc3\x89", "\xc3\xa8", false},
      {"\xff", "x\xff", true},  // bytes that are no UTF-8 match as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " in " + c.comm);
    VramUser row{};
    row.texts.edit().comm = c.comm;
    EXPECT_EQ(row_matches(row, c.filter), c.matches);
  }
}

TEST(SnapshotNames, ReadFromProcWithoutLineEnd) {
  struct {
    const char* set;
    const char* stored;
  } cases[] = {
      {"trainer", "trainer"},
      {"job\r", "job"},                      // the file holds "job\r\n": both go
      {"gpu\x1b[31mjob", "gpu\x1b[31mjob"},  // stored unchanged; only the display masks it
      {"fifteen-chars-x", "fifteen-chars-x"},
  };
  for (const auto& c : cases) {
    NamedChild child(c.set);
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(read_process_name(child.pid()), c.stored);
  }
  EXPECT_EQ(read_process_name(kGonePid), "?");
}

TEST(SnapshotTable, TopRowsWithMibUpTo1023AndGibFrom1024) {
  Snapshot snapshot;
  snapshot.rows = {row(4242, 1024, "blender"), row(7, 1023, "Xorg"),
                   row(12, 5,
                       "a\x1b"
                       "b"),
                   row(3, 0, "container-job")};
  set_memory(snapshot.rows[3], std::nullopt);  // the driver does not say
  const std::string header = "    PID      GPU MEM  COMMAND\n";
  const std::string lines[] = {
      "   4242     1.00 GiB  blender\n",
      "      7     1023 MiB  Xorg\n",
      "     12        5 MiB  a?b\n",
      "      3          N/A  container-job\n",
  };
  struct {
    long top;
    std::string expect;
  } cases[] = {
      {1, header + lines[0]},
      {2, header + lines[0] + lines[1]},
      {999, header + lines[0] + lines[1] + lines[2] + lines[3]},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table_text(snapshot, c.top), c.expect) << "top " << c.top;
  }
  snapshot.rows = {row(1, 123456789, "huge")};
  EXPECT_EQ(table_text(snapshot, 1), header + "      1 120563.27 GiB  huge\n");
}

// A scratch directory and the stand-in tool first on PATH, both undone afterwards.
class SnapshotRun : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vramtally-snapshot-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "/usr/bin:/bin";
    setenv("PATH", (std::string(VRAMTALLY_FIXTURES "/tool:") + saved_path_).c_str(), 1);
    setenv("SMI_STANDIN_STDERR", "this must not reach our standard error", 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    for (const char* v : {"SMI_STANDIN_LINES", "SMI_STANDIN_STATUS", "SMI_STANDIN_STDERR"})
      unsetenv(v);
    fs::remove_all(dir_);
  }

  void tool_prints(const std::string& text, int status = 0) {
    std::string file = dir_ + "/lines";
    std::ofstream(file) << text;
    setenv("SMI_STANDIN_LINES", file.c_str(), 1);
    setenv("SMI_STANDIN_STATUS", std::to_string(status).c_str(), 1);
  }
  void no_tool() {
    fs::create_directories(dir_ + "/empty");
    setenv("PATH", (dir_ + "/empty").c_str(), 1);  // popen's /bin/sh needs no PATH
  }
  // A sys tree in which card1 is an amdgpu card.
  std::string amd_tree() {
    std::string drm = dir_ + "/sys/class/drm";
    fs::create_directories(drm + "/card0/device");
    fs::create_directories(drm + "/card1/device");
    std::ofstream(drm + "/card1/device/gpu_busy_percent") << "3\n";
    return dir_ + "/sys";
  }

  // Takes a snapshot and shows it on standard output as every mode does; returns what it
  // printed.
  std::string snapshot(long top, Snapshot& result, const std::string& sysfs = "/nonexistent") {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SnapshotPaths paths;
    paths.sysfs = sysfs;
    result = collect_snapshot(top, paths);
    OutputOptions outputs;
    outputs.top = top;
    std::string error;
    EXPECT_TRUE(emit_outputs(result, outputs, error)) << error;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return testing::internal::GetCapturedStdout();
  }

  std::string dir_;
  std::string saved_path_;
};

TEST_F(SnapshotRun, ToolLinesBecomeSortedNamedRows) {
  NamedChild trainer("trainer\x07");
  ASSERT_GT(trainer.pid(), 0);
  std::string p = std::to_string(trainer.pid());
  tool_prints(lines_of({"pid, used_gpu_memory [MiB]", gone(1) + ", 500", "  " + gone(2) + " ,7",
                        "No running processes found", p + ", 2048",
                        std::to_string(kGonePid) + " , 500", gone(3) + ",1023"}));
  const std::string header = "    PID      GPU MEM  COMMAND\n";
  const std::string lines[] = {
      std::string(7 - p.size(), ' ') + p + "     2.00 GiB  trainer?\n",
      gone(3) + "     1023 MiB  ?\n",
      gone(1) + "      500 MiB  ?\n",
      "4194304      500 MiB  ?\n",
      gone(2) + "        7 MiB  ?\n",
  };
  struct {
    long top;
    std::string out;
    const char* status;
  } cases[] = {
      {1, header + lines[0], "vramtally: 5 GPU processes (top 1 by GPU memory)"},
      {2, header + lines[0] + lines[1], "vramtally: 5 GPU processes (top 2 by GPU memory)"},
      {999, header + lines[0] + lines[1] + lines[2] + lines[3] + lines[4],
       "vramtally: 5 GPU processes (top 999 by GPU memory)"},
  };
  Snapshot result;
  for (const auto& c : cases) {
    EXPECT_EQ(snapshot(c.top, result, amd_tree()), c.out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_FALSE(result.probe_ran);
    ASSERT_EQ(result.rows.size(), 5u);  // every row is kept, whatever the top count
  }
  EXPECT_EQ(result.rows[0].pid, trainer.pid());
  EXPECT_EQ(result.rows[0].texts->comm, "trainer\x07");
  EXPECT_EQ(result.rows[0].mem_mib, 2048u);
  EXPECT_EQ(result.rows[2].pid, 4194295);  // the tie at 500 MiB: lower pid first
  EXPECT_EQ(result.rows[3].pid, kGonePid);
}

TEST_F(SnapshotRun, ASecondSnapshotReplacesTheFirst) {
  Snapshot result;
  tool_prints(lines_of({gone(1) + ", 10", gone(2) + ", 20", gone(3) + ", 30"}));
  snapshot(10, result);
  ASSERT_EQ(result.rows.size(), 3u);
  tool_prints(gone(4) + ", 40\n");
  EXPECT_EQ(snapshot(10, result),
            "    PID      GPU MEM  COMMAND\n" + gone(4) + "       40 MiB  ?\n");
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0].pid, 4194298);
  EXPECT_EQ(result.status, "vramtally: 1 GPU processes (top 10 by GPU memory)");
}

TEST_F(SnapshotRun, ToolThatSucceedsWithoutProcessesSkipsTheProbe) {
  Snapshot result;
  tool_prints(gone(1) + ", 10\n");
  snapshot(10, result);
  for (const char* text : {"", "No running processes found\n", "pid, used_gpu_memory [MiB]\n"}) {
    SCOPED_TRACE(text);
    tool_prints(text, 0);
    // An amdgpu card is present, yet the tool's answer wins.
    EXPECT_EQ(snapshot(10, result, amd_tree()), "vramtally: no processes are using the GPU\n");
    EXPECT_EQ(result.status, "vramtally: no processes are using the GPU");
    EXPECT_FALSE(result.probe_ran);
    EXPECT_TRUE(result.rows.empty());
  }
}

TEST_F(SnapshotRun, MissingOrFailingToolLeadsToTheProbe) {
  struct {
    const char* name;
    int status;  // -1: no tool on PATH
    const char* text;
  } cases[] = {
      {"missing", -1, ""},
      {"fails silently", 1, ""},
      {"fails with a message", 6, "NVIDIA-SMI has failed because it couldn't communicate\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status < 0)
      no_tool();
    else
      tool_prints(c.text, c.status);
    for (bool amd : {false, true}) {
      Snapshot result;
      std::string out = snapshot(3, result, amd ? amd_tree() : dir_ + "/no-such-dir");
      const char* message = amd ? kAmdPresentMessage : kNoGpuMessage;
      EXPECT_EQ(out, std::string(message) + "\n");
      EXPECT_EQ(result.status, message);
      EXPECT_TRUE(result.probe_ran);
      EXPECT_TRUE(result.rows.empty());
    }
  }
}

// Many rows in a scrambled order, ties and a process listed twice among them, come out in
// cmp_mem's order with none lost or doubled.
TEST_F(SnapshotRun, ManyRowsComeOutInOrderAndWhole) {
  std::string text;
  std::vector<std::pair<int32_t, unsigned>> listed;
  for (int i = 0; i < 300; ++i) {
    const int32_t pid = 4000000 + (i * 7919) % 300;
    const unsigned mib = unsigned((i * 31) % 17);
    text += std::to_string(pid) + ", " + std::to_string(mib) + "\n";
    listed.emplace_back(pid, mib);
  }
  text += "4000005, 3\n";
  listed.emplace_back(4000005, 3);
  tool_prints(text);
  Snapshot result;
  snapshot(5, result);
  ASSERT_EQ(result.rows.size(), listed.size());
  EXPECT_TRUE(std::is_sorted(result.rows.begin(), result.rows.end(), cmp_mem));
  std::vector<std::pair<int32_t, unsigned>> got;
  for (const VramUser& r : result.rows) got.emplace_back(r.pid, unsigned(r.mem_mib));
  std::sort(got.begin(), got.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(got, listed);
}

TEST_F(SnapshotRun, FailingToolWithProcessLinesStillGivesTheTable) {
  tool_prints(gone(5) + ", 64\n", 3);
  Snapshot result;
  EXPECT_EQ(snapshot(10, result),
            "    PID      GPU MEM  COMMAND\n" + gone(5) + "       64 MiB  ?\n");
  EXPECT_FALSE(result.probe_ran);
}

TEST_F(SnapshotRun, ProbeLooksForGpuBusyPercentUnderCardEntries) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs, files;  // relative to the drm directory
    const char* message;
  } cases[] = {
      {"no directory", {}, {}, nullptr},
      {"empty directory", {"."}, {}, kNoGpuMessage},
      {"entries without card",
       {"renderD128/device", "xcard0/device"},
       {"version", "renderD128/device/gpu_busy_percent", "xcard0/device/gpu_busy_percent"},
       kNoGpuMessage},
      {"card without the node",
       {"card0/device", "card0-DP-1"},
       {"card0/device/vendor"},
       kNoGpuMessage},
      {"a later card with the node",
       {"card0/device", "card0-HDMI-A-1", "card1/device", "renderD129"},
       {"card1/device/gpu_busy_percent"},
       kAmdPresentMessage},
      {"card entry as a plain file", {"."}, {"card0"}, kNoGpuMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string drm = dir_ + "/" + std::to_string(&c - cases);
    for (const auto& d : c.dirs) fs::create_directories(drm + "/" + d);
    for (const auto& f : c.files) std::ofstream(drm + "/" + f) << "0\n";
    EXPECT_STREQ(probe_amd(drm), c.message ? c.message : kNoGpuMessage);
  }
}

}  // namespace
