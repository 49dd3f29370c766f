// vramtally as an exporter (--listen), from outside: a real Prometheus scraping it, many scrapers
// sharing its snapshots, hostile clients and the stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "drm_desktop.h"
#include "http_client.h"
#include "named_child.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool on_path(const char* program) {
  RunResult r = run_command({"sh", "-c", "command -v \"$0\"", program}, {}, 10);
  return r.finished && r.exit_code == 0;
}

// The real program listening on a port of the system's choosing, which it names on standard
// error; stopped with SIGTERM when the test ends.
struct Exporter {
  ChildProcess process;
  int port = -1;

  bool start(const std::vector<std::string>& args, const ChildProcess::Options& options) {
    if (!process.start(vramtally_argv(args), options)) return false;
    const std::string prefix = "serving metrics on http://127.0.0.1:";
    for (const auto start = Clock::now(); since(start) < 10 && process.running();) {
      process.drain(0.05);
      const size_t at = process.err().find(prefix);
      if (at != std::string::npos && process.err().find("/metrics\n", at) != std::string::npos) {
        port = std::atoi(process.err().c_str() + at + prefix.size());
        return true;
      }
    }
    return false;
  }
  ~Exporter() {
    if (!process.running()) return;
    process.signal(SIGTERM);
    if (!process.wait(10)) process.kill_now();
  }
  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(process.pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }
};

