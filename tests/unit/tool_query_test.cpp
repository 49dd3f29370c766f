// The tool query: its one line parser, the line reader over any chunks and line ends, the time
// limit that ends the tool's whole group, and what the tool inherits.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <quorvel/csv_log.h>
#include <quorvel/os.h>

#include "model.h"
#include "sources/tool_query.h"
#include "temp_dir.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

TEST(ToolLine, OnlyAPidInRangeAndAWholeDecimalFigureMakeARow) {
  struct {
    std::string line;
    bool ok;
    int32_t pid;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"1234, 500", true, 1234, 500 * kMiB},
      {"  42 ,7", true, 42, 7 * kMiB},
      {"\t9\t,\t0\t ", true, 9, 0},
      {"1, 17592186044415", true, 1, 17592186044415ull * kMiB},  // the largest that fits
      {"4194304, 1", true, 4194304, kMiB},
      {"007, 010", true, 7, 10 * kMiB},
      {std::string(250, ' ') + "77, 3", true, 77, 3 * kMiB},
      {"12, [N/A]", true, 12, std::nullopt},
      {"13 ,  [Insufficient Permissions] ", true, 13, std::nullopt},
      {"14, [Not Supported]", true, 14, std::nullopt},
      {"15, [Unknown Error]", true, 15, std::nullopt},
      // Memory that is not a whole decimal MiB figure that fits.
      {"5, -1", false, 0, 0},
      {"5, 17592186044416", false, 0, 0},
      {"5, 18446744073709551617", false, 0, 0},
      {"5, 99999999999999999999", false, 0, 0},
      {"5, 200abc", false, 0, 0},
      {"5, 0x10", false, 0, 0},
      {"5, 5.9", false, 0, 0},
      {"5, 3 MiB", false, 0, 0},
      {"5, +3", false, 0, 0},
      {"5, 3, 4", false, 0, 0},
      {"5, [N/A", false, 0, 0},
      {"5, [N/A]]", false, 0, 0},
      {"5, [[N/A]", false, 0, 0},
      {std::string("5, [N/\rA]"), false, 0, 0},
      {"5,", false, 0, 0},
      // Pids outside 1..2^22.
      {"0, 5", false, 0, 0},
      {"4194305, 5", false, 0, 0},
      {"2147483648, 5", false, 0, 0},
      {"4294967297, 5", false, 0, 0},
      {"-1, 5", false, 0, 0},
      {"0x10, 5", false, 0, 0},
      {"1 2, 5", false, 0, 0},
      // Not rows at all.
      {"pid, used_gpu_memory [MiB]", false, 0, 0},
      {"No running processes found", false, 0, 0},
      {"", false, 0, 0},
      {"12", false, 0, 0},
      {"12 500", false, 0, 0},
      {std::string("12, 5\0garbage", 13), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int32_t pid = -5;
    std::optional<uint64_t> bytes = 99;
    ASSERT_EQ(parse_tool_line(c.line, pid, bytes), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(bytes, c.bytes);
  }
}

std::vector<std::pair<int32_t, unsigned long long>> read_in_chunks(const std::string& text,
                                                                   size_t chunk) {
  std::vector<VramUser> rows;
  ToolLineReader reader(rows);
  for (size_t at = 0; at < text.size(); at += chunk)
    reader.feed(text.data() + at, std::min(chunk, text.size() - at));
  reader.finish();
  EXPECT_EQ(reader.added(), rows.size());
  std::vector<std::pair<int32_t, unsigned long long>> got;
  for (const VramUser& r : rows) {
    got.push_back({r.pid, r.mem_mib});
    EXPECT_FALSE(r.texts.named());  // naming is the snapshot's business
  }
  return got;
}

TEST(ToolLines, EveryLineEndAndAnyLengthWhateverTheChunks) {
  using Rows = std::vector<std::pair<int32_t, unsigned long long>>;
  const std::string garbage(255, 'x');
  struct {
    const char* name;
    std::string text;
    Rows rows;
  } cases[] = {
      {"LF", "1, 10\n2, 20\n", {{1, 10}, {2, 20}}},
      {"CR LF", "1, 10\r\n2, 20\r\n", {{1, 10}, {2, 20}}},
      {"CR alone", "1, 10\r2, 20\r3, 30", {{1, 10}, {2, 20}, {3, 30}}},
      {"no last line end", "1, 10\n2, 20", {{1, 10}, {2, 20}}},
      {"blank lines", "\n\n1, 10\n\r\n", {{1, 10}}},
      {"250 leading blanks", std::string(250, ' ') + "4242, 777\n", {{4242, 777}}},
      // The tail of a long line is never a row of its own.
      {"a long line then a row", garbage + "4242, 777\n5, 6\n", {{5, 6}}},
      {"a line past the limit", std::string(kMaxToolLine + 10, ' ') + "1, 2\n3, 4\n", {{3, 4}}},
      {"a line at the limit", std::string(kMaxToolLine - 4, ' ') + "1, 2\n", {{1, 2}}},
      {"unknown memory", "8, [N/A]\n9, 1\n", {{8, 0}, {9, 1}}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1), size_t(3), size_t(4096), c.text.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      EXPECT_EQ(read_in_chunks(c.text, chunk), c.rows);
    }
  }
}

