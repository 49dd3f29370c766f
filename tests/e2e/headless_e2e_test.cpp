// --once, --headless, --json and --metrics: the real binary with no display at all.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "app_run.h"
#include "cli_run.h"
#include "drm_desktop.h"
#include "named_child.h"

namespace fs = std::filesystem;

namespace {

const std::string kNoGpu = "vramtally: no GPU found (no nvidia-smi output, no amdgpu sysfs node)";
const std::string kAmd =
    "vramtally: GPU present (amdgpu) but per-process GPU memory is not exposed on this system";
constexpr unsigned long long kMiB = 1024 * 1024;

std::string pid_text(pid_t pid) { return std::to_string(pid); }

// The bytes of a literal, NULs included.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// A table row as the text table prints it: pid, memory, name.
std::string table_row(pid_t pid, const char* memory, const std::string& name) {
  char line[128];
  std::snprintf(line, sizeof line, "%7d %12s  %s\n", int(pid), memory, name.c_str());
  return line;
}

// The command line as the kernel keeps it, NULs as spaces.
std::string command_line_of(pid_t pid) {
  std::string raw = read_file("/proc/" + pid_text(pid) + "/cmdline");
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

// utime + stime of a process, in clock ticks, from /proc/<pid>/stat.
long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + pid_text(pid) + "/stat");
  size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return -1;
  unsigned long utime = 0, stime = 0;
  // After the name: state, then fields 4..13, then utime (14) and stime (15).
  if (std::sscanf(stat.c_str() + end_of_name + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  return long(utime + stime);
}

// The fields that do not depend on the machine, for the processes, as jq writes them.
const char* const kProcessFields =
    ".processes | map([.pid, .gpu, .kind, .memory_bytes, .name, .command])";

TEST(OnceE2E, TextTableLikeTheWindowsWithTopRows) {
  NamedChild big("trainer\x1b[1m"), small("eval");
  ASSERT_GT(big.pid(), 0);
  ASSERT_GT(small.pid(), 0);
  ToolLines lines(pid_text(small.pid()) + ", 300\n" + pid_text(big.pid()) +
                  ", 24576\n4194301, 1023\nNo running processes found\n");
  const std::string header = "    PID      GPU MEM  COMMAND\n";
  const std::string first = table_row(big.pid(), "24.00 GiB", "trainer?[1m");
  const std::string second = table_row(4194301, "1023 MiB", "?");
  const std::string third = table_row(small.pid(), "300 MiB", "eval");
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--once"}, header + first + second + third},
      {{"--once", "--top", "2"}, header + first + second},
      {{"--once", "--top=1"}, header + first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = run_vramtally(c.args, no_display_options(lines.file()));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(OnceE2E, JsonDocumentOfTheStandInsProcesses) {
  NamedChild trainer("trainer"), viewer("viewer");
  ASSERT_GT(trainer.pid(), 0);
  ASSERT_GT(viewer.pid(), 0);
  ToolLines lines(pid_text(viewer.pid()) + ", 512\n" + pid_text(trainer.pid()) +
                  ", 8192\n4194301, 1024\n");
  RunResult r = run_vramtally({"--once", "--json"}, no_display_options(lines.file()));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one document on one line";

  JqResult shape =
      jq("[(.time | test(\"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$\")), "
         "(.host | type), .status, .ok, .devices, "
         "(.processes | map(.user == null or (.user | type) == \"string\") | all)]",
         r.out);
  ASSERT_TRUE(shape.ok) << shape.err << r.out;
  EXPECT_EQ(shape.out,
            "[true,\"string\",\"vramtally: 3 GPU processes (top 10 by GPU memory)\",true,[],true]");

  JqResult processes = jq(kProcessFields, r.out);
  ASSERT_TRUE(processes.ok) << processes.err;
  const std::string command = command_line_of(trainer.pid());  // a fork of this test program
  EXPECT_EQ(processes.out, "[[" + pid_text(trainer.pid()) + ",null,\"compute\"," +
                               std::to_string(8192 * kMiB) + ",\"trainer\",\"" + command +
                               "\"],[4194301,null,\"compute\"," + std::to_string(1024 * kMiB) +
                               ",\"?\",\"?\"],[" + pid_text(viewer.pid()) + ",null,\"compute\"," +
                               std::to_string(512 * kMiB) + ",\"viewer\",\"" + command + "\"]]");

  r = run_vramtally({"--once", "--json", "--top", "1"}, no_display_options(lines.file()));
  EXPECT_EQ(jq(".processes | map(.pid)", r.out).out, "[" + pid_text(trainer.pid()) + "]");
}

// A fixture proc tree: each process's comm and cmdline are files the test writes.
TEST(OnceE2E, FixtureProcTreeGivesNamesAndCommandLines) {
  TempDir proc;
  struct {
    int pid;
    std::string comm, cmdline;
    const char* name_json;
    const char* command_json;
  } processes[] = {
      {4194300, "llama-server\n", bytes("/usr/bin/llama-server\0-m\0model.gguf\0"),
       "\"llama-server\"", "\"/usr/bin/llama-server -m model.gguf\""},
      {4194301, "py\"th\\on\n", bytes("python3\0-c\0print(\"\\x1b\")\0"), "\"py\\\"th\\\\on\"",
       "\"python3 -c print(\\\"\\\\x1b\\\")\""},
      // Control bytes in a command line are shown as '?'; invalid UTF-8 becomes U+FFFD.
      {4194302, "caf\xc3\xa9\xff\n", bytes("job\x1b[2J\0\xfe\0"), "\"caf\xc3\xa9\xef\xbf\xbd\"",
       "\"job?[2J \xef\xbf\xbd\""},
      {4194303, "", "", "\"?\"", "\"?\""},  // a kernel thread: empty files
  };
  std::string tool;
  int mib = 4000;
  for (const auto& p : processes) {
    const std::string dir = proc.file(std::to_string(p.pid));
    fs::create_directory(dir);
    if (!p.comm.empty()) write_file(dir + "/comm", p.comm);
    write_file(dir + "/cmdline", p.cmdline);
    tool += std::to_string(p.pid) + ", " + std::to_string(mib--) + "\n";
  }
  ToolLines lines(tool);
  RunResult r = run_vramtally({"--once", "--json", "--procfs", proc.path()},
                              no_display_options(lines.file()));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  JqResult got = jq(".processes | map([.pid, .name, .command])", r.out);
  ASSERT_TRUE(got.ok) << got.err << r.out;
  std::string expected = "[";
  for (const auto& p : processes) {
    if (expected.size() > 1) expected += ",";
    expected += "[" + std::to_string(p.pid) + "," + p.name_json + "," + p.command_json + "]";
  }
  EXPECT_EQ(got.out, expected + "]");

  // The same tree as text: names as the window shows them.
  r = run_vramtally({"--once", "--procfs=" + proc.path()}, no_display_options(lines.file()));
  EXPECT_NE(r.out.find(table_row(4194301, "3.91 GiB", "py\"th\\on")), std::string::npos) << r.out;
}

// JSON of more rows than a batch names each batch as it is written: the same document as the
// one whose rows are all named first (as a metrics file beside it asks), a process whose rows
// fall in two batches named in both.
TEST(OnceE2E, ThousandsOfJsonRowsAreNamedAsTheyAreWritten) {
  TempDir proc;
  std::string tool;
  const int count = 5000;
  for (int i = 0; i < count; ++i) {
    const int pid = 100000 + i;
    const std::string dir = proc.file(std::to_string(pid));
    fs::create_directory(dir);
    write_file(dir + "/comm", "worker-" + std::to_string(pid) + "\n");
    write_file(dir + "/cmdline", bytes("python3\0train.py\0") + std::to_string(pid));
    tool += std::to_string(pid) + ", " + std::to_string(20000 - i) + "\n";
  }
  tool += "100000, 1\n";  // the first process again, on another GPU: the last row
  ToolLines lines(tool);
  TempDir dir;
  auto document = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"--once", "--json",   "--top",
                                     "100000", "--procfs", proc.path()};
    args.insert(args.end(), more.begin(), more.end());
    RunResult r = run_vramtally(args, no_display_options(lines.file()), 60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const size_t after_time = r.out.find(",\"host\":");
    return after_time == std::string::npos ? r.out : r.out.substr(after_time);
  };
  const std::string as_written = document({});
  const std::string named_first = document({"--metrics", dir.file("v.prom")});
  EXPECT_EQ(as_written, named_first);
  JqResult got =
      jq(".processes | [length, .[0].name, .[4096].name, .[-1].pid, .[-1].name, "
         ".[-1].command]",
         as_written.empty() ? "" : "{\"time\":null" + as_written);
  ASSERT_TRUE(got.ok) << got.err;
  EXPECT_EQ(got.out,
            "[5001,\"worker-100000\",\"worker-104096\",100000,\"worker-100000\","
            "\"python3 train.py 100000\"]");
}

// Names a process can give itself, through JSON (read back by jq, as code points) and through
// the metrics file (checked by promtool, and its label as written).
TEST(OnceE2E, HostileNamesGiveValidJsonAndMetrics) {
  const int fffd = 0xfffd;
  struct {
    const char* set;
    std::vector<int> code_points;  // of the JSON name
    std::string label;             // the metrics file's name="..."
  } cases[] = {
      {"say \"hi\" \\ ok",
       {'s', 'a', 'y', ' ', '"', 'h', 'i', '"', ' ', '\\', ' ', 'o', 'k'},
       "name=\"say \\\"hi\\\" \\\\ ok\""},
      {"line1\nline2", {'l', 'i', 'n', 'e', '1'}, "name=\"line1\""},  // comm's first line
      {"\x1b[31mred\x07", {27, '[', '3', '1', 'm', 'r', 'e', 'd', 7}, "name=\"\x1b[31mred\x07\""},
      {"tab\there", {'t', 'a', 'b', 9, 'h', 'e', 'r', 'e'}, "name=\"tab\there\""},
      {"bad\xff\xfeutf",
       {'b', 'a', 'd', fffd, fffd, 'u', 't', 'f'},
       "name=\"bad\xef\xbf\xbd\xef\xbf\xbdutf\""},
      {"\xc2\x9b"
       "2J\xe2\x82",
       {0x9b, '2', 'J', fffd},
       "name=\"\xc2\x9b"
       "2J\xef\xbf\xbd\""},
  };
  std::vector<std::unique_ptr<NamedChild>> children;
  std::string tool;
  int mib = 100;
  for (const auto& c : cases) {
    children.push_back(std::make_unique<NamedChild>(c.set));
    ASSERT_GT(children.back()->pid(), 0);
    tool += pid_text(children.back()->pid()) + ", " + std::to_string(mib--) + "\n";
  }
  ToolLines lines(tool);
  TempDir out;
  const std::string metrics = out.file("vramtally.prom");
  RunResult r = run_vramtally({"--once", "--json", "--metrics", metrics, "--metrics-pids"},
                              no_display_options(lines.file()));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line, whatever the names hold";
  JqResult names = jq(".processes | map([.pid, (.name | explode)])", r.out);
  ASSERT_TRUE(names.ok) << names.err << r.out;
  std::string expected = "[";
  for (size_t i = 0; i < children.size(); ++i) {
    expected += (i ? ",[" : "[") + pid_text(children[i]->pid()) + ",[";
    for (size_t k = 0; k < cases[i].code_points.size(); ++k)
      expected += (k ? "," : "") + std::to_string(cases[i].code_points[k]);
    expected += "]]";
  }
  EXPECT_EQ(names.out, expected + "]");

  EXPECT_EQ(promtool_check(metrics), "");
  const std::string text = read_file(metrics);
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::string labels = ",pid=\"" + pid_text(children[i]->pid()) + "\"} ";
    const size_t at = text.find(labels);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(0, at);
    EXPECT_EQ(line.substr(line.rfind(",name=") + 1), cases[i].label) << line;
  }
}

// Whatever source filled the snapshot: NVML's two lists on two GPUs (the stand-in library) and
// DRM clients of a desktop's GPUs (fixture trees), each through JSON and the metrics file.
TEST(OnceE2E, DevicesAndKindsFromNvmlAndDrm) {
  NamedChild trainer("trainer"), compositor("kwin_wayland");
  ASSERT_GT(compositor.pid(), 0);
  const std::string t = pid_text(trainer.pid()), c = pid_text(compositor.pid());
  const passwd* account = getpwuid(geteuid());  // the owner of the children and of the tree
  ASSERT_NE(account, nullptr);
  const std::string me = account->pw_name;
  TempDir dir;
  write_file(dir.file("nvml"),
             "driver 550.54.14\n"
             "device GPU-a 85899345920 4294967296 NVIDIA A100\n"
             "compute " +
                 t +
                 " 25769803776\n"
                 "graphics " +
                 t +
                 " 25769803776\n"
                 "graphics " +
                 c +
                 " 805306368\n"
                 "device GPU-b 25769803776 1048576 NVIDIA RTX 4090\n"
                 "graphics " +
                 c + " 104857600\n");
  ChildProcess::Options nvml = no_display_options("", "");
  nvml.env["LD_LIBRARY_PATH"] = std::string(VRAMTALLY_NVML_STANDIN) + "/current";
  nvml.env["NVML_STANDIN_CONFIG"] = dir.file("nvml");
  RunResult r = run_vramtally({"--once", "--json", "--metrics", dir.file("nvml.prom")}, nvml);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  JqResult got =
      jq("[(.devices | map([.index, .name, .driver, .uuid, .memory_total_bytes, "
         ".memory_used_bytes])), (.processes | map([.pid, .gpu, .kind, .memory_bytes]))]",
         r.out);
  ASSERT_TRUE(got.ok) << got.err << r.out;
  EXPECT_EQ(got.out,
            "[[[0,\"NVIDIA A100\",\"nvidia\",\"GPU-a\",85899345920,4294967296],"
            "[1,\"NVIDIA RTX 4090\",\"nvidia\",\"GPU-b\",25769803776,1048576]],"
            "[[" +
                t + ",0,\"compute+graphics\",25769803776],[" + c + ",0,\"graphics\",805306368],[" +
                c + ",1,\"graphics\",104857600]]]");
  EXPECT_EQ(promtool_check(dir.file("nvml.prom")), "");
  const std::string metrics = read_file(dir.file("nvml.prom"));
  for (const std::string& line :
       {"vramtally_process_gpu_memory_bytes{gpu=\"1\",gpu_uuid=\"GPU-b\",namespace=\"\",pod=\"\","
        "container=\"\",unit=\"\",user=\"" +
            me + "\",name=\"kwin_wayland\"} 104857600\n",
        std::string("vramtally_gpu_memory_total_bytes{gpu=\"1\",gpu_uuid=\"GPU-b\"} 25769803776\n"),
        std::string("vramtally_gpu_memory_used_bytes{gpu=\"0\",gpu_uuid=\"GPU-a\"} 4294967296\n"),
        std::string("vramtally_gpu_info{gpu=\"1\",gpu_uuid=\"GPU-b\",pci_bus_id=\""),
        std::string("model=\"NVIDIA RTX 4090\",driver=\"nvidia\",driver_version=\""),
        std::string("vramtally_gpu_processes{gpu=\"0\",gpu_uuid=\"GPU-a\"} 2\n")})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;

  DrmTree tree(dir.file("tree"));
  desktop(tree);
  r = run_vramtally({"--once", "--json", "--top", "3", "--metrics", dir.file("drm.prom"),
                     "--procfs", tree.proc(), "--sysfs", tree.sys()},
                    no_display_options("", ""));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  got =
      jq("[(.devices | map([.index, .driver, .pci])), (.processes | map([.pid, .gpu, .kind, "
         ".memory_bytes, .name]))]",
         r.out);
  ASSERT_TRUE(got.ok) << got.err << r.out;
  // A DRM client's kind is its device's driver.
  EXPECT_EQ(got.out,
            "[[[0,\"amdgpu\",\"0000:03:00.0\"],[1,\"i915\",\"0000:05:00.0\"],"
            "[2,\"xe\",\"0000:04:00.0\"],[3,\"i915\",\"0000:00:02.0\"],[4,\"v3d\",null]],"
            "[[1400,1,\"i915\",3221225472,\"blender\"],"
            "[1200,0,\"amdgpu\",536870912,\"gnome-shell\"],"
            "[2050,0,\"amdgpu\",536870912,\"worker-a\"]]]");
  EXPECT_EQ(promtool_check(dir.file("drm.prom")), "");
  const std::string drm = read_file(dir.file("drm.prom"));
  auto lines_of = [&](const std::string& name) {
    std::string found;
    for (const std::string& line : split_lines(drm))
      if (line.rfind(name, 0) == 0) found += line + "\n";
    return found;
  };
  const std::string host = "gpu_uuid=\"\",namespace=\"\",pod=\"\",container=\"\",unit=\"\",user=\"";
  EXPECT_EQ(lines_of("vramtally_process_gpu_memory_bytes{"),
            "vramtally_process_gpu_memory_bytes{gpu=\"1\"," + host + me +
                "\",name=\"blender\"} 3221225472\n"
                "vramtally_process_gpu_memory_bytes{gpu=\"0\"," +
                host + me +
                "\",name=\"gnome-shell\"} 536870912\n"
                "vramtally_process_gpu_memory_bytes{gpu=\"0\"," +
                host + me + "\",name=\"worker-a\"} 536870912\n");
  // Every process counts per GPU, not only the top three.
  EXPECT_EQ(lines_of("vramtally_gpu_processes{"),
            "vramtally_gpu_processes{gpu=\"0\",gpu_uuid=\"\"} 3\n"
            "vramtally_gpu_processes{gpu=\"1\",gpu_uuid=\"\"} 1\n"
            "vramtally_gpu_processes{gpu=\"2\",gpu_uuid=\"\"} 2\n"
            "vramtally_gpu_processes{gpu=\"3\",gpu_uuid=\"\"} 1\n"
            "vramtally_gpu_processes{gpu=\"4\",gpu_uuid=\"\"} 1\n");
}

TEST(OnceE2E, ExitStatuses) {
  TempDir dir;
  fs::create_directory(dir.file("folder"));
  write_file(dir.file("other.csv"), "a,b,c\n");
  ToolLines some("4194300, 10\n");
  ToolLines none("No running processes found\n");
  struct {
    const char* name;
    std::vector<std::string> args;
    ChildProcess::Options options;
    int status;
    std::string out, err;  // the start of standard output; a part of standard error
  } cases[] = {
      {"processes", {"--once"}, no_display_options(some.file()), 0, "    PID", ""},
      {"none listed",
       {"--once"},
       no_display_options(none.file()),
       0,
       "vramtally: no processes are using the GPU\n",
       ""},
      {"no tool", {"--once"}, no_display_options("", ""), 1, "vramtally: ", ""},
      {"no tool, json", {"--once", "--json"}, no_display_options("", ""), 1, "{\"time\":", ""},
      {"failing tool",
       {"--once"},
       [&] {
         auto o = no_display_options();
         o.env["SMI_STANDIN_STATUS"] = "9";
         return o;
       }(),
       1,
       "vramtally: ",
       "vramtally: nvidia-smi exited with status 9\n"},  // the failing source, said
      {"procfs missing",
       {"--once", "--procfs", dir.file("nothing")},
       no_display_options(some.file()),
       2,
       "",
       "error: --procfs '" + dir.file("nothing") + "' is missing, not a directory"},
      {"sysfs a file",
       {"--once", "--sysfs", dir.file("other.csv")},
       no_display_options(some.file()),
       2,
       "",
       "error: --sysfs '" + dir.file("other.csv") + "' is a regular file, not a directory"},
      {"metrics ends in a slash",
       {"--once", "--metrics", dir.file("new/")},
       no_display_options(some.file()),
       2,
       "",
       "it names a directory, not a file"},
      {"log and metrics one file",
       {"--once", "--logging", dir.file("gpu.csv"), "--metrics", dir.file("gpu.csv")},
       no_display_options(some.file()),
       2,
       "",
       "error: --logging and --metrics name the same file"},
      {"once and headless",
       {"--once", "--headless"},
       no_display_options(),
       2,
       "",
       "cannot be combined"},
      {"once and a screenshot",
       {"--once", "--screenshot", dir.file("x.png")},
       no_display_options(some.file()),
       2,
       "",
       "error: --screenshot needs the window"},
      {"headless and a screenshot",
       {"--headless", "--screenshot=" + dir.file("x.png")},
       no_display_options(some.file()),
       2,
       "",
       "error: --screenshot needs the window"},
      {"metrics is a directory",
       {"--once", "--metrics", dir.file("folder")},
       no_display_options(some.file()),
       2,
       "",
       "error: cannot write metrics file " + dir.file("folder") +
           ": it exists and is a directory, not a regular file"},
      {"metrics directory cannot be made",
       {"--headless", "--metrics", "/proc/self/vramtally/x.prom"},
       no_display_options(some.file()),
       2,
       "",
       "error: cannot write metrics file /proc/self/vramtally/x.prom: "},
      {"metrics needs a file",
       {"--once", "--metrics"},
       no_display_options(),
       2,
       "",
       "--metrics needs a file"},
      {"top 0", {"--once", "--top", "0"}, no_display_options(), 2, "", "invalid --top '0'"},
      {"refresh with once", {"--once", "--refresh", "1"}, no_display_options(), 2, "", "--refresh"},
      {"window, metrics is a directory",  // refused before any display is looked for
       {"--metrics", dir.file("folder")},
       no_display_options(some.file()),
       2,
       "",
       "not a regular file"},
      {"log of another program",
       {"--once", "--logging", dir.file("other.csv")},
       no_display_options(some.file()),
       2,
       "",
       "exists with different header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_vramtally(c.args, c.options);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    if (c.status == 2) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    if (c.name == std::string("no tool")) {
      EXPECT_TRUE(r.out == kNoGpu + "\n" || r.out == kAmd + "\n") << r.out;
    }
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "other.csv"}));
  EXPECT_EQ(read_file(dir.file("other.csv")), "a,b,c\n");

