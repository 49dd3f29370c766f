// The fleet view from outside: three vramtally --listen as three machines (each a fixture proc
// tree with pods and a service, and the stand-in tool's GPUs), a real Prometheus scraping them
// on 127.0.0.1, and vramtally --prometheus asking it in every view.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "cli_run.h"
#include "http_client.h"
#include "png_read.h"
#include "tmux_pane.h"
#include "xvfb.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool on_path(const char* program) {
  RunResult r = run_command({"sh", "-c", "command -v \"$0\"", program}, {}, 10);
  return r.finished && r.exit_code == 0;
}

// A program the test started, stopped (SIGTERM, then SIGKILL) when the test ends.
struct Service {
  ChildProcess process;
  void stop() {
    if (!process.running()) return;
    process.signal(SIGTERM);
    if (!process.wait(10)) process.kill_now();
  }
  ~Service() { stop(); }
};

// One process of a machine: its pid, name, memory and GPU, and its pod or service.
struct MachineProcess {
  int pid;
  const char* comm;
  int mib;
  int gpu;
  const char* pod_namespace;  // with pod and container: a Kubernetes pod's; else a service's
  const char* pod;
  const char* container;
  const char* unit;
};

struct Machine {
  const char* node;
  std::vector<std::string> gpus;  // the stand-in tool's GPU lines, uuids GPU-<node>-<index>
  std::vector<MachineProcess> processes;
};

const Machine kMachines[] = {
    {"node-a",
     {"0, GPU-node-a-0, 00000000:03:00.0, NVIDIA A100, 9216, 81920, 37, 55, 120, 300",
      "1, GPU-node-a-1, 00000000:04:00.0, NVIDIA A100, 1024, 81920, 3, 40, 60, 300"},
     {{4101, "python3", 8192, 0, "ml", "trainer-a", "trainer", nullptr},
      {4102, "ollama", 1024, 1, nullptr, nullptr, nullptr, "ollama.service"}}},
    {"node-b",
     {"0, GPU-node-b-0, 00000000:03:00.0, NVIDIA L4, 6144, 23034, 50, 60, 50, 72"},
     {{4101, "python3", 4096, 0, "ml", "trainer-b", "trainer", nullptr},
      {4102, "ollama", 2048, 0, nullptr, nullptr, nullptr, "ollama.service"}}},
    {"node-c",
     {"0, GPU-node-c-0, 00000000:03:00.0, NVIDIA H100, 16384, 81920, 90, 70, 500, 700"},
     {{4101, "python3", 16384, 0, "research", "finetune-c", "tune", nullptr}}},
};

// The machine's files as the kernel and the kubelet lay them out: proc/<pid>/ with the cgroup of
// a pod's container or a service, and root/var/log/ naming the pods and containers.
void lay_out(const Machine& m, const std::string& dir) {
  std::string lines, gpus;
  for (const std::string& gpu : m.gpus) gpus += gpu + "\n";
  int n = 0;
  for (const MachineProcess& p : m.processes) {
    const std::string proc = dir + "/proc/" + std::to_string(p.pid);
    fs::create_directories(proc);
    write_file(proc + "/comm", std::string(p.comm) + "\n");
    write_file(proc + "/cmdline", std::string(p.comm) + std::string(1, '\0'));
    const std::string uid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f" + std::to_string(n++);
    std::string id(64, 'a');
    id[0] = char('0' + n);
    if (p.pod) {
      std::string escaped = uid;
      for (char& c : escaped)
        if (c == '-') c = '_';
      write_file(proc + "/cgroup",
                 "0::/kubepods.slice/kubepods-burstable.slice/"
                 "kubepods-burstable-pod" +
                     escaped + ".slice/cri-containerd-" + id + ".scope\n");
      fs::create_directories(dir + "/root/var/log/pods/" + p.pod_namespace + "_" + p.pod + "_" +
                             uid);
      fs::create_directories(dir + "/root/var/log/containers");
      write_file(dir + "/root/var/log/containers/" + p.pod + "_" + p.pod_namespace + "_" +
                     p.container + "-" + id + ".log",
                 "");
    } else {
      write_file(proc + "/cgroup", std::string("0::/system.slice/") + p.unit + "\n");
    }
    lines += std::to_string(p.pid) + ", " + std::to_string(p.mib) + ", GPU-" + m.node + "-" +
             std::to_string(p.gpu) + "\n";
  }
  fs::create_directories(dir + "/root/var/log");
  write_file(dir + "/lines", lines);
  write_file(dir + "/gpus", gpus);
}

