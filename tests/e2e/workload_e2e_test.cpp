// Whose each process is, seen from outside: the fixture node (tests/fixtures/node) read through
// --procfs and --rootfs, with its GPU processes from the stand-in NVML library or the stand-in
// tool; JSON read with jq, the metrics file checked by promtool.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "cli_run.h"
#include "drm_tree.h"
#include "http_client.h"

namespace {

const std::string kNode = VRAMTALLY_FIXTURES "/node";
const std::string kUuidA = "GPU-5c3e2d1a-0b9e-4c5e-9a7b-2d4e6f8a0c1e";

// The node's processes on two NVIDIA GPUs: a pod's two containers (one of them on both GPUs), a
// pod on a v1 machine, a Docker container, a rootless Podman one, a service, a desktop scope and
// a login shell.
const char* const kNvmlConfig =
    "driver 550.54.14\n"
    "device GPU-5c3e2d1a-0b9e-4c5e-9a7b-2d4e6f8a0c1e 85899345920 4294967296 NVIDIA A100\n"
    "pci 00000000:41:00.0\n"
    "compute 4101 25769803776\n"
    "compute 4102 4294967296\n"
    "compute 4107 1073741824\n"
    "device GPU-77aa 25769803776 1048576 NVIDIA L4\n"
    "pci 00000000:81:00.0\n"
    "compute 4103 2147483648\n"
    "compute 4104 8589934592\n"
    "graphics 4105 268435456\n"
    "compute 4106 3221225472\n"
    "compute 4101 1073741824\n"
    "graphics 4108 104857600\n";

class NodeE2E : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.file("nvml"), kNvmlConfig);
    tree_.card(0, "DRIVER=nvidia\nPCI_SLOT_NAME=0000:41:00.0\n");
    tree_.card(1, "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:0a:00.0\n",
               {{"mem_info_vram_total", "17163091968\n"}, {"mem_info_vram_used", "1073741824\n"}});
    tree_.card(2, "DRIVER=nvidia\nPCI_SLOT_NAME=0000:81:00.0\n");
  }
  ChildProcess::Options nvml() {
    ChildProcess::Options o = no_display_options("", "");
    o.env["LD_LIBRARY_PATH"] = std::string(VRAMTALLY_NVML_STANDIN) + "/current";
    o.env["NVML_STANDIN_CONFIG"] = dir_.file("nvml");
    return o;
  }
  RunResult run(std::vector<std::string> args, const ChildProcess::Options& options) {
    for (const std::string& a :
         std::vector<std::string>{"--once", "--procfs", kNode + "/proc", "--rootfs",
                                  kNode + "/root", "--sysfs", tree_.sys()})
      args.push_back(a);
    return run_vramtally(args, options);
  }
  TempDir dir_;
  DrmTree tree_{dir_.file("tree")};
};

