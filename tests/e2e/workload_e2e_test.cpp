// Whose each process is, seen from outside: the fixture node (tests/fixtures/node) read through
// --procfs and --rootfs, with its GPU processes from the stand-in NVML library or the stand-in
// tool; JSON read with jq, the metrics file checked by promtool.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cli_run.h"
#include "drm_tree.h"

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
  EXPECT_NE(r.err.find("error: invalid --group-by 'pod' (want user, container or command)"),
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

}  // namespace