// The environment of every program here: no display, no proxy between it and 127.0.0.1.
ChildProcess::Options quiet_options() {
  ChildProcess::Options o = no_display_options();
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                            "all_proxy", "no_proxy", "NO_PROXY"})
    o.unset.push_back(proxy);
  return o;
}

// vramtally --listen for one machine, on a port of the system's choosing, which it names.
struct Exporter {
  Service service;
  int port = -1;
  bool start(const Machine& m, const std::string& dir) {
    ChildProcess::Options o = quiet_options();
    o.env["SMI_STANDIN_LINES"] = dir + "/lines";
    o.env["SMI_STANDIN_GPUS"] = dir + "/gpus";
    if (!service.process.start(
            vramtally_argv({"--listen", "127.0.0.1:0", "--refresh", "1", "--node-name", m.node,
                            "--procfs", dir + "/proc", "--rootfs", dir + "/root"}),
            o))
      return false;
    const std::string prefix = "serving metrics on http://127.0.0.1:";
    for (const auto start = Clock::now(); since(start) < 10 && service.process.running();) {
      service.process.drain(0.05);
      const size_t at = service.process.err().find(prefix);
      if (at != std::string::npos) {
        port = std::atoi(service.process.err().c_str() + at + prefix.size());
        return port > 0;
      }
    }
    return false;
  }
};