TEST_F(NodeE2E, JsonAndMetricsNameEveryPodContainerAndUnit) {
  const std::string metrics = dir_.file("node.prom");
  RunResult r = run({"--json", "--metrics", metrics}, nvml());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  JqResult got =
      jq("[.processes[] | [.pid, .gpu, .gpu_uuid, .unit, .container_runtime, "
         "(.container_id // \"\" | .[0:4]), .container, .pod, .namespace]]",
         r.out);
  ASSERT_TRUE(got.ok) << got.err << r.out;
  const std::string a = "\"" + kUuidA + "\"";
  EXPECT_EQ(got.out,
            "[[4101,0," + a +
                ",null,\"containerd\",\"a1a1\",\"trainer\",\"trainer-7d9f8b6c4-x2v9k\",\"ml\"],"
                "[4104,1,\"GPU-77aa\",\"ollama.service\",null,\"\",null,null,null],"
                "[4102,0," +
                a +
                ",null,\"containerd\",\"b2b2\",\"server\",\"trainer-7d9f8b6c4-x2v9k\",\"ml\"],"
                "[4106,1,\"GPU-77aa\",null,\"podman\",\"d4d4\",\"llm\",null,null],"
                "[4103,1,\"GPU-77aa\",null,\"docker\",\"c3c3\",\"web-frontend\",null,null],"
                "[4101,1,\"GPU-77aa\",null,\"containerd\",\"a1a1\",\"trainer\","
                "\"trainer-7d9f8b6c4-x2v9k\",\"ml\"],"
                "[4107,0," +
                a +
                ",null,null,\"e5e5\",\"ffmpeg\",\"transcode-0\",\"media\"],"
                "[4105,1,\"GPU-77aa\",\"app-gnome-firefox-1234.scope\",null,\"\",null,null,null],"
                "[4108,1,\"GPU-77aa\",\"session-2.scope\",null,\"\",null,null,null]]");
  JqResult devices = jq("[.devices[] | [.index, .driver, .uuid, .pci]]", r.out);
  EXPECT_EQ(devices.out, "[[0,\"nvidia\"," + a +
                             ",\"00000000:41:00.0\"],[1,\"nvidia\",\"GPU-77aa\","
                             "\"00000000:81:00.0\"],[2,\"amdgpu\",null,\"0000:0a:00.0\"]]");

  EXPECT_EQ(promtool_check(metrics), "");
  const std::string text = read_file(metrics);
  for (const std::string& labels :
       {"gpu=\"0\",gpu_uuid=\"" + kUuidA +
            "\",namespace=\"ml\",pod=\"trainer-7d9f8b6c4-x2v9k\",container=\"trainer\",unit=\"\","
            "user=\"\\w+\",name=\"python3\"}",
        std::string("gpu_uuid=\"GPU-77aa\",namespace=\"\",pod=\"\",container=\"\","
                    "unit=\"ollama.service\","),
        std::string("gpu_uuid=\"GPU-77aa\",namespace=\"\",pod=\"\",container=\"web-frontend\","
                    "unit=\"\","),
        std::string("namespace=\"media\",pod=\"transcode-0\",container=\"ffmpeg\","),
        std::string("container=\"\",unit=\"app-gnome-firefox-1234.scope\","),
        std::string("vramtally_gpu_memory_total_bytes\\{gpu=\"1\",gpu_uuid=\"GPU-77aa\"\\}"),
        std::string("vramtally_gpu_info\\{gpu=\"1\",gpu_uuid=\"GPU-77aa\","
                    "pci_bus_id=\"00000000:81:00.0\",model=\"NVIDIA L4\",driver=\"nvidia\","
                    "driver_version=\"[0-9.]+\"\\} 1"),
        std::string("vramtally_gpu_memory_total_bytes\\{gpu=\"2\",gpu_uuid=\"\"\\} 17163091968")}) {
    SCOPED_TRACE(labels);
    EXPECT_TRUE(std::regex_search(text, std::regex(labels))) << text;
  }
}

TEST_F(NodeE2E, GroupByContainerSumsEachPod) {
  RunResult r = run({"--group-by", "container"}, nvml());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "  PROCS      GPU MEM  CONTAINER\n"
            "      2    29.00 GiB  trainer-7d9f8b6c4-x2v9k\n"  // 24 + 4 + 1 GiB, two containers
            "      1     8.00 GiB  ollama.service\n"
            "      1     3.00 GiB  llm\n"
            "      1     2.00 GiB  web-frontend\n"
            "      1     1.00 GiB  transcode-0\n"
            "      2      356 MiB  -\n");  // the desktop's scope and the login shell

  r = run({"--json", "--group-by", "container", "--filter", "ML", "--top", "1"}, nvml());
  JqResult got = jq("[.group_by, .filter, .groups, [.processes[] | .pid]]", r.out);
  ASSERT_TRUE(got.ok) << got.err << r.out;
  EXPECT_EQ(got.out,
            "[\"container\",\"ML\",[{\"key\":\"ml/trainer-7d9f8b6c4-x2v9k\",\"processes\":2,"
            "\"memory_bytes\":31138512896,\"pids\":[4101,4102]}],[4101]]");

  r = run({"--group-by", "pod"}, nvml());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(
      r.err.find(
          "error: invalid --group-by 'pod' (want user, container, command, namespace or node)"),
      std::string::npos)
      << r.err;
}

