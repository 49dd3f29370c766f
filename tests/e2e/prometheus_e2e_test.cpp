// The metrics file in the monitoring people run: a real node_exporter serves it from its textfile
// directory and a real Prometheus scrapes that and answers a query, all on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "cli_run.h"
#include "http_client.h"
#include "named_child.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned long long kMiB = 1024 * 1024;

bool on_path(const char* program) {
  RunResult r = run_command({"sh", "-c", "command -v \"$0\"", program}, {}, 10);
  return r.finished && r.exit_code == 0;
}

// A program the test started, stopped (SIGTERM, then SIGKILL) when the test ends.
struct Service {
  ChildProcess process;
  ~Service() {
    process.signal(SIGTERM);
    if (!process.wait(10)) process.kill_now();
  }
};

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(PrometheusE2E, NodeExporterServesTheFileAndPrometheusAnswersTopk) {
  for (const char* program : {"prometheus", "prometheus-node-exporter", "promtool", "jq"})
    if (!on_path(program))
      GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  const auto start = std::chrono::steady_clock::now();

  // The stand-in lists five processes; three carry names that need escaping in the file.
  NamedChild a("say \"hi\" \\ ok"),
      b("bad\xff"
        "byte"),
      c("line1\nline2");
  std::string lines = std::to_string(a.pid()) + ", 8192\n" + std::to_string(b.pid()) + ", 4096\n" +
                      std::to_string(c.pid()) + ", 2048\n4194300, 1024\n4194301, 512\n";
  ToolLines tool(lines);
  TempDir dir;
  const std::string textfiles = dir.file("textfile");
  const std::string file = textfiles + "/vramtally.prom";

  // vramtally keeps the file fresh, as the systemd unit of the README runs it.
  ChildProcess vramtally;
  ASSERT_TRUE(vramtally.start(
      vramtally_argv({"--headless", "--refresh", "0.5", "--metrics", file, "--metrics-pids"}),
      no_display_options(tool.file())));
  for (int i = 0; i < 100 && !fs::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(file)) << vramtally.err();
  EXPECT_EQ(promtool_check(file), "");

  const int exporter_port = free_port(), prometheus_port = free_port();
  ASSERT_GT(exporter_port, 0);
  ASSERT_GT(prometheus_port, 0);
  ASSERT_NE(exporter_port, prometheus_port);
  Service exporter;
  ASSERT_TRUE(
      exporter.process.start({"prometheus-node-exporter",
                              "--web.listen-address=127.0.0.1:" + std::to_string(exporter_port),
                              "--collector.disable-defaults", "--collector.textfile",
                              "--collector.textfile.directory=" + textfiles},
                             {}));
  std::string served;
  while (since(start) < 20 && served.find("vramtally_snapshot_ok") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    exporter.process.drain(0);
    served = http_get(exporter_port, "/metrics");
  }
  EXPECT_NE(served.find("vramtally_snapshot_ok 1"), std::string::npos)
      << served << exporter.process.err();
  // The collector says whether it could read every file.
  EXPECT_NE(served.find("node_textfile_scrape_error 0"), std::string::npos) << served;

  const std::string config = dir.file("prometheus.yml");
  write_file(config,
             "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
             "scrape_configs:\n  - job_name: node\n    static_configs:\n"
             "      - targets: ['127.0.0.1:" +
                 std::to_string(exporter_port) + "']\n");
  Service prometheus;
  ASSERT_TRUE(prometheus.process.start(
      {"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir.file("data"),
       "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
      {}));
  const std::string query = "/api/v1/query?query=topk(3,%20vramtally_process_gpu_memory_bytes)";
  const std::string fields =
      ".data.result | map([.metric.pid, .metric.name, .metric.pod, .value[1]])";
  JqResult answer;
  while (since(start) < 45) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    prometheus.process.drain(0);
    exporter.process.drain(0);
    vramtally.drain(0);
    answer = jq(fields, http_get(prometheus_port, query));
    if (answer.ok && jq("length", answer.out).out == "3") break;
  }
  // Prometheus orders topk's answer as it likes: compare it sorted by memory.
  JqResult sorted = jq("sort_by(.[3] | tonumber) | reverse", answer.out);
  EXPECT_EQ(sorted.out, "[[\"" + std::to_string(a.pid()) + "\",\"say \\\"hi\\\" \\\\ ok\",null,\"" +
                            std::to_string(8192 * kMiB) + "\"],[\"" + std::to_string(b.pid()) +
                            "\",\"bad\xef\xbf\xbd"
                            "byte\",null,\"" +
                            std::to_string(4096 * kMiB) + "\"],[\"" + std::to_string(c.pid()) +
                            "\",\"line1\",null,\"" + std::to_string(2048 * kMiB) + "\"]]")
      << prometheus.process.err();
  EXPECT_LT(since(start), 45);

  vramtally.signal(SIGTERM);
  ASSERT_TRUE(vramtally.wait(10));
  EXPECT_EQ(vramtally.exit_code(), 0);
  EXPECT_EQ(promtool_check(file), "");
  EXPECT_EQ(directory_entries(textfiles), (std::vector<std::string>{"vramtally.prom"}));
}

