// What leaves the process besides the window: JSON strings and documents, the Prometheus text
// format, and the file that is replaced whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <quorvel/files.h>
#include <quorvel/utf8.h>

#include "output/json.h"
#include "output/metrics.h"
#include "output/output.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kFffd = "\xef\xbf\xbd";

VramUser row(int32_t pid, std::optional<uint64_t> bytes, const char* comm, int gpu = -1,
             ProcessKind kind = ProcessKind::compute, const char* user = "") {
  VramUser r{};
  r.pid = pid;
  r.mem_bytes = bytes;
  r.mem_mib = bytes ? *bytes / (1024 * 1024) : 0;
  r.texts.edit().comm = comm;
  r.gpu = gpu;
  r.kind = kind;
  r.texts.edit().user = user;
  return r;
}

GpuDevice device(int index, const char* name, const char* driver, std::optional<uint64_t> total,
                 std::optional<uint64_t> used) {
  GpuDevice d;
  d.index = index;
  d.name = name;
  d.driver = driver;
  d.memory_total_bytes = total;
  d.memory_used_bytes = used;
  return d;
}

// Two devices (one whose driver knows no totals), and rows of every kind.
// A pod's container whose name, as a hostile file could give it, holds a quote.
Workload kube_workload() {
  Workload w;
  w.container_runtime = "containerd";
  w.container_id = std::string(64, 'a');
  w.container = "train\"er";
  w.pod = "job-0";
  w.pod_namespace = "ml";
  return w;
}

Snapshot model_snapshot() {
  Snapshot s;
  s.devices = {device(0, "NVIDIA A100-SXM4-80GB", "nvidia", 85899345920ull, 4294967296ull),
               device(1, "amdgpu", "amdgpu", std::nullopt, std::nullopt)};
  s.devices[0].uuid = "GPU-5c3e";
  s.devices[0].pci = "0000:03:00.0";
  s.devices[1].pci = "0000:0a:00.0";
  s.rows = {row(10, 2147483648ull, "trainer", 0, ProcessKind::both, "alice"),
            row(11, 1048576, "Xorg", 1, ProcessKind::drm, "root"),
            row(12, 1048576, "viewer", 0, ProcessKind::graphics, "1001"),
            row(13, std::nullopt, "secret", 0, ProcessKind::compute, "")};
  s.status = "vramtally: 4 GPU processes (top 10 by GPU memory)";
  s.answered = true;
  return s;
}