// The AMD card comes after the NVIDIA GPUs whichever source tells of them: the driver's library
// or its tool, which is asked for the GPUs and for each process's GPU.
TEST_F(NodeE2E, TheAmdCardKeepsItsIndexWithEitherSource) {
  const std::string filter =
      "[(.devices | map([.index, .driver, .uuid])), (.processes | map([.pid, .gpu, .gpu_uuid]))]";
  RunResult with_nvml = run({"--json", "--top", "2"}, nvml());
  JqResult nvml_view = jq(filter, with_nvml.out);
  ASSERT_TRUE(nvml_view.ok) << nvml_view.err << with_nvml.out;

  ToolLines gpus("0, " + kUuidA +
                 ", 00000000:41:00.0, NVIDIA A100, 4096, 81920, [N/A], [N/A], [N/A], [N/A]\n" +
                 "1, GPU-77aa, 00000000:81:00.0, NVIDIA L4, 1, 24576, 0, 40, 30, 72\n");
  ToolLines apps("4101, 24576, " + kUuidA + "\n4104, 8192, GPU-77aa\n");
  ChildProcess::Options tool = no_display_options(apps.file());
  tool.env["SMI_STANDIN_GPUS"] = gpus.file();
  RunResult with_tool = run({"--json", "--top", "2"}, tool);
  JqResult tool_view = jq(filter, with_tool.out);
  ASSERT_TRUE(tool_view.ok) << tool_view.err << with_tool.out;

  const std::string expected = "[[[0,\"nvidia\",\"" + kUuidA +
                               "\"],[1,\"nvidia\",\"GPU-77aa\"],[2,\"amdgpu\",null]],"
                               "[[4101,0,\"" +
                               kUuidA + "\"],[4104,1,\"GPU-77aa\"]]]";
  EXPECT_EQ(nvml_view.out, expected);
  EXPECT_EQ(tool_view.out, expected);
}

// A hostile node: cgroup paths whose names hold quotes, backslashes and a 64 KiB line, a Docker
// config of garbage: the outputs stay valid, the labels escaped, and no name is made up.
TEST_F(NodeE2E, HostileCgroupsGiveValidOutputs) {
  const std::string proc = dir_.file("proc"), root = dir_.file("root");
  const std::string id(64, 'c');
  struct {
    int pid;
    std::string cgroup;
  } processes[] = {
      {501, "0::/lxc.payload.we\"b\\x/system.slice/say\"hi\".service\n"},
      {502, "0::/system.slice/docker-" + id + ".scope\n"},
      {503, "0::/docker/" + id + "/" + std::string(65536, 'x') + "\n"},
  };
  std::string config = "driver 550.54.14\ndevice GPU-h 1073741824 1 H\n";
  for (const auto& p : processes) {
    const std::string dir = proc + "/" + std::to_string(p.pid);
    std::filesystem::create_directories(dir);
    write_file(dir + "/comm", "job\n");
    write_file(dir + "/cgroup", p.cgroup);
    config += "compute " + std::to_string(p.pid) + " " + std::to_string(1000 - p.pid) + "\n";
  }
  std::filesystem::create_directories(root + "/var/lib/docker/containers/" + id);
  write_file(root + "/var/lib/docker/containers/" + id + "/config.v2.json",
             "{\"Name\":\"/a\\nb\"," + std::string(100000, '['));
  write_file(dir_.file("nvml"), config);
  const std::string metrics = dir_.file("hostile.prom");
  RunResult r = run_vramtally({"--once", "--json", "--procfs", proc, "--rootfs", root, "--sysfs",
                               tree_.sys(), "--metrics", metrics},
                              nvml());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  JqResult got = jq("[.processes[] | [.pid, .unit, .container_runtime, .container]]", r.out);
  ASSERT_TRUE(got.ok) << got.err << r.out;
  EXPECT_EQ(got.out,
            "[[501,\"say\\\"hi\\\".service\",\"lxc\",\"we\\\"b\\\\x\"],"
            "[502,null,\"docker\",\"cccccccccccc\"],[503,null,null,null]]");
  EXPECT_EQ(promtool_check(metrics), "");
  EXPECT_NE(read_file(metrics).find("container=\"we\\\"b\\\\x\",unit=\"say\\\"hi\\\".service\","),
            std::string::npos)
      << read_file(metrics);
}

// The port a --listen run says it serves on, once it says so; 0 when it does not within 10 s.
int listening_port(ChildProcess& vramtally) {
  const std::string prefix = "serving metrics on http://127.0.0.1:";
  for (int i = 0; i < 200 && vramtally.running(); ++i) {
    vramtally.drain(0.05);
    const size_t at = vramtally.err().find(prefix);
    if (at != std::string::npos && vramtally.err().find("/metrics\n", at) != std::string::npos)
      return std::atoi(vramtally.err().c_str() + at + prefix.size());
  }
  return 0;
}