  // Standard output that cannot take the table: said, and not a success.
  RunResult full = run_command({"sh", "-c", "exec \"$0\" --once >/dev/full", VRAMTALLY_BINARY},
                               no_display_options(some.file()));
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_NE(full.err.find("error: cannot write to standard output"), std::string::npos) << full.err;
}

TEST(OnceE2E, LogGetsOneSampleAndTheShutdownRow) {
  TempDir dir;
  ToolLines some("4194300, 10\n");
  RunResult r =
      run_vramtally({"--once", "--logging", dir.file("log.csv")}, no_display_options(some.file()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> rows = split_lines(read_file(dir.file("log.csv")));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "timestamp,app,event,process_count,procs_running");
  EXPECT_NE(rows[1].find(",vramtally,sample,"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find(",vramtally,shutdown,,"), std::string::npos) << rows[2];
}

// The window's snapshots go through the same outputs.
TEST(WindowOutputsE2E, JsonAndMetricsAfterTheFirstSnapshot) {
  AppRun app;
  TempDir dir;
  ToolLines lines("4194300, 64\n");
  ChildProcess::Options options;
  options.env["SMI_STANDIN_LINES"] = lines.file();
  ASSERT_TRUE(app.start({"--json", "--top", "3", "--metrics", dir.file("v.prom"), "--metrics-pids"},
                        options, kStandInToolDir));
  ASSERT_TRUE(app.process().wait_for_output("]}\n", 10)) << app.process().err();
  EXPECT_TRUE(app.close());
  EXPECT_EQ(app.process().exit_code(), 0);
  JqResult got = jq("[.status, (.processes | map([.pid, .memory_bytes]))]", app.process().out());
  ASSERT_TRUE(got.ok) << got.err << app.process().out();
  EXPECT_EQ(got.out, "[\"vramtally: 1 GPU processes (top 3 by GPU memory)\",[[4194300," +
                         std::to_string(64 * kMiB) + "]]]");
  EXPECT_EQ(promtool_check(dir.file("v.prom")), "");
  EXPECT_NE(read_file(dir.file("v.prom")).find("pid=\"4194300\""), std::string::npos);
}

// Documents on standard output, one a line, until `count` are there.
std::vector<std::string> wait_documents(ChildProcess& p, size_t count, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < end) {
    p.drain(0.05);
    lines = split_lines(p.out());
    if (lines.size() >= count && !p.out().empty() && p.out().back() == '\n') break;
  }
  return lines;
}

TEST(HeadlessE2E, DocumentEveryRefreshUntilAStopSignal) {
  struct {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  NamedChild worker("worker");
  ToolLines lines(pid_text(worker.pid()) + ", 2048\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ChildProcess p;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        p.start(vramtally_argv({"--headless", "--refresh", "0.5", "--json", "--metrics",
                                dir.file("m/vramtally.prom"), "--logging", dir.file("log.csv")}),
                no_display_options(lines.file())));
    std::vector<std::string> documents = wait_documents(p, 4, 10);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_GE(documents.size(), 4u) << p.out() << p.err();
    EXPECT_GE(seconds, 1.4) << "four snapshots half a second apart";
    EXPECT_EQ(promtool_check(dir.file("m/vramtally.prom")), "");
    p.signal(c.sig);
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_EQ(p.err(), "");
    for (const std::string& document : split_lines(p.out())) {
      JqResult got = jq(".processes | map([.pid, .memory_bytes, .name])", document);
      EXPECT_TRUE(got.ok) << got.err << document;
      EXPECT_EQ(got.out, "[[" + pid_text(worker.pid()) + "," + std::to_string(2048 * kMiB) +
                             ",\"worker\"]]");
    }
    std::vector<std::string> log = split_lines(read_file(dir.file("log.csv")));
    ASSERT_GE(log.size(), 3u);
    EXPECT_NE(log[1].find(",sample,"), std::string::npos);
    EXPECT_NE(log.back().find(",shutdown,,"), std::string::npos);
    EXPECT_EQ(directory_entries(dir.file("m")), (std::vector<std::string>{"vramtally.prom"}));
  }
}