TEST(OutputUtf8, WellFormedCharactersAndTheBytesOneReplacementCovers) {
  struct {
    const char* name;
    std::string bytes;
    size_t length, bad;
  } cases[] = {
      {"ascii", "a", 1, 1},
      {"two bytes", "\xc3\xa9", 2, 1},
      {"three bytes", "\xe2\x82\xac", 3, 1},
      {"four bytes", "\xf0\x9f\x98\x80", 4, 1},
      {"largest code point", "\xf4\x8f\xbf\xbf", 4, 1},
      {"continuation byte alone", "\x80", 0, 1},
      {"overlong lead C0", "\xc0\xaf", 0, 1},
      {"overlong three bytes", "\xe0\x80\x80", 0, 1},
      {"surrogate", "\xed\xa0\x80", 0, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 1},
      {"lead F5", "\xf5\x80\x80\x80", 0, 1},
      {"cut at the end", "\xe2\x82", 0, 2},
      {"cut by ASCII", std::string("\xf0\x9f\x98") + "x", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t bad = 99;
    EXPECT_EQ(qv_utf8_char_length(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                  c.bytes.size(), bad),
              c.length);
    EXPECT_EQ(bad, c.bad);
  }
}

TEST(OutputJson, StringsAreEscapedAndAlwaysValidUtf8) {
  struct {
    std::string in, out;
  } cases[] = {
      {"python3", "\"python3\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"new\nline\ttab\r", "\"new\\u000aline\\u0009tab\\u000d\""},
      {"\x1b[31mred\x7f", "\"\\u001b[31mred\\u007f\""},
      {"csi\xc2\x9b"
       "2J",
       "\"csi\\u009b2J\""},
      {std::string("nul\0end", 7), "\"nul\\u0000end\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", "\"bad" + kFffd + kFffd + "\""},
      {"\xed\xa0\x80x", "\"" + kFffd + kFffd + kFffd + "x\""},
      {"cut\xe2\x82", "\"cut" + kFffd + "\""},
      {"\xc3(", "\"" + kFffd + "(\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    json_append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(OutputJson, DocumentWithDevicesProcessesAndNulls) {
  Snapshot s = model_snapshot();
  JsonContext context;
  context.time = "2024-05-01T12:00:00Z";
  context.host = "node\"7";
  for (VramUser& row : s.rows)
    row.texts.edit().command = "?";  // as for a process whose cmdline is gone
  s.rows[0].texts.edit().workload = kube_workload();
  const std::string process_12 =
      "{\"pid\":12,\"user\":\"1001\",\"gpu\":0,\"kind\":\"graphics\",\"memory_bytes\":1048576,"
      "\"system_memory_bytes\":null,\"name\":\"viewer\",\"command\":\"?\",\"gpu_utilization_"
      "percent\":null,\"engines\":null,\"host_memory_bytes\":null,\"cpu_percent\":null,"
      "\"gpu_uuid\":\"GPU-5c3e\","
      "\"unit\":null,\"container_runtime\":null,\"container_id\":null,\"container\":null,"
      "\"pod\":null,\"namespace\":null}";
  const std::string head =
      "{\"time\":\"2024-05-01T12:00:00Z\",\"host\":\"node\\\"7\","
      "\"status\":\"vramtally: 4 GPU processes (top 10 by GPU memory)\",\"ok\":true,"
      "\"unreadable_processes\":0,\"sources\":[],\"devices\":["
      "{\"index\":0,\"name\":\"NVIDIA A100-SXM4-80GB\",\"driver\":\"nvidia\",\"uuid\":\"GPU-5c3e\","
      "\"pci\":\"0000:03:00.0\",\"memory_total_bytes\":85899345920,"
      "\"memory_used_bytes\":4294967296,\"reserved_bytes\":null,\"ok\":true,\"message\":null,"
      "\"parent\":null,\"gpu_instance_id\":null,\"compute_instance_id\":null,"
      "\"utilization_percent\":null,\"temperature_celsius\":null,"
      "\"power_watts\":null,"
      "\"power_limit_watts\":null},"
      "{\"index\":1,\"name\":\"amdgpu\",\"driver\":\"amdgpu\",\"uuid\":null,"
      "\"pci\":\"0000:0a:00.0\",\"memory_total_bytes\":null,\"memory_used_bytes\":null,"
      "\"reserved_bytes\":null,\"ok\":true,\"message\":null,\"parent\":null,"
      "\"gpu_instance_id\":null,\"compute_instance_id\":null,"
      "\"utilization_percent\":null,\"temperature_celsius\":null,\"power_watts\":null,"
      "\"power_limit_watts\":null}],"
      "\"processes\":["
      "{\"pid\":10,\"user\":\"alice\",\"gpu\":0,\"kind\":\"compute+graphics\","
      "\"memory_bytes\":2147483648,\"system_memory_bytes\":null,\"name\":\"trainer\",\"command\":"
      "\"?\",\"gpu_utilization_percent\":null,\"engines\":null,\"host_memory_bytes\":null,"
      "\"cpu_percent\":null,\"gpu_uuid\":\"GPU-5c3e\",\"unit\":null,\"container_runtime\":"
      "\"containerd\","
      "\"container_id\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\","
      "\"container\":\"train\\\"er\","
      "\"pod\":\"job-0\",\"namespace\":\"ml\"},"
      "{\"pid\":11,\"user\":\"root\",\"gpu\":1,\"kind\":\"amdgpu\",\"memory_bytes\":1048576,"
      "\"system_memory_bytes\":null,\"name\":\"Xorg\",\"command\":\"?\",\"gpu_utilization_"
      "percent\":null,\"engines\":null,\"host_memory_bytes\":null,"
      "\"cpu_percent\":null,\"gpu_uuid\":null,"
      "\"unit\":null,\"container_runtime\":null,\"container_id\":null,\"container\":null,"
      "\"pod\":null,\"namespace\":null},";
  EXPECT_EQ(
      snapshot_json(s, 10, context),
      head + process_12 +
          ",{\"pid\":13,\"user\":null,\"gpu\":0,\"kind\":\"compute\",\"memory_bytes\":null,"
          "\"system_memory_bytes\":null,\"name\":\"secret\",\"command\":\"?\","
          "\"gpu_utilization_percent\":null,\"engines\":null,\"host_memory_bytes\":null,"
          "\"cpu_percent\":null,\"gpu_uuid\":\"GPU-5c3e\",\"unit\":null,\"container_runtime\":null,"
          "\"container_id\":null,\"container\":null,\"pod\":null,\"namespace\":null}]}");
  EXPECT_EQ(snapshot_json(s, 3, context), head + process_12 + "]}");  // --top 3

  Snapshot none;
  none.status = "vramtally: no GPU found (no nvidia-smi output, no amdgpu sysfs node)";
  context.host = "";
  EXPECT_EQ(snapshot_json(none, 10, context),
            "{\"time\":\"2024-05-01T12:00:00Z\",\"host\":null,\"status\":\"" + none.status +
                "\",\"ok\":true,\"unreadable_processes\":0,\"sources\":[],\"devices\":[],"
                "\"processes\":[]}");
}

// The headless text's time line: local time with the offset, also across the year's end.
TEST(OutputTime, LocalTimeWithItsOffsetFromUtc) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  const struct {
    const char* zone;
    std::time_t t;
    const char* text;
  } cases[] = {{"UTC0", 1714564800, "2024-05-01T12:00:00+00:00"},
               {"XYZ-2", 1714564800, "2024-05-01T14:00:00+02:00"},
               {"ABC+5:30", 1714564800, "2024-05-01T06:30:00-05:30"},
               {"XYZ-2", 1704067199, "2024-01-01T01:59:59+02:00"},
               {"ABC+5:30", 1704070800, "2023-12-31T19:30:00-05:30"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(iso_local_time(c.t), c.text);
  }
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(OutputMetrics, LabelValuesEscapedAndValidUtf8) {
  struct {
    std::string in, out;
  } cases[] = {
      {"python3", "\"python3\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"new\nline", "\"new\\nline\""},
      {"tab\tesc\x1b", "\"tab\tesc\x1b\""},  // the format allows every other character as is
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad" + kFffd + "\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    metrics_append_label_value(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The whole text of the model snapshot, against the golden file beside the fixture node.
TEST(OutputMetrics, GaugeFamiliesForTheModelSnapshot) {
  Snapshot s = model_snapshot();
  s.rows[0].texts.edit().workload = kube_workload();
  Workload gdm;
  gdm.unit = "gdm\"\\.service";
  s.rows[1].texts.edit().workload = gdm;
  EXPECT_EQ(snapshot_metrics(s, 10), read_file(VRAMTALLY_FIXTURES "/metrics/model_snapshot.prom"));
}

// Lines of the text that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : split_lines(text))
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  return found;
}

// The activity of a GPU and its processes: JSON's figures and engines, and the metrics in base
// units (ratios, watts), with no series for what is not known.
TEST(OutputActivity, FiguresInJsonAndMetricsInBaseUnits) {
  Snapshot s = model_snapshot();
  s.devices[0].utilization_percent = 45;
  s.devices[0].temperature_celsius = 62;
  s.devices[0].power_watts = 180.5;
  s.devices[0].power_limit_watts = 300;
  s.rows[0].engines = {{"sm", 50}, {"memory", 12.5}};
  set_busiest_engine(s.rows[0]);
  s.rows[0].host_memory_bytes = 4096;
  s.rows[0].cpu_percent = 101.25;
  const std::string json = snapshot_json(s, 10, JsonContext{});
  EXPECT_NE(json.find("\"utilization_percent\":45,\"temperature_celsius\":62,"
                      "\"power_watts\":180.5,\"power_limit_watts\":300}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"gpu_utilization_percent\":50,\"engines\":{\"sm\":50,\"memory\":12.5},"
                      "\"host_memory_bytes\":4096,\"cpu_percent\":101.2,"),
            std::string::npos)
      << json;

  const std::string metrics = snapshot_metrics(s, 10);
  const std::string labels = "{gpu=\"0\",gpu_uuid=\"GPU-5c3e\"}";
  EXPECT_EQ(lines_starting(metrics, "vramtally_gpu_utilization_ratio"),
            std::vector<std::string>{"vramtally_gpu_utilization_ratio" + labels + " 0.45"});
  EXPECT_EQ(lines_starting(metrics, "vramtally_gpu_temperature_celsius"),
            std::vector<std::string>{"vramtally_gpu_temperature_celsius" + labels + " 62"});
  EXPECT_EQ(lines_starting(metrics, "vramtally_gpu_power_watts"),
            std::vector<std::string>{"vramtally_gpu_power_watts" + labels + " 180.5"});
  EXPECT_EQ(lines_starting(metrics, "vramtally_gpu_power_limit_watts"),
            std::vector<std::string>{"vramtally_gpu_power_limit_watts" + labels + " 300"});
  const std::string process =
      "vramtally_process_gpu_utilization_ratio{gpu=\"0\",gpu_uuid=\"GPU-5c3e\",namespace=\"\","
      "pod=\"\",container=\"\",unit=\"\",user=\"alice\",name=\"trainer\"";
  EXPECT_EQ(lines_starting(metrics, "vramtally_process_gpu_utilization_ratio"),
            (std::vector<std::string>{process + "} 0.5"}));
  MetricsSeries engines;
  engines.engines = true;
  EXPECT_EQ(
      lines_starting(snapshot_metrics(s, 10, engines), "vramtally_process_gpu_utilization_ratio"),
      (std::vector<std::string>{process + ",engine=\"sm\"} 0.5",
                                process + ",engine=\"memory\"} 0.125"}));
}

// The labels of a process series as the text has them, every one present.
std::string process_labels(const std::string& gpu, const std::string& uuid, const Workload& w,
                           const std::string& user, const std::string& name) {
  return "{gpu=\"" + gpu + "\",gpu_uuid=\"" + uuid + "\",namespace=\"" + w.pod_namespace +
         "\",pod=\"" + w.pod + "\",container=\"" + w.container + "\",unit=\"" + w.unit +
         "\",user=\"" + user + "\",name=\"" + name + "\"";
}

TEST(OutputMetrics, ToolRowsWithoutDevicesTopAndRepeatedProcesses) {
  // The tool names no GPU: a process on two GPUs is listed twice with the same labels, which the
  // collector would refuse; it becomes one series with the sum.
  Snapshot s;
  s.rows = {row(7, 3 << 20, "train"), row(7, 2 << 20, "train"), row(8, 1 << 20, "eval"),
            row(9, std::nullopt, "hidden"), row(5, 1 << 20, "late")};
  s.answered = true;
  const std::string all = snapshot_metrics(s, 10);
  const Workload none;
  EXPECT_EQ(lines_starting(all, "vramtally_process_gpu_memory_bytes"),
            (std::vector<std::string>{"vramtally_process_gpu_memory_bytes" +
                                          process_labels("", "", none, "", "train") + "} 5242880",
                                      "vramtally_process_gpu_memory_bytes" +
                                          process_labels("", "", none, "", "eval") + "} 1048576",
                                      "vramtally_process_gpu_memory_bytes" +
                                          process_labels("", "", none, "", "late") + "} 1048576"}));
  // Processes, not rows: pid 7 on two GPUs the tool does not name counts once.
  EXPECT_EQ(lines_starting(all, "vramtally_gpu_processes"),
            (std::vector<std::string>{"vramtally_gpu_processes 4"}));
  // --top 3: the first three rows; the count still covers every process.
  const std::string top3 = snapshot_metrics(s, 3);
  EXPECT_EQ(lines_starting(top3, "vramtally_process_gpu_memory_bytes").size(), 2u);
  EXPECT_EQ(lines_starting(top3, "vramtally_gpu_processes"),
            (std::vector<std::string>{"vramtally_gpu_processes 4"}));

  // A machine without GPUs: no source is installed, so none failed.
  Snapshot cpu_node;
  cpu_node.sources = {
      {"nvml", false, false, ""}, {"nvidia-smi", false, false, ""}, {"drm", false, false, ""}};
  const std::string nothing = snapshot_metrics(cpu_node, 10);
  EXPECT_EQ(lines_starting(nothing, "vramtally_"),
            (std::vector<std::string>{
                "vramtally_gpus 0", "vramtally_gpu_processes 0", "vramtally_snapshot_ok 1",
                "vramtally_build_info{version=\"" VRAMTALLY_VERSION "\"} 1"}));
  EXPECT_EQ(nothing.back(), '\n');
}

// The processes of one workload make one series with their sum, whatever their pids; a series
// per process is asked for; host processes carry the pod's labels empty, so a scrape's target
// labels cannot stand in for them.
TEST(OutputMetrics, OneSeriesPerWorkloadUnlessPidsAreAsked) {
  Snapshot s;
  s.devices = {device(0, "A100", "nvidia", std::nullopt, std::nullopt)};
  s.devices[0].uuid = "GPU-1";
  Workload pod = kube_workload();
  pod.container = "trainer";
  Workload service;
  service.unit = "ollama.service";
  struct {
    int32_t pid;
    uint64_t mib;
    const char* comm;
    const char* user;
    Workload workload;
    std::optional<double> busy;
  } processes[] = {
      {100, 40, "python", "1000", pod, 30},       // two workers of one container
      {101, 20, "python", "1000", pod, 90},       // their shares add up to all of the engine
      {102, 10, "python", "1000", {}, 5},         // the same command outside the pod
      {103, 8, "ollama", "ollama", service, {}},  // no share told
  };
  for (const auto& p : processes) {
    s.rows.push_back(row(p.pid, p.mib << 20, p.comm, 0, ProcessKind::compute, p.user));
    s.rows.back().texts.edit().workload = p.workload;
    s.rows.back().gpu_percent = p.busy;
  }
  s.answered = true;

  const std::string labels_pod = process_labels("0", "GPU-1", pod, "1000", "python");
  const std::string labels_host = process_labels("0", "GPU-1", Workload{}, "1000", "python");
  const std::string labels_service = process_labels("0", "GPU-1", service, "ollama", "ollama");
  const std::string by_workload = snapshot_metrics(s, 10);
  EXPECT_EQ(
      lines_starting(by_workload, "vramtally_process_gpu_memory_bytes"),
      (std::vector<std::string>{
          "vramtally_process_gpu_memory_bytes" + labels_pod + "} " + std::to_string(60 << 20),
          "vramtally_process_gpu_memory_bytes" + labels_host + "} " + std::to_string(10 << 20),
          "vramtally_process_gpu_memory_bytes" + labels_service + "} " + std::to_string(8 << 20)}));
  EXPECT_EQ(lines_starting(by_workload, "vramtally_process_gpu_utilization_ratio"),
            (std::vector<std::string>{
                "vramtally_process_gpu_utilization_ratio" + labels_pod + "} 1",
                "vramtally_process_gpu_utilization_ratio" + labels_host + "} 0.05"}));

  MetricsSeries pids;
  pids.pids = true;
  const std::string by_pid = snapshot_metrics(s, 10, pids);
  EXPECT_EQ(lines_starting(by_pid, "vramtally_process_gpu_memory_bytes"),
            (std::vector<std::string>{"vramtally_process_gpu_memory_bytes" + labels_pod +
                                          ",pid=\"100\"} " + std::to_string(40 << 20),
                                      "vramtally_process_gpu_memory_bytes" + labels_pod +
                                          ",pid=\"101\"} " + std::to_string(20 << 20),
                                      "vramtally_process_gpu_memory_bytes" + labels_host +
                                          ",pid=\"102\"} " + std::to_string(10 << 20),
                                      "vramtally_process_gpu_memory_bytes" + labels_service +
                                          ",pid=\"103\"} " + std::to_string(8 << 20)}));
  EXPECT_EQ(lines_starting(by_pid, "vramtally_process_gpu_utilization_ratio").size(), 3u);
}

// With a node name every series carries it, the families without labels too; without one none
// does.
TEST(OutputMetrics, TheNodeLabelIsOnEverySeries) {
  Snapshot s = model_snapshot();
  s.rows[0].gpu_percent = 50;
  s.sources = {{"nvml", true, true, ""}};
  MetricsSeries named;
  named.node = "gpu-node-7";
  size_t samples = 0;
  for (const std::string& line : split_lines(snapshot_metrics(s, 10, named))) {
    if (line.empty() || line[0] == '#') continue;
    ++samples;
    SCOPED_TRACE(line);
    const size_t at = line.find("node=\"gpu-node-7\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(line[at - 1] == '{' || line[at - 1] == ',');
    EXPECT_NE(line.find("\"} "), std::string::npos);
  }
  EXPECT_EQ(samples, 16u);
  EXPECT_EQ(snapshot_metrics(s, 10).find("node="), std::string::npos);

  setenv("NODE_NAME", "from-downward-api", 1);
  EXPECT_EQ(metrics_node_name(""), "from-downward-api");
  EXPECT_EQ(metrics_node_name("given"), "given");
  unsetenv("NODE_NAME");
  EXPECT_EQ(metrics_node_name(""), "");
}

// A source that is installed and failed makes the snapshot unsound for scripts, though another
// answered; one that is not installed fails nothing. System memory is a figure of its own.
TEST(OutputSources, HealthAndSystemMemoryInJsonAndMetrics) {
  Snapshot s;
  s.devices = {device(0, "Phoenix1", "amdgpu", std::nullopt, std::nullopt)};
  s.rows = {row(40, 30u << 20, "game", 0, ProcessKind::drm, "ann")};
  s.rows[0].system_mem_bytes = 900u << 20;
  s.answered = true;
  s.sources = {{"nvml", false, false, ""},
               {"nvidia-smi", true, false, "nvidia-smi did not answer within 5 s"},
               {"drm", true, true, ""}};
  JsonContext context;
  const std::string json = snapshot_json(s, 10, context);
  EXPECT_NE(json.find("\"ok\":false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"sources\":[{\"name\":\"nvml\",\"present\":false,\"ok\":false,"
                      "\"message\":null},{\"name\":\"nvidia-smi\",\"present\":true,\"ok\":false,"
                      "\"message\":\"nvidia-smi did not answer within 5 s\"},{\"name\":\"drm\","
                      "\"present\":true,\"ok\":true,\"message\":null}]"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"memory_bytes\":31457280,\"system_memory_bytes\":943718400"),
            std::string::npos)
      << json;

  const std::string metrics = snapshot_metrics(s, 10);
  EXPECT_EQ(lines_starting(metrics, "vramtally_source_up"),
            (std::vector<std::string>{"vramtally_source_up{source=\"nvidia-smi\"} 0",
                                      "vramtally_source_up{source=\"drm\"} 1"}));
  EXPECT_EQ(lines_starting(metrics, "vramtally_process_gpu_system_memory_bytes{"),
            (std::vector<std::string>{"vramtally_process_gpu_system_memory_bytes" +
                                      process_labels("0", "", Workload{}, "ann", "game") +
                                      "} 943718400"}));
  EXPECT_EQ(lines_starting(metrics, "vramtally_snapshot_ok"),
            (std::vector<std::string>{"vramtally_snapshot_ok 0"}));
  s.sources[1].ok = true;
  EXPECT_EQ(lines_starting(snapshot_metrics(s, 10), "vramtally_snapshot_ok"),
            (std::vector<std::string>{"vramtally_snapshot_ok 1"}));
}

TEST(OutputFile, ReplacedWholeWithNothingLeftBeside) {
  TempDir dir;
  const std::string target = dir.file("vramtally.prom");
  std::string error;
  ASSERT_TRUE(replace_file(target, "first\n", error)) << error;
  // A reader that opened the old file keeps reading the old bytes: a new file took its name.
  ASSERT_EQ(link(target.c_str(), dir.file("reader").c_str()), 0);
  ASSERT_TRUE(replace_file(target, "second\n", error)) << error;
  EXPECT_EQ(read_file(target), "second\n");
  EXPECT_EQ(read_file(dir.file("reader")), "first\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"reader", "vramtally.prom"}));

  const mode_t old_mask = umask(022);
  ASSERT_TRUE(replace_file(target, "third\n", error)) << error;
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the collector runs as another user

  EXPECT_FALSE(replace_file(dir.file("missing/x.prom"), "x\n", error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"reader", "vramtally.prom"}));
}

TEST(OutputFile, MetricsPathCheckedAtStart) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("plain"), "kept\n"));
  fs::create_directory(dir.file("folder"));
  fs::create_symlink(dir.file("plain"), dir.file("link.prom"));
  struct {
    std::string path;
    bool ok;
    const char* says;
  } cases[] = {
      {dir.file("new.prom"), true, ""},
      {dir.file("plain"), true, ""},
      {dir.file("made/on/the/way.prom"), true, ""},
      {dir.file("back\\slash.prom"), true, ""},  // a backslash is part of a Linux name
      {dir.file("folder"), false, "it exists and is a directory, not a regular file"},
      {dir.file("folder/"), false, "it names a directory, not a file"},
      {dir.file("absent/"), false, "it names a directory, not a file"},
      {dir.file("link.prom"), true, ""},  // a link to a regular file, as for the other files
      {"/dev/null", false, "it exists and is a device, not a regular file"},
      {dir.file("plain/x.prom"), false, "cannot write metrics file"},
      {"/proc/self/vramtally.prom", false, "cannot write metrics file"},  // even for root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(metrics_path_usable(c.path, error), c.ok);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  EXPECT_EQ(read_file(dir.file("plain")), "kept\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "link.prom", "made", "plain"}));

  EXPECT_TRUE(fs::is_empty(dir.file("made/on/the")));
}

// A pid that no process has: a child's, reaped.
pid_t ended_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// What a writer killed between creating its temporary and renaming it left is removed at the
// next start, whatever its age; nothing else is: not a user's dot files, not a live writer's
// temporary, not a link, not another user's file.
TEST(OutputFile, MetricsStartRemovesOnlyTheTemporariesOfWritersGone) {
  TempDir dir;
  const std::string target = dir.file("gpu.prom");
  // A writer killed mid-write, its temporary created the way every write creates one.
  const pid_t killed = fork();
  if (killed == 0) {
    std::string name;
    const int fd = qv_create_beside(target, name);
    _exit(fd >= 0 && write(fd, "x", 1) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(killed, &status, 0), killed);
  ASSERT_EQ(status, 0);
  const std::string gone = std::to_string(ended_pid());
  const std::string live = std::to_string(getppid());
  const std::string mine = std::to_string(getpid());  // an earlier process that had this pid
  const std::vector<std::string> kept = {
      ".vtbackup",
      ".vtconfig",
      ".vtAb3dE9",                      // a user's, of any age
      ".vt-" + live + "-Ab3dE9xY.tmp",  // a live writer's
      ".vt-" + gone + "-Ab3dE9x.tmp",   // not the shape of a temporary
      ".vt-" + gone + "-Ab3dE9xY.tmp.bak",
      ".vt-0" + gone + "-Ab3dE9xY.tmp",
      ".vt--Ab3dE9xY.tmp",
      "vt-" + gone + "-Ab3dE9xY.tmp"};
  for (const std::string& name : kept) ASSERT_TRUE(write_file(dir.file(name), "x"));
  ASSERT_EQ(symlink("gpu.prom", dir.file(".vt-" + gone + "-LinkLink.tmp").c_str()), 0);
  ASSERT_TRUE(write_file(dir.file(".vt-" + gone + "-Others01.tmp"), "x"));
  ASSERT_TRUE(write_file(dir.file(".vt-" + mine + "-Earlier1.tmp"), "x"));
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(dir.file(".vt-" + gone + "-Others01.tmp").c_str(), 65534, 65534), 0);
  }
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const std::string& name : kept) fs::last_write_time(dir.file(name), old);
  ASSERT_EQ(dir.entries().size(), kept.size() + 4);

  std::string error;
  EXPECT_TRUE(metrics_path_usable(target, error)) << error;
  std::vector<std::string> expected = kept;
  expected.push_back(".vt-" + gone + "-LinkLink.tmp");
  if (root) expected.push_back(".vt-" + gone + "-Others01.tmp");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
}

}  // namespace