// The query asks for each process's GPU too; the uuid must look like one, or be "[N/A]".
TEST(ToolLines, TheGpuUuidOfEachProcess) {
  struct {
    std::string line;
    bool ok;
    const char* uuid;
  } cases[] = {
      {"4242, 300, GPU-5c3e2d1a-0b9e-4c5e-9a7b-2d4e6f8a0c1e", true,
       "GPU-5c3e2d1a-0b9e-4c5e-9a7b-2d4e6f8a0c1e"},
      {"4242, 300 ,\tMIG-1f3d ", true, "MIG-1f3d"},
      {"4242, [N/A], [N/A]", true, ""},
      {"4242, 300", true, ""},
      {"4242, 300, ", false, ""},
      {"4242, 300, 4", false, ""},
      {"4242, 300, GPU-a b", false, ""},
      {"4242, 300, GPU-a, GPU-b", false, ""},
      {"4242, 300, GPU-\x1b[2J", false, ""},
      {"4242, 300, GPU-" + std::string(93, 'a'), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int32_t pid = 0;
    std::optional<uint64_t> bytes;
    std::string uuid = "unchanged";
    ASSERT_EQ(parse_tool_line(c.line, pid, bytes, &uuid), c.ok);
    if (c.ok) {
      EXPECT_EQ(uuid, c.uuid);
    }
  }
}

TEST(ToolGpuLines, IndexUuidAddressNameAndMemory) {
  struct {
    std::string line;
    bool ok;
    int index = 0;
    const char* uuid = "";
    const char* pci = "";
    const char* name = "";
    std::optional<uint64_t> used = {}, total = {};
  } cases[] = {
      {"0, GPU-5c3e, 00000000:01:00.0, NVIDIA A100-SXM4-80GB, 4096, 81920", true, 0, "GPU-5c3e",
       "00000000:01:00.0", "NVIDIA A100-SXM4-80GB", 4096 * kMiB, 81920 * kMiB},
      {"3,GPU-b,00000000:C1:00.0,Tesla, the old one,[N/A],16384", true, 3, "GPU-b",
       "00000000:C1:00.0", "Tesla, the old one", std::nullopt, 16384 * kMiB},
      {"1, GPU-c, 00000000:02:00.0, , 1, 2", true, 1, "GPU-c", "00000000:02:00.0", "nvidia", kMiB,
       2 * kMiB},
      // A MIG pod's line: bracketed words are unknown fields, and the GPU is kept.
      {"2, GPU-d, 00000000:03:00.0, NVIDIA A100, [Insufficient Permissions], [N/A]", true, 2,
       "GPU-d", "00000000:03:00.0", "NVIDIA A100", std::nullopt, std::nullopt},
      {"4, [Insufficient Permissions], [N/A], [Unknown Error], 1, 2", true, 4, "", "", "nvidia",
       kMiB, 2 * kMiB},
      {"[N/A], GPU-e, 00000000:04:00.0, A100, 1, 2", true, -1, "GPU-e", "00000000:04:00.0", "A100",
       kMiB, 2 * kMiB},
      {"index, uuid, pci.bus_id, name, memory.used [MiB], memory.total [MiB]", false},
      {"0, GPU-5c3e, 00000000:01:00.0, A100, 4096", false},
      {"0, 5c3e, 00000000:01:00.0, A100, 4096, 81920", false},
      {"0, GPU-5c3e, 0000\"01:00.0, A100, 4096, 81920", false},
      {"-1, GPU-5c3e, 00000000:01:00.0, A100, 4096, 81920", false},
      {"1024, GPU-5c3e, 00000000:01:00.0, A100, 4096, 81920", false},
      {"0, GPU-5c3e, 00000000:01:00.0, A100, 4096, 4 GiB", false},
      {"No devices were found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int index = -1;
    GpuDevice device;
    // The activity's four figures end every line; their parsing is tested with the activity.
    ASSERT_EQ(parse_tool_gpu_line(c.line + ", [N/A], [N/A], [N/A], [N/A]", index, device), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(device.uuid, c.uuid);
    EXPECT_EQ(device.pci, c.pci);
    EXPECT_EQ(device.name, c.name);
    EXPECT_EQ(device.driver, "nvidia");
    EXPECT_EQ(device.memory_used_bytes, c.used);
    EXPECT_EQ(device.memory_total_bytes, c.total);
  }
}

TEST(ToolLines, UnknownMemoryHasNoBytesAndZeroMib) {
  std::vector<VramUser> rows;
  ToolLineReader reader(rows);
  const std::string text = "8, [Insufficient Permissions]\n9, 3\n";
  reader.feed(text.data(), text.size());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].mem_bytes.has_value());
  EXPECT_EQ(rows[0].mem_mib, 0u);
  EXPECT_EQ(rows[1].mem_bytes, 3 * kMiB);
  EXPECT_EQ(rows[1].mem_mib, 3u);
}

TEST(ToolTotals, SumTheRowsShownAndNeverWrap) {
  auto rows_of = [](std::vector<std::optional<uint64_t>> mib) {
    std::vector<VramUser> rows;
    for (auto m : mib) {
      VramUser r{};
      r.pid = 1;
      if (m) r.mem_bytes = *m * kMiB;
      r.mem_mib = m ? *m : 0;
      rows.push_back(r);
    }
    return rows;
  };
  const uint64_t big = kMaxToolMib;
  struct {
    const char* name;
    std::vector<std::optional<uint64_t>> mib;
    size_t count;
    uint64_t total;
  } cases[] = {
      {"none", {}, 5, 0},
      {"all shown", {10, 20, 30}, 3, 60},
      {"the first two", {10, 20, 30}, 2, 30},
      {"unknown counts nothing", {10, std::nullopt, 5}, 3, 15},
      {"two of the largest", {big, big}, 2, 2 * big},
      {"saturates", std::vector<std::optional<uint64_t>>(2000000, big), 2000000, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(total_mib(rows_of(c.mib), c.count), c.total);
  }
}

// A stand-in tool of the test's own, first on PATH for this object's life.
class ToolScript {
 public:
  explicit ToolScript(const std::string& body) {
    const std::string script = dir_.file("nvidia-smi");
    write_file(script, "#!/bin/sh\n" + body);
    chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "/usr/bin:/bin";
    setenv("PATH", (dir_.path() + ":" + saved_).c_str(), 1);
  }
  ~ToolScript() { setenv("PATH", saved_.c_str(), 1); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  std::string saved_;
};

// Alive and not a zombie (which a container's init may never collect).
bool process_alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(ToolQuery, AToolThatDoesNotAnswerIsEndedWithItsWholeGroup) {
  TempDir dir;
  // The tool prints a row, starts a child that would outlive it, and then never ends.
  ToolScript tool("echo '7, 70'\nsleep 300 &\necho $! >" + dir.file("child") + "\necho $$ >" +
                  dir.file("tool") + "\nwhile :; do sleep 1; done\n");
  std::vector<VramUser> rows;
  bool timed_out = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_tool_query(rows, &timed_out));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(timed_out);
  EXPECT_GE(took, kToolTimeLimitSeconds - 0.05);
  EXPECT_LT(took, kToolTimeLimitSeconds + 2);
  EXPECT_TRUE(rows.empty()) << "an unfinished answer is no answer";
  for (const char* who : {"tool", "child"}) {
    SCOPED_TRACE(who);
    const pid_t pid = std::atoi(read_file(dir.file(who)).c_str());
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 100 && process_alive(pid); ++i) usleep(10000);
    EXPECT_FALSE(process_alive(pid));
  }
}

TEST(ToolQuery, AToolThatAnswersInTimeIsWaitedFor) {
  ToolScript tool("sleep 0.3\nprintf '5, 50\\r6, 60'\n");
  std::vector<VramUser> rows;
  bool timed_out = true;
  EXPECT_TRUE(run_tool_query(rows, &timed_out));
  EXPECT_FALSE(timed_out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].pid, 6);
  EXPECT_EQ(rows[1].mem_mib, 60u);
}