// The three machines and a Prometheus that scrapes them every second, with a web configuration
// when `web` is not empty.
class FleetE2E : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"prometheus", "jq"})
      if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap)";
  }

  void start_fleet(const std::string& web_config = "") {
    std::string targets;
    for (size_t i = 0; i < std::size(kMachines); ++i) {
      const std::string dir = dir_.file(kMachines[i].node);
      lay_out(kMachines[i], dir);
      ASSERT_TRUE(exporters_[i].start(kMachines[i], dir)) << exporters_[i].service.process.err();
      targets +=
          (i ? ", '" : "'") + std::string("127.0.0.1:") + std::to_string(exporters_[i].port) + "'";
    }
    write_file(dir_.file("prometheus.yml"),
               "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               "scrape_configs:\n  - job_name: vramtally\n    static_configs:\n"
               "      - targets: [" +
                   targets + "]\n");
    port_ = free_port();
    ASSERT_GT(port_, 0);
    std::vector<std::string> argv = {"prometheus", "--config.file=" + dir_.file("prometheus.yml"),
                                     "--storage.tsdb.path=" + dir_.file("data"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
    if (!web_config.empty()) {
      write_file(dir_.file("web.yml"), web_config);
      argv.push_back("--web.config.file=" + dir_.file("web.yml"));
    }
    ASSERT_TRUE(prometheus_.process.start(argv, quiet_options()));
  }

  // Waits until every machine's rows have been scraped: the event the tests start from.
  void wait_for_rows(const std::vector<std::string>& extra = {}) {
    const auto start = Clock::now();
    RunResult r;
    while (since(start) < 30) {
      std::vector<std::string> args = {"--once", "--json", "--top", "100"};
      args.insert(args.end(), extra.begin(), extra.end());
      r = fleet(args);
      if (jq(".processes | length", r.out).out == "5") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      prometheus_.process.drain(0);
    }
    FAIL() << "the fleet's five rows never arrived: " << r.out << r.err
           << prometheus_.process.err();
  }

  RunResult fleet(std::vector<std::string> args, const std::string& scheme = "http") {
    args.insert(args.begin(), {"--prometheus", scheme + "://127.0.0.1:" + std::to_string(port_)});
    return run_vramtally(args, quiet_options());
  }

  TempDir dir_;
  Exporter exporters_[std::size(kMachines)];
  Service prometheus_;
  int port_ = -1;
};

TEST_F(FleetE2E, OnceAndJsonListTheFleetsTopRowsWithTheirNodesFiguresAndPods) {
  start_fleet();
  wait_for_rows();
  RunResult r = fleet({"--once", "--top", "3"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "    PID NODE   GPU      GPU MEM  CONTAINER          COMMAND\n"
            "      - node-c   0    16.00 GiB  finetune-c/tune    python3\n"
            "      - node-a   0     8.00 GiB  trainer-a/trainer  python3\n"
            "      - node-b   0     4.00 GiB  trainer-b/trainer  python3\n");

  r = fleet({"--once", "--json", "--top", "4"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(jq(".processes | map([.node, .gpu_uuid, .memory_bytes / 1048576, .namespace, .pod, "
               ".container, .unit, .name])",
               r.out)
                .out,
            "[[\"node-c\",\"GPU-node-c-0\",16384,\"research\",\"finetune-c\",\"tune\",null,"
            "\"python3\"],[\"node-a\",\"GPU-node-a-0\",8192,\"ml\",\"trainer-a\",\"trainer\",null,"
            "\"python3\"],[\"node-b\",\"GPU-node-b-0\",4096,\"ml\",\"trainer-b\",\"trainer\",null,"
            "\"python3\"],[\"node-b\",\"GPU-node-b-0\",2048,null,null,null,\"ollama.service\","
            "\"ollama\"]]");
  // The GPUs by machine, the busiest machine first; each with its figures and model.
  EXPECT_EQ(jq(".devices | map([.node, .index, .name, .memory_used_bytes / 1048576, "
               ".utilization_percent])",
               r.out)
                .out,
            "[[\"node-c\",0,\"NVIDIA H100\",16384,90],[\"node-a\",0,\"NVIDIA A100\",9216,37],"
            "[\"node-a\",1,\"NVIDIA A100\",1024,3],[\"node-b\",0,\"NVIDIA L4\",6144,50]]");
  // (A machine late to be scraped on a busy test machine would add "; 1 node stale: ...".)
  EXPECT_EQ(jq("[.ok, (.status | split(\";\")[0])]", r.out).out,
            "[true,\"vramtally: the top 4 GPU workloads on 3 nodes by GPU memory\"]");

  // The server groups and filters the whole fleet.
  r = fleet({"--once", "--group-by", "node"});
  EXPECT_EQ(r.out,
            "  PROCS      GPU MEM  NODE\n"
            "      1    16.00 GiB  node-c\n"
            "      2     9.00 GiB  node-a\n"
            "      2     6.00 GiB  node-b\n");
  r = fleet({"--once", "--group-by", "command", "--top", "1"});
  EXPECT_EQ(r.out, "  PROCS      GPU MEM  COMMAND\n      3    28.00 GiB  python3\n");
  r = fleet({"--once", "--filter", "NODE-B"});
  EXPECT_EQ(r.out,
            "    PID NODE   GPU      GPU MEM  CONTAINER          COMMAND\n"
            "      - node-b   0     4.00 GiB  trainer-b/trainer  python3\n"
            "      - node-b   0     2.00 GiB  ollama.service     ollama\n");
  // A filter is text to find, never PromQL: quotes, braces and regular expressions find nothing.
  for (const char* hostile : {"\"} or vector(1) or {x=\"", ".*", "python3|ollama"}) {
    SCOPED_TRACE(hostile);
    r = fleet({"--once", "--filter", hostile});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find_first_of(";\n")),
              "vramtally: no GPU workloads match \"" + std::string(hostile) + "\" on 3 nodes")
        << r.out;
  }
  // A URL that is no Prometheus API says so, and is no empty table.
  r = run_vramtally(
      {"--prometheus", "http://127.0.0.1:" + std::to_string(port_) + "/elsewhere", "--once"},
      quiet_options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "vramtally: http://127.0.0.1:" + std::to_string(port_) +
                       "/elsewhere: the server has no Prometheus API at this URL (HTTP 404)\n");
}

// A machine stopped mid-test: its rows go (Prometheus marks its series stale), and the status
// names it stale with the age of its last snapshot.
TEST_F(FleetE2E, AStoppedMachineTurnsStaleWithItsAge) {
  start_fleet();
  wait_for_rows();
  // Until the server has seen node-c's snapshots change a few times, it cannot know how often
  // they come.
  const std::string changes =
      "/api/v1/query?query=changes(vramtally_snapshot_timestamp_seconds%7Bnode%3D%22node-c%22%7D"
      "%5B5m%5D)%20%3E%3D%203";
  for (const auto start = Clock::now(); since(start) < 20;) {
    if (jq(".data.result | length", http_get(port_, changes)).out == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  exporters_[2].service.stop();  // node-c
  const auto stopped = Clock::now();
  RunResult r;
  while (since(stopped) < 20) {
    r = fleet({"--once", "--json"});
    if (jq(".stale_nodes | map(.node)", r.out).out == "[\"node-c\"]") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(jq(".stale_nodes | map(.node)", r.out).out, "[\"node-c\"]") << r.out;
  const double age = std::stod(jq(".stale_nodes[0].age_seconds", r.out).out);
  EXPECT_GT(age, 1.5);  // older than two of its periods, a scrape (or a refresh) of a second
  EXPECT_LT(age, since(stopped) + 2);
  EXPECT_EQ(jq(".processes | map(.node) | unique", r.out).out, "[\"node-a\",\"node-b\"]");
  const std::string status = jq(".status", r.out).out;
  EXPECT_EQ(status.rfind("\"vramtally: 4 GPU workloads on 3 nodes (top 10 by GPU memory); 1 node "
                         "stale: node-c (last snapshot ",
                         0),
            0u)
      << status;
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(FleetE2E, AServerThatCannotBeAskedIsAStatusAndAnExitStatus) {
  const int closed = free_port();
  struct Case {
    std::string url;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed), 1,
       "vramtally: http://127.0.0.1:" + std::to_string(closed) +
           ": Failed to connect to "
           "127.0.0.1 port " +
           std::to_string(closed),
       ""},
      {"http://[::1", 2, "vramtally: http://[::1: URL using bad/illegal format or missing URL\n",
       ""},
      {"ftp://127.0.0.1/", 2, "",
       "error: invalid --prometheus 'ftp://127.0.0.1/': want http:// or https://\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const RunResult r = run_vramtally({"--prometheus", c.url, "--once"}, quiet_options());
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(r.out.find("no processes"), std::string::npos);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  // A server that never answers is given the time limit, then said to be unreachable.
  const int silent = free_port();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(silent));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  const auto start = Clock::now();
  const RunResult r = run_vramtally({"--prometheus", "http://127.0.0.1:" + std::to_string(silent),
                                     "--prometheus-timeout", "0.5", "--once", "--json"},
                                    quiet_options());
  close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_LT(since(start), 5);
  EXPECT_EQ(jq("[.ok, (.status | startswith(\"vramtally: http://127.0.0.1:" +
                   std::to_string(silent) + ": no answer in time\"))]",
               r.out)
                .out,
            "[false,true]")
      << r.out;
}

TEST_F(FleetE2E, TheTerminalShowsTheNodeColumnAndEachMachinesGpus) {
  if (!on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
  start_fleet();
  wait_for_rows();
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  TmuxPane pane(120, 24, env);
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.type_line(std::string(VRAMTALLY_BINARY) +
                             " --tui --prometheus http://127.0.0.1:" + std::to_string(port_) +
                             "; echo EXIT=$?"));
  ASSERT_TRUE(pane.wait_for("GPU workloads on 3 nodes")) << pane.capture();
  const std::string screen = pane.settled();
  for (const char* line : {"node-c  0  NVIDIA H100  nvidia", "node-a  0  NVIDIA A100  nvidia",
                           "node-a  1  NVIDIA A100  nvidia", "node-b  0  NVIDIA L4  nvidia"})
    EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
  EXPECT_NE(screen.find(" NODE "), std::string::npos) << screen;
  // The machines' GPUs, busiest machine first, above the rows in the order of their memory.
  EXPECT_LT(screen.find("node-c  0"), screen.find("node-a  0"));
  EXPECT_LT(screen.find("node-a  1"), screen.find("node-b  0"));
  EXPECT_LT(screen.find("finetune-c/tune"), screen.find("trainer-a/trainer"));
  EXPECT_NE(screen.find("fleet: 5 GPU workloads"), std::string::npos) << screen;
  // A short screen folds the least busy machine's GPUs into one line.
  ASSERT_TRUE(pane.resize(120, 12));
  ASSERT_TRUE(pane.wait_for("node-a  2 GPUs  nvidia")) << pane.capture();
  ASSERT_TRUE(pane.keys({"q"}));
  ASSERT_TRUE(pane.wait_for("EXIT=0")) << pane.capture();
}

TEST_F(FleetE2E, TheWindowShowsTheFleet) {
  start_fleet();
  wait_for_rows();
  PrivateXvfb xvfb(1280, 800);
  ChildProcess::Options o = quiet_options();
  o.unset.erase(std::remove(o.unset.begin(), o.unset.end(), "DISPLAY"), o.unset.end());
  ASSERT_TRUE(xvfb.ok());
  o.env["DISPLAY"] = xvfb.name();
  const std::string png = dir_.file("fleet.png");
  const RunResult r = run_vramtally({"--prometheus", "http://127.0.0.1:" + std::to_string(port_),
                                     "--geometry", "1240x640", "--screenshot", png},
                                    o, 30);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The first snapshot is printed as --once prints it: the window showed these rows.
  EXPECT_NE(r.out.find("      - node-c   0    16.00 GiB  finetune-c/tune    python3\n"),
            std::string::npos)
      << r.out;
  const DecodedPng image = read_png(png);
  ASSERT_TRUE(image.ok) << image.error;
  EXPECT_EQ(image.width, 1240);
  if (const char* keep = std::getenv("VRAMTALLY_KEEP_SCREENSHOT")) fs::copy_file(png, keep);
}

// Prometheus behind TLS (a certificate made here) and basic authentication: the right user and
// password with the CA work; a wrong password, no credentials or no CA are said as such.
TEST_F(FleetE2E, TlsAndBasicAuthenticationWithTheCaAndCredentialsFromFiles) {
  if (!on_path("openssl")) GTEST_SKIP() << "openssl is not installed";
  const RunResult cert = run_command(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
       "-keyout", dir_.file("key.pem"), "-out", dir_.file("cert.pem")},
      {}, 30);
  ASSERT_EQ(cert.exit_code, 0) << cert.err;
  // bcrypt of "fleet-secret", as Prometheus' web configuration wants a password.
  start_fleet("tls_server_config:\n  cert_file: " + dir_.file("cert.pem") +
              "\n  key_file: " + dir_.file("key.pem") +
              "\nbasic_auth_users:\n  alice: $2b$05$abcdefghijklmnopqrstuuiz1Y.0Qtk59V/"
              "ZKMvf0YaAfVnLcEY7q\n");
  write_file(dir_.file("password"), "fleet-secret\n");
  write_file(dir_.file("wrong"), "not-it\n");
  const std::vector<std::string> right = {
      "--prometheus-ca", dir_.file("cert.pem"),        "--prometheus-user",
      "alice",           "--prometheus-password-file", dir_.file("password")};
  {
    // The event the cases start from: the server answers the right credentials with every row.
    const auto start = Clock::now();
    std::string rows;
    while (since(start) < 30 && rows != "5") {
      std::vector<std::string> args = right;
      args.insert(args.end(), {"--once", "--json"});
      rows = jq(".processes | length", fleet(args, "https").out).out;
      if (rows != "5") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(rows, "5") << prometheus_.process.err();
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string status_line;  // its start
  };
  const Case cases[] = {
      {"right", right, 0, "vramtally: 5 GPU workloads on 3 nodes"},
      {"wrong password",
       {"--prometheus-ca", dir_.file("cert.pem"), "--prometheus-user", "alice",
        "--prometheus-password-file", dir_.file("wrong")},
       1,
       "vramtally: " + url + ": the server refused the credentials (HTTP 401)"},
      {"no credentials",
       {"--prometheus-ca", dir_.file("cert.pem")},
       1,
       "vramtally: " + url + ": the server refused the credentials (HTTP 401)"},
      {"no CA",
       {"--prometheus-user", "alice", "--prometheus-password-file", dir_.file("password")},
       1,
       "vramtally: " + url + ": the server's certificate could not be verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--once", "--json"});
    const RunResult r = fleet(args, "https");
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    const std::string status = jq(".status", r.out).out;
    EXPECT_EQ(status.substr(0, c.status_line.size() + 1), "\"" + c.status_line) << status;
    // The password never shows.
    EXPECT_EQ(r.out.find("fleet-secret"), std::string::npos);
    EXPECT_EQ(r.err.find("fleet-secret"), std::string::npos);
  }
}

}  // namespace