TEST(HeadlessE2E, AStopWhileTheToolIsWaitedForEndsAtOnce) {
  TempDir dir;
  ChildProcess::Options options = no_display_options();
  options.env["SMI_STANDIN_SLEEP"] = "30";
  options.env["SMI_STANDIN_LOG"] = dir.file("queries");
  ChildProcess p;
  ASSERT_TRUE(p.start(vramtally_argv({"--headless", "--logging", dir.file("log.csv")}), options));
  for (int i = 0; i < 100 && read_file(dir.file("queries")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(read_file(dir.file("queries")), "query\n");
  const auto stopped = std::chrono::steady_clock::now();
  p.signal(SIGTERM);
  ASSERT_TRUE(p.wait(10));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count(), 2);
  EXPECT_EQ(p.exit_code(), 0);
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(split_lines(read_file(dir.file("log.csv"))).back().find(",shutdown,,"),
            std::string::npos);
}

TEST(HeadlessE2E, AMetricsFileThatCannotBeWrittenIsSaidAndTheRunGoesOn) {
  ToolLines lines("4194300, 10\n");
  TempDir dir;
  const std::string folder = dir.file("textfile");
  ChildProcess p;
  ASSERT_TRUE(p.start(
      vramtally_argv({"--headless", "--refresh", "0.5", "--json", "--metrics", folder + "/v.prom"}),
      no_display_options(lines.file())));
  ASSERT_EQ(wait_documents(p, 1, 10).size(), 1u);
  fs::remove_all(folder);  // the collector's directory vanishes under the running program
  ASSERT_GE(wait_documents(p, 3, 10).size(), 3u);
  EXPECT_NE(p.err().find("error: cannot write " + folder + "/v.prom: "), std::string::npos)
      << p.err();
  fs::create_directory(folder);
  for (int i = 0; i < 40 && !fs::exists(folder + "/v.prom"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(promtool_check(folder + "/v.prom"), "");
  p.signal(SIGTERM);
  ASSERT_TRUE(p.wait(10));
  EXPECT_EQ(p.exit_code(), 0);
}

// Each text snapshot starts with its local time, with the offset from UTC (here a zone two hours
// east of it).
TEST(HeadlessE2E, TextTablesAndNoCpuBetweenSnapshots) {
  ToolLines lines("4194300, 10\n");
  ChildProcess p;
  ChildProcess::Options options = no_display_options(lines.file());
  options.env["TZ"] = "XYZ-2";
  ASSERT_TRUE(p.start(vramtally_argv({"--headless", "--refresh", "3600"}), options));
  ASSERT_TRUE(p.wait_for_output("4194300       10 MiB  ?\n", 10)) << p.out() << p.err();
  // Let the start-up settle, then measure a quiet stretch.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = cpu_ticks(p.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = cpu_ticks(p.pid());
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, 1) << "clock ticks used while waiting 2 s for the next snapshot";
  const std::string& out = p.out();
  const size_t line_end = out.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  const std::string stamp = out.substr(0, line_end);
  JqResult local = jq("test(\"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+]02:00$\")",
                      "\"" + stamp + "\"");
  EXPECT_EQ(local.out, "true") << stamp;
  EXPECT_EQ(out.substr(line_end + 1),
            "    PID      GPU MEM  COMMAND\n" + table_row(4194300, "10 MiB", "?"));
  p.signal(SIGTERM);
  ASSERT_TRUE(p.wait(10));
  EXPECT_EQ(p.exit_code(), 0);
}

// A process's stat file as the kernel writes it, with a name that holds ") " and the start time
// in field 22.
std::string stat_line(int pid, unsigned long long start_time) {
  std::string line = std::to_string(pid) + " (odd) name) S";
  for (int field = 4; field < 22; ++field) line += " " + std::to_string(field);
  return line + " " + std::to_string(start_time) + " 23 24\n";
}

// In --headless, JSON gives each process the most it held while watched and when it was first
// seen; a pid taken over by a new process (a new start time) starts again.
TEST(HeadlessE2E, JsonPeaksOutlastTheFigureAndAReusedPidStartsAfresh) {
  TempDir proc;
  const std::string pid_dir = proc.file("4242");
  fs::create_directory(pid_dir);
  write_file(pid_dir + "/comm", "trainer\n");
  write_file(pid_dir + "/stat", stat_line(4242, 1000));
  ToolLines lines("4242, 3000\n");
  ChildProcess p;
  const double started = double(std::time(nullptr));
  ASSERT_TRUE(
      p.start(vramtally_argv({"--headless", "--refresh", "0.5", "--json", "--procfs", proc.path()}),
              no_display_options(lines.file())));
  const std::string fields =
      ".processes | map([.pid, .memory_bytes / 1048576, .peak_bytes / "
      "1048576, .first_seen]) | .[0]";
  auto last_document = [&](size_t count) {
    const std::vector<std::string> documents = wait_documents(p, count, 10);
    return documents.size() >= count ? documents.back() : std::string();
  };
  const std::string first = last_document(2);
  JqResult seen = jq(".processes[0].first_seen", first);
  ASSERT_TRUE(seen.ok) << seen.err << first;
  const double first_seen = std::atof(seen.out.c_str());
  EXPECT_GE(first_seen, started - 1);
  EXPECT_LE(first_seen, double(std::time(nullptr)));

  write_file(lines.file(), "4242, 1000\n");
  std::string document = last_document(5);
  EXPECT_EQ(jq(fields, document).out, "[4242,1000,3000," + seen.out + "]") << document;

  // The process ended and a new one has its pid: its own peak, seen from now.
  write_file(pid_dir + "/stat", stat_line(4242, 5000));
  write_file(lines.file(), "4242, 700\n");
  document = last_document(8);
  JqResult again =
      jq("[.processes[0].peak_bytes / 1048576, .processes[0].first_seen > " + seen.out + "]",
         document);
  EXPECT_EQ(again.out, "[700,true]") << document;
  p.signal(SIGTERM);
  ASSERT_TRUE(p.wait(10));
  EXPECT_EQ(p.exit_code(), 0);

  RunResult once = run_vramtally({"--once", "--json", "--procfs", proc.path()},
                                 no_display_options(lines.file()));
  EXPECT_EQ(jq(".processes[0] | has(\"peak_bytes\")", once.out).out, "false")
      << "one snapshot has no history";
}

}  // namespace