// Whether the tool is there and how it ended, as the source's health says it.
TEST(ToolQuery, AnAnswerSaysWhetherTheToolIsThereAndHowItEnded) {
  struct {
    const char* name;
    const char* body;  // null: no tool on PATH
    bool present, ok;
    const char* message;
    size_t rows;
  } cases[] = {
      {"no tool", nullptr, false, false, "", 0},
      {"succeeds", "echo '5, 50'\n", true, true, "", 1},
      {"fails with its rows", "echo '5, 50'\nexit 9\n", true, false,
       "nvidia-smi exited with status 9", 1},
      {"fails without rows", "exit 6\n", true, false, "nvidia-smi exited with status 6", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir empty;
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "/usr/bin:/bin";
    std::unique_ptr<ToolScript> tool;
    if (c.body)
      tool = std::make_unique<ToolScript>(c.body);
    else
      setenv("PATH", empty.path().c_str(), 1);
    std::vector<VramUser> rows;
    const ToolAnswer answer = query_tool(rows);
    if (!c.body) setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(answer.present, c.present);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.message, c.message);
    EXPECT_EQ(rows.size(), c.rows);
  }
}

TEST(ToolQuery, TheWaitHookIsCalledWhileTheToolRuns) {
  ToolScript tool("sleep 0.5\necho '5, 50'\n");
  static int calls;
  calls = 0;
  int fds[2];
  ASSERT_TRUE(qv_os::make_pipe(fds));
  set_tool_wait_hook({fds[0], [] { ++calls; }});
  qv_os::write_byte(fds[1]);  // "the X connection has something": the hook is called
  std::vector<VramUser> rows;
  EXPECT_TRUE(run_tool_query(rows));
  set_tool_wait_hook({});
  EXPECT_GE(calls, 2);
  close(fds[0]);
  close(fds[1]);
}