// The activity of a GPU and its processes from the stand-in NVML: JSON and metrics carry it
// (promtool accepts the file); a library without the activity calls gives nulls and no series,
// and no error. The tool's GPU query gives the same figures where NVML is not installed.
TEST(ActivityE2E, StandInNvmlWithAndWithoutItsActivityCallsAndTheToolsGpuQuery) {
  if (!on_path("promtool") || !on_path("jq")) GTEST_SKIP() << "promtool and jq are needed";
  NamedChild busy("busy-job");
  ASSERT_GT(busy.pid(), 0);
  const std::string pid = std::to_string(busy.pid());
  TempDir dir;
  write_file(dir.file("config"),
             "device GPU-a 85899345920 4294967296 NVIDIA A100\n"
             "utilization 45 20\ntemperature 62\npower 180500 300000\n"
             "compute " +
                 pid + " 1073741824\nsample " + pid + " 70 30 0 5\n");
  for (const char* variant : {"current", "bare"}) {
    SCOPED_TRACE(variant);
    const bool calls = std::string(variant) == "current";
    ChildProcess::Options o = no_display_options();
    o.env["LD_LIBRARY_PATH"] = std::string(VRAMTALLY_NVML_STANDIN) + "/" + variant;
    o.env["NVML_STANDIN_CONFIG"] = dir.file("config");
    const std::string file = dir.file(std::string(variant) + ".prom");
    const RunResult r = run_vramtally({"--once", "--json", "--metrics", file}, o);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const JqResult device =
        jq(".devices[0] | [.utilization_percent, .temperature_celsius, .power_watts, "
           ".power_limit_watts]",
           r.out);
    EXPECT_EQ(device.out, calls ? "[45,62,180.5,300]" : "[null,null,null,null]");
    const JqResult process = jq(".processes[0] | [.gpu_utilization_percent, .engines.sm]", r.out);
    EXPECT_EQ(process.out, calls ? "[70,70]" : "[null,null]");
    EXPECT_EQ(promtool_check(file), "");
    const std::string metrics = read_file(file);
    for (const char* series :
         {"vramtally_gpu_utilization_ratio{", "vramtally_gpu_temperature_celsius{",
          "vramtally_gpu_power_watts{", "vramtally_gpu_power_limit_watts{"})
      EXPECT_EQ(metrics.find(std::string("\n") + series) != std::string::npos, calls) << series;
    EXPECT_EQ(
        metrics.find("\nvramtally_process_gpu_utilization_ratio{gpu=\"0\",") != std::string::npos,
        calls);
  }

  // No NVML: the tool's processes and its GPU query.
  ToolLines processes(pid + ", 1024\n");
  write_file(dir.file("gpus"),
             "0, GPU-a, 00000000:03:00.0, NVIDIA A100, 4096, 81920, 37, 55, 120.25, [N/A]\n");
  ChildProcess::Options o = no_display_options(processes.file());
  o.env["SMI_STANDIN_GPUS"] = dir.file("gpus");
  const RunResult r = run_vramtally({"--once", "--json"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(jq(".devices | map([.name, .pci, .utilization_percent, .temperature_celsius, "
               ".power_watts, .power_limit_watts])",
               r.out)
                .out,
            "[[\"NVIDIA A100\",\"00000000:03:00.0\",37,55,120.2,null]]");
}

}  // namespace