std::vector<std::string> listen_args(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

size_t lines_in(const std::string& file) {
  std::ifstream in(file);
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

TEST(ListenE2E, PrometheusScrapesItAndAnswersTopk) {
  if (!on_path("prometheus") || !on_path("jq"))
    GTEST_SKIP() << "prometheus or jq is not installed (scripts/bootstrap installs them)";
  const auto start = Clock::now();
  NamedChild a("trainer"), b("say \"hi\""), c("render");
  ToolLines tool(std::to_string(a.pid()) + ", 8192\n" + std::to_string(b.pid()) + ", 4096\n" +
                 std::to_string(c.pid()) + ", 2048\n4194300, 1024\n4194301, 512\n");
  Exporter vramtally;
  ASSERT_TRUE(vramtally.start(listen_args({"--refresh", "1"}), no_display_options(tool.file())))
      << vramtally.process.err();
  HttpAnswer direct = http_request(vramtally.port, "GET", "/metrics");
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(direct.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  TempDir dir;
  write_file(dir.file("scraped.prom"), direct.body);
  EXPECT_EQ(promtool_check(dir.file("scraped.prom")), "");

  const int prometheus_port = free_port();
  ASSERT_GT(prometheus_port, 0);
  write_file(dir.file("prometheus.yml"),
             "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
             "scrape_configs:\n  - job_name: vramtally\n    static_configs:\n"
             "      - targets: ['127.0.0.1:" +
                 std::to_string(vramtally.port) + "']\n");
  ChildProcess prometheus;
  ASSERT_TRUE(
      prometheus.start({"prometheus", "--config.file=" + dir.file("prometheus.yml"),
                        "--storage.tsdb.path=" + dir.file("data"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                       {}));
  const std::string query = "/api/v1/query?query=topk(3,%20vramtally_process_gpu_memory_bytes)";
  const std::string fields = ".data.result | map([.metric.name, .value[1]])";
  JqResult answer;
  while (since(start) < 40) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    prometheus.drain(0);
    vramtally.process.drain(0);
    answer = jq(fields, http_get(prometheus_port, query));
    if (answer.ok && jq("length", answer.out).out == "3") break;
  }
  const std::string mib = std::to_string(1024 * 1024);
  JqResult sorted = jq("sort_by(.[1] | tonumber) | reverse", answer.out);
  EXPECT_EQ(sorted.out, "[[\"trainer\",\"" + std::to_string(8192ull << 20) +
                            "\"],[\"say \\\"hi\\\"\",\"" + std::to_string(4096ull << 20) +
                            "\"],[\"render\",\"" + std::to_string(2048ull << 20) + "\"]]")
      << prometheus.err();
  prometheus.signal(SIGTERM);
  if (!prometheus.wait(10)) prometheus.kill_now();
}

TEST(ListenE2E, TenScrapersOverTenSecondsShareAFewSnapshots) {
  TempDir dir;
  ToolLines tool("4194300, 1024\n");
  ChildProcess::Options options = no_display_options(tool.file());
  options.env["SMI_STANDIN_LOG"] = dir.file("queries");
  Exporter vramtally;
  ASSERT_TRUE(vramtally.start(listen_args({"--refresh", "5"}), options)) << vramtally.process.err();
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> scrapers;
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i)
    scrapers.emplace_back([&] {
      while (since(start) < 10) {
        if (http_get(vramtally.port, "/metrics").find("vramtally_snapshot_ok 1") !=
            std::string::npos)
          ++answered;
        else
          ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  for (std::thread& t : scrapers) t.join();
  EXPECT_GE(answered, 500);
  EXPECT_EQ(failed, 0);
  // One at the start and then one each time the text nears 0.9 x 5 s (sooner by half as much
  // again as a snapshot takes, which a loaded machine lengthens).
  EXPECT_GE(lines_in(dir.file("queries")), 2u);
  EXPECT_LE(lines_in(dir.file("queries")), 4u);
}

// The snapshot a text comes from, as its vramtally_snapshot_timestamp_seconds says; 0 if none.
double snapshot_time(const std::string& metrics) {
  const std::string name = "\nvramtally_snapshot_timestamp_seconds ";
  const size_t at = metrics.find(name);
  return at == std::string::npos ? 0 : std::atof(metrics.c_str() + at + name.size());
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// While a scraper keeps coming, the snapshots run ahead of it: no scrape waits for the tool,
// and each finds a text younger than 0.9 of the refresh period.
TEST(ListenE2E, AScraperAtTheRefreshRateNeverWaitsForASnapshot) {
  ToolLines tool("4194300, 1024\n");
  ChildProcess::Options options = no_display_options(tool.file());
  options.env["SMI_STANDIN_SLEEP"] = "1";
  Exporter vramtally;
  ASSERT_TRUE(vramtally.start(listen_args({"--refresh", "2"}), options)) << vramtally.process.err();
  ASSERT_EQ(http_request(vramtally.port, "GET", "/metrics").status, 200);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    const double arrived = wall_now();
    const HttpAnswer answer = http_request(vramtally.port, "GET", "/metrics");
    EXPECT_EQ(answer.status, 200);
    // A scrape that waited for the tool would take a second; the margin is for a loaded machine.
    EXPECT_LT(since(start), 0.75);
    EXPECT_LT(arrived - snapshot_time(answer.body), 1.8);
  }
}

// A snapshot slower than the refresh period (the tool taking 1.5 s of --refresh 1) is never
// fresh; each scrape is answered by the first snapshot that began after it arrived, not kept
// waiting to its 5 s limit, and the tool runs at most twice for it.
TEST(ListenE2E, ASnapshotSlowerThanTheRefreshKeepsNoScrapeToItsLimit) {
  TempDir dir;
  ToolLines tool("4194300, 1024\n");
  ChildProcess::Options options = no_display_options(tool.file());
  options.env["SMI_STANDIN_SLEEP"] = "1.5";
  options.env["SMI_STANDIN_LOG"] = dir.file("queries");
  Exporter vramtally;
  ASSERT_TRUE(vramtally.start(listen_args({"--refresh", "1"}), options)) << vramtally.process.err();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto start = Clock::now();
    const double arrived = wall_now();
    const HttpAnswer answer = http_request(vramtally.port, "GET", "/metrics", 10);
    EXPECT_EQ(answer.status, 200);
    EXPECT_LT(since(start), 3.6);
    EXPECT_GE(snapshot_time(answer.body), arrived - 0.05);
  }
  EXPECT_LE(lines_in(dir.file("queries")), 7u);
}

TEST(ListenE2E, HostileClientsNeitherLockOutAScrapeNorGrowTheProgram) {
  // A thousand processes, so that each answer is about 100 KiB.
  std::string lines;
  for (int i = 0; i < 1000; ++i)
    lines += std::to_string(4100000 + i) + ", " + std::to_string(9000 - i) + "\n";
  ToolLines tool(lines);
  Exporter vramtally;
  ASSERT_TRUE(vramtally.start(listen_args({"--top", "1000"}), no_display_options(tool.file())))
      << vramtally.process.err();
  const int port = vramtally.port;
  ASSERT_EQ(http_request(port, "GET", "/metrics").status, 200);
  const long idle = vramtally.rss_kib();
  ASSERT_GT(idle, 0);

  // A scraper that must be answered within 1 s the whole time.
  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0}, slow{0};
  std::thread scraper([&] {
    while (!done) {
      const auto start = Clock::now();
      if (http_request(port, "GET", "/metrics", 1).status != 200 || since(start) > 1) ++slow;
      ++scrapes;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::vector<int> silent;
  for (int i = 0; i < 200; ++i)
    if (int fd = connect_local(port); fd >= 0) silent.push_back(fd);
  // A client that asks and asks and reads nothing, until its socket buffers are full.
  const int deaf = connect_local(port, 0.5);
  if (deaf >= 0) {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 5000 && send_all(deaf, request); ++i) {
    }
  }
  struct Case {
    const char* what;
    std::string request;
    int status;  // 0: closed without an answer
    // A server that answers while the client still sends may have its answer cut by the reset
    // that the unread rest brings: a prompt close is then as good.
    bool close_is_enough = false;
  };
  const Case cases[] = {
      {"a request line of 1 MiB", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n", 414,
       true},
      {"binary garbage", std::string("\x16\x03\x01\x00\xff\x01\x00\x00\xfb\x03\x03\r\n\r\n", 15),
       0},
      {"climbing out", "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       404},
      {"post", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody", 405},
  };
  for (int round = 0; round < 3; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto start = Clock::now();
      const int status = http_exchange(port, c.request, 2).status;
      if (!(c.close_is_enough && status == 0)) {
        EXPECT_EQ(status, c.status);
      }
      EXPECT_LT(since(start), 1.0);
    }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long flooded = vramtally.rss_kib();
  done = true;
  scraper.join();
  for (int fd : silent) close(fd);
  if (deaf >= 0) close(deaf);
  EXPECT_GT(scrapes, 10);
  EXPECT_EQ(slow, 0);
  EXPECT_LE(flooded, 2 * idle) << "idle " << idle << " KiB";
  EXPECT_TRUE(vramtally.process.running());
}

TEST(ListenE2E, StopAnswersAScrapeInFlightAndExitsZero) {
  // The tool takes 2 s, so the first scrape waits for it when the stop comes.
  ToolLines tool("4194300, 1024\n");
  ChildProcess::Options options = no_display_options(tool.file());
  options.env["SMI_STANDIN_SLEEP"] = "2";
  Exporter vramtally;
  ASSERT_TRUE(vramtally.start(listen_args(), options)) << vramtally.process.err();
  auto scrape = std::async(std::launch::async,
                           [&] { return http_request(vramtally.port, "GET", "/metrics"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  vramtally.process.signal(SIGTERM);
  const auto start = Clock::now();
  ASSERT_TRUE(vramtally.process.wait(5));
  EXPECT_LT(since(start), 1.5);
  EXPECT_EQ(vramtally.process.exit_code(), 0) << vramtally.process.err();
  // No snapshot had been taken: the scrape is told so rather than cut off.
  EXPECT_EQ(scrape.get().status, 503);
}

TEST(ListenE2E, RefusesWhatItCannotDo) {
  Exporter holder;
  ASSERT_TRUE(holder.start(listen_args(), no_display_options()));
  const std::string in_use = "127.0.0.1:" + std::to_string(holder.port);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--listen", "127.0.0.1:70000"},
       2,
       "error: --listen: '70000' in '127.0.0.1:70000' is not a port (0 to 65535)\n"},
      {{"--listen", "gpu-host:9000"},
       2,
       "error: --listen: 'gpu-host' in 'gpu-host:9000' is not an IPv4 or IPv6 address\n"},
      {{"--listen", "127.0.0.1:0", "--refresh", "0.5"},
       2,
       "error: --refresh must be at least 1 second with --listen\n"},
      {{"--listen", "127.0.0.1:0", "--once"},
       2,
       "error: --listen serves until stopped; it cannot be combined with --once\n"},
      {{"--listen", in_use}, 1, "error: cannot listen on " + in_use + ": Address already in use\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = run_vramtally(c.args, no_display_options(), 10);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
  }
}

}  // namespace