// The numbers of this process's descriptors that a child would inherit.
std::vector<int> inheritable_fds() {
  std::vector<int> fds;
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.push_back(fd);
  }
  return fds;
}

// The tool sees its standard descriptors and nothing of ours: not the log, not a pipe's ends.
TEST(ToolQuery, TheToolInheritsNothingOfOurs) {
  TempDir dir;
  // find's own descriptors are on directories (the one it lists, the one it started in).
  ToolScript tool("cd / && exec find /proc/$$/fd -mindepth 1 -printf '%f %l\\n' >" +
                  dir.file("fds") + "\n");
  QvCsvLogger log;
  std::string error;
  ASSERT_TRUE(log.open(dir.file("log.csv"), "vramtally", {"a"}, error)) << error;
  int wake[2];
  ASSERT_TRUE(qv_os::make_pipe(wake));
  const std::vector<int> before = inheritable_fds();  // what the test's own parent gave it
  std::vector<VramUser> rows;
  EXPECT_TRUE(run_tool_query(rows));
  const std::string fds = read_file(dir.file("fds"));
  ASSERT_FALSE(fds.empty());
  for (const std::string& line : split_lines(fds)) {
    SCOPED_TRACE(line);
    const int fd = std::atoi(line.c_str());
    EXPECT_EQ(line.find("log.csv"), std::string::npos);
    const std::string target = line.substr(line.find(' ') + 1);
    if (fd <= 2 || target.rfind("/proc/", 0) == 0 || std::filesystem::is_directory(target))
      continue;
    EXPECT_NE(std::find(before.begin(), before.end(), fd), before.end());
  }
  for (int fd : {log.fd, wake[0], wake[1]})
    EXPECT_EQ(std::find(before.begin(), before.end(), fd), before.end()) << fd;
  close(wake[0]);
  close(wake[1]);
}

}  // namespace