// The DaemonSet as shipped: the host's trees (the fixture node's root, proc and sys) laid out
// where its volumes mount them, and its container's command and args run as they stand, on a
// free port, with NODE_NAME as the downward API sets it.
TEST_F(NodeE2E, TheDaemonSetAsMountedNamesThePods) {
  const std::string manifest =
      std::string(VRAMTALLY_SOURCE_DIR) + "/contrib/kubernetes/vramtally-daemonset.yaml";
  const RunResult parsed =
      run_command({"/usr/bin/python3", "-c",
                   "import json, sys, yaml\n"
                   "d = yaml.safe_load(open(sys.argv[1]))\n"
                   "pod = d['spec']['template']['spec']\n"
                   "c = pod['containers'][0]\n"
                   "host = {v['name']: v['hostPath']['path'] for v in pod['volumes']}\n"
                   "node = [e['valueFrom']['fieldRef']['fieldPath'] for e in c['env']"
                   " if e['name'] == 'NODE_NAME']\n"
                   "for m in c['volumeMounts']: print('mount', m['mountPath'], host[m['name']])\n"
                   "for w in c.get('command', []) + c.get('args', []): print('arg', w)\n"
                   "print('node', *node)\n",
                   manifest},
                  {}, 20);
  ASSERT_TRUE(parsed.finished && parsed.exit_code == 0) << parsed.err;

  const std::map<std::string, std::string> host_trees = {
      {"/", kNode + "/root"}, {"/proc", kNode + "/proc"}, {"/sys", tree_.sys()}};
  TempDir container;  // the container's own file system
  std::vector<std::string> mounts, argv;
  std::string node_field;
  std::istringstream lines(parsed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string what, first, second;
    words >> what >> first >> second;
    if (what == "mount") {
      SCOPED_TRACE(line);
      ASSERT_EQ(host_trees.count(second), 1u) << "a host path the fixture node does not have";
      const std::string at = container.path() + first;
      std::filesystem::create_directories(std::filesystem::path(at).parent_path());
      std::filesystem::create_directory_symlink(host_trees.at(second), at);
      mounts.push_back(first);
    } else if (what == "arg") {
      std::string word = line.substr(4);
      for (const std::string& m : mounts)
        if (word == m || word.rfind(m + "/", 0) == 0) word = container.path() + word;
      if (!argv.empty() && argv.back() == "--listen") word = "127.0.0.1:0";
      argv.push_back(word == "/usr/bin/vramtally" ? VRAMTALLY_BINARY : word);
    } else if (what == "node") {
      node_field = first;
    }
  }
  EXPECT_EQ(node_field, "spec.nodeName");
  ASSERT_GE(argv.size(), 2u);
  ASSERT_EQ(argv[0], VRAMTALLY_BINARY);

  ChildProcess::Options options = nvml();
  options.env["NODE_NAME"] = "gpu-node-7";
  ChildProcess vramtally;
  ASSERT_TRUE(vramtally.start(argv, options));
  const int port = listening_port(vramtally);
  ASSERT_GT(port, 0) << vramtally.err();
  const std::string metrics = http_get(port, "/metrics");
  vramtally.signal(SIGTERM);
  EXPECT_TRUE(vramtally.wait(10));
  for (const std::string& labels :
       {std::string("namespace=\"ml\",pod=\"trainer-7d9f8b6c4-x2v9k\",container=\"trainer\","),
        std::string("namespace=\"media\",pod=\"transcode-0\",container=\"ffmpeg\","),
        std::string("container=\"web-frontend\","), std::string("container=\"llm\","),
        std::string("unit=\"ollama.service\","), std::string("node=\"gpu-node-7\"} ")}) {
    SCOPED_TRACE(labels);
    EXPECT_NE(metrics.find(labels), std::string::npos) << metrics;
  }
}

// Three nodes as a real Prometheus scrapes them through the shipped ServiceMonitor: the scrape
// configuration the operator makes of it (its relabelling and honorLabels, the exporter pod's
// target labels), with the shipped rules. A pod's processes keep their pod, a host process keeps
// none (not the exporter's), the recording rules keep the node, and topk looks across nodes.
TEST_F(NodeE2E, PrometheusThroughTheServiceMonitorKeepsEachProcesssPod) {
  for (const char* program : {"prometheus", "jq"})
    if (run_command({"sh", "-c", "command -v \"$0\"", program}, {}, 10).exit_code != 0)
      GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  const char* nodes[] = {"node-a", "node-b", "node-c"};
  const char* trainer_bytes[] = {"25769803776", "32212254720", "21474836480"};  // 24, 30, 20 GiB
  std::vector<std::unique_ptr<ChildProcess>> exporters;
  std::string targets;
  for (int i = 0; i < 3; ++i) {
    std::string config = kNvmlConfig;
    config.replace(config.find("25769803776"), 11, trainer_bytes[i]);
    write_file(dir_.file(std::string("nvml-") + nodes[i]), config);
    ChildProcess::Options options = nvml();
    options.env["NVML_STANDIN_CONFIG"] = dir_.file(std::string("nvml-") + nodes[i]);
    options.env["NODE_NAME"] = nodes[i];
    exporters.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(exporters.back()->start(
        vramtally_argv({"--listen", "127.0.0.1:0", "--refresh", "1", "--procfs", kNode + "/proc",
                        "--rootfs", kNode + "/root", "--sysfs", tree_.sys()}),
        options));
    const int port = listening_port(*exporters.back());
    ASSERT_GT(port, 0) << exporters.back()->err();
    // The target the endpoints discovery finds: the exporter pod's own labels, and its node.
    targets += std::string(targets.empty() ? "" : ",") +
               "{\"targets\":[\"127.0.0.1:" + std::to_string(port) +
               "\"],\"labels\":{\"__meta_kubernetes_pod_node_name\":\"" + nodes[i] +
               "\",\"namespace\":\"monitoring\",\"pod\":\"vramtally-x7k2p\","
               "\"container\":\"vramtally\",\"service\":\"vramtally\",\"endpoint\":\"metrics\"}}";
  }
  const int prometheus_port = free_port();
  ASSERT_GT(prometheus_port, 0);
  const std::string source = VRAMTALLY_SOURCE_DIR;
  const RunResult config = run_command(
      {"/usr/bin/python3", "-c",
       "import json, sys, yaml\n"
       "monitor = yaml.safe_load(open(sys.argv[1]))\n"
       "endpoint = monitor['spec']['endpoints'][0]\n"
       "relabel = [{'source_labels': r['sourceLabels'], 'target_label': r['targetLabel']}"
       " for r in endpoint.get('relabelings', [])]\n"
       "relabel.append({'target_label': 'job', 'replacement': monitor['metadata']['name']})\n"
       "print(json.dumps({'global': {'scrape_interval': '1s', 'evaluation_interval': '1s'},"
       " 'rule_files': [sys.argv[2]],"
       " 'scrape_configs': [{'job_name': 'serviceMonitor/monitoring/vramtally/0',"
       " 'honor_labels': endpoint['honorLabels'], 'metrics_path': endpoint['path'],"
       " 'relabel_configs': relabel, 'static_configs': json.loads(sys.argv[3])}]}))\n",
       source + "/contrib/kubernetes/vramtally-servicemonitor.yaml",
       source + "/contrib/prometheus/vramtally.rules.yml", "[" + targets + "]"},
      {}, 20);
  ASSERT_EQ(config.exit_code, 0) << config.err;
  write_file(dir_.file("prometheus.yml"), config.out);
  ChildProcess prometheus;
  ASSERT_TRUE(
      prometheus.start({"prometheus", "--config.file=" + dir_.file("prometheus.yml"),
                        "--storage.tsdb.path=" + dir_.file("data"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                       {}));
  auto query = [&](const std::string& expr, const std::string& fields) {
    std::string escaped;
    for (char c : expr) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      escaped += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : hex;
    }
    return jq(".data.result | map(" + fields + ") | sort",
              http_get(prometheus_port, "/api/v1/query?query=" + escaped))
        .out;
  };
  const std::string per_user = "user:vramtally_process_gpu_memory_bytes:sum{user=\"root\"}";
  for (int i = 0;
       i < 160 && query(per_user, ".metric.node") != "[\"node-a\",\"node-b\",\"node-c\"]"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    prometheus.drain(0);
  }
  EXPECT_EQ(query(per_user, ".metric.node"), "[\"node-a\",\"node-b\",\"node-c\"]")
      << prometheus.err();
  EXPECT_EQ(query("vramtally_process_gpu_memory_bytes{name=\"python3\",gpu=\"0\"}",
                  "[.metric.node, .metric.namespace, .metric.pod, .metric.container, .metric.job]"),
            "[[\"node-a\",\"ml\",\"trainer-7d9f8b6c4-x2v9k\",\"trainer\",\"vramtally\"],"
            "[\"node-b\",\"ml\",\"trainer-7d9f8b6c4-x2v9k\",\"trainer\",\"vramtally\"],"
            "[\"node-c\",\"ml\",\"trainer-7d9f8b6c4-x2v9k\",\"trainer\",\"vramtally\"]]");
  // The host's service: no pod at all, not the exporter's own.
  EXPECT_EQ(
      query("vramtally_process_gpu_memory_bytes{name=\"ollama\"}",
            "[.metric.node, .metric.namespace, .metric.pod, .metric.container, .metric.unit]"),
      "[[\"node-a\",null,null,null,\"ollama.service\"],"
      "[\"node-b\",null,null,null,\"ollama.service\"],"
      "[\"node-c\",null,null,null,\"ollama.service\"]]");
  EXPECT_EQ(query("topk(2, vramtally_process_gpu_memory_bytes)", "[.metric.node, .value[1]]"),
            "[[\"node-a\",\"25769803776\"],[\"node-b\",\"32212254720\"]]");
  prometheus.signal(SIGTERM);
  EXPECT_TRUE(prometheus.wait(10));
  for (auto& exporter : exporters) {
    exporter->signal(SIGTERM);
    EXPECT_TRUE(exporter->wait(10));
  }
}

// One user's large Podman list (just within the bound) is read as a stream: the run's memory
// grows by little more than the containers it keeps, and the user's container is still named.
TEST_F(NodeE2E, ALargeContainerListCostsLittleMemory) {
  // What the sanitizers keep of freed memory would count as the program's.
  ChildProcess::Options options = nvml();
  options.env["ASAN_OPTIONS"] =
      "detect_leaks=1:quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
  const RunResult plain = run({"--json"}, options);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_GT(plain.peak_rss_kib, 0);

  const std::string root = dir_.file("root");
  std::filesystem::copy(
      kNode + "/root", root,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  const std::string list =
      root + "/home/alice/.local/share/containers/storage/overlay-containers/containers.json";
  // Written as it is made: a child's memory counts its parent's until it runs the program.
  FILE* out = std::fopen(list.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fputs("[{\"id\":\"", out);
  for (int i = 0; i < 32; ++i) std::fputs("d4", out);
  std::fputs("\",\"names\":[\"llm\"]}", out);
  for (unsigned i = 0; std::ftell(out) < 30l << 20; ++i)
    std::fprintf(out,
                 ",{\"id\":\"%064x\",\"names\":[\"c%u\"],\"image\":\"registry.example.com/"
                 "image:%u\",\"metadata\":\"{\\\"image-name\\\":\\\"x\\\"}\"}",
                 i, i, i);
  std::fputs("]", out);
  ASSERT_EQ(std::fclose(out), 0);

  const RunResult large = run_vramtally(
      {"--once", "--json", "--procfs", kNode + "/proc", "--rootfs", root, "--sysfs", tree_.sys()},
      nvml());
  ASSERT_EQ(large.exit_code, 0) << large.err;
  EXPECT_EQ(jq("[.processes[] | select(.pid == 4106) | .container][0]", large.out).out, "\"llm\"");
  EXPECT_LT(large.peak_rss_kib - plain.peak_rss_kib, 24 * 1024)
      << plain.peak_rss_kib << " KiB without the list, " << large.peak_rss_kib << " with it";
}

// The cgroup v2 hierarchy's mount point, from the mount table; empty without one.
std::string cgroup2_mount() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    return point;
  }
  return "";
}

// Cgroups made for one test, their processes ended and the cgroups removed after it.
class TestCgroups {
 public:
  explicit TestCgroups(const std::string& mount)
      : base_(mount + "/vramtally-test-" + std::to_string(getpid())) {}
  ~TestCgroups() {
    for (auto& child : children_) child->kill_now();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) rmdir(it->c_str());
  }
  // Makes base/relative and every directory on the way; false with errno's sentence.
  bool make(const std::string& relative, std::string& error) {
    std::string path;
    for (const std::string& part : split_path(base_ + "/" + relative)) {
      path += "/" + part;
      if (mkdir(path.c_str(), 0755) == 0) {
        made_.push_back(path);
      } else if (errno != EEXIST) {
        error = path + ": " + std::strerror(errno);
        return false;
      }
    }
    return true;
  }
  // A sleeping process in base/relative.
  pid_t sleeper(const std::string& relative) {
    children_.push_back(std::make_unique<ChildProcess>());
    if (!children_.back()->start({"sleep", "60"}, {})) return -1;
    const pid_t pid = children_.back()->pid();
    return write_file(path(relative) + "/cgroup.procs", std::to_string(pid)) ? pid : -1;
  }
  std::string path(const std::string& relative) const { return base_ + "/" + relative; }

 private:
  static std::vector<std::string> split_path(const std::string& relative) {
    std::vector<std::string> parts;
    std::istringstream in(relative);
    for (std::string part; std::getline(in, part, '/');)
      if (!part.empty()) parts.push_back(part);
    return parts;
  }
  std::string base_;
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

// The program in a cgroup namespace of its own, as a container's runtime starts it: the kernel
// writes the places of the processes outside it relative to its own ("0::/../kubepods..."), and
// their pods, containers and units are still named.
TEST(CgroupNamespaceE2E, ProcessesBesideItKeepTheirNames) {
  const std::string mount = cgroup2_mount();
  if (mount.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy is mounted here";
  if (geteuid() != 0) GTEST_SKIP() << "making cgroups takes root";
  const std::string uid = "0b9e8a2c-1f3d-4c5e-9a7b-2d4e6f8a0c1e";
  const std::string id(64, 'a');
  const std::string pod =
      "kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod"
      "0b9e8a2c_1f3d_4c5e_9a7b_2d4e6f8a0c1e.slice/cri-containerd-" +
      id + ".scope";
  const std::string service = "system.slice/ollama.service";
  const std::string reader =
      "kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod"
      "11111111_2222_4333_8444_555555555555.slice/cri-containerd-" +
      std::string(64, 'b') + ".scope";
  TestCgroups cgroups(mount);
  std::string error;
  for (const std::string& place : {pod, service, reader})
    if (!cgroups.make(place, error)) GTEST_SKIP() << "cannot make a cgroup: " << error;
  const pid_t in_pod = cgroups.sleeper(pod), in_service = cgroups.sleeper(service);
  ASSERT_GT(in_pod, 0);
  ASSERT_GT(in_service, 0);

  TempDir root;
  std::filesystem::create_directories(
      root.file("var/log/pods/ml_trainer-7d9f8b6c4-x2v9k_" + uid + "/trainer"));
  std::filesystem::create_directories(root.file("var/log/containers"));
  write_file(root.file("var/log/containers/trainer-7d9f8b6c4-x2v9k_ml_trainer-" + id + ".log"), "");
  TempDir sys;
  ToolLines lines(std::to_string(in_pod) + ", 2048\n" + std::to_string(in_service) + ", 1024\n");
  // The shell moves itself into the reader's cgroup, then becomes the program in a namespace
  // rooted there.
  std::vector<std::string> argv = {"sh", "-c", "echo $$ > \"$0\" && exec unshare --cgroup \"$@\"",
                                   cgroups.path(reader) + "/cgroup.procs"};
  for (const std::string& arg :
       vramtally_argv({"--once", "--json", "--rootfs", root.path(), "--sysfs", sys.path()}))
    argv.push_back(arg);
  const RunResult r = run_command(argv, no_display_options(lines.file()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const JqResult got =
      jq("[.processes[] | [.memory_bytes / 1048576, .namespace, .pod, .container, .unit]]", r.out);
  EXPECT_EQ(got.out,
            "[[2048,\"ml\",\"trainer-7d9f8b6c4-x2v9k\",\"trainer\",null],"
            "[1024,null,null,null,\"ollama.service\"]]")
      << r.out;
}

}  // namespace
