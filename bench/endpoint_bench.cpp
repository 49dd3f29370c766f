// The HTTP endpoint answering from a published snapshot's text (1,000 processes, 8 GPUs), over
// loopback. Targets: a scrape at most 1 ms; at least 1,000 scrapes per second with the server on
// one core (this process pinned to one CPU, wrk on another, four connections kept alive).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "figures.h"
#include "http_client.h"
#include "output/endpoint.h"
#include "output/metrics.h"
#include "process.h"

namespace {

Snapshot thousand_processes() {
  Snapshot s;
  for (int i = 0; i < 8; ++i) {
    GpuDevice d;
    d.index = i;
    d.name = "NVIDIA H100 80GB HBM3";
    d.driver = "nvidia";
    d.memory_total_bytes = 85899345920ull;
    d.memory_used_bytes = 42949672960ull;
    s.devices.push_back(d);
  }
  for (int i = 0; i < 1000; ++i) {
    VramUser row{};
    row.pid = 100000 + i;
    row.mem_bytes = uint64_t(5000 - i) << 20;
    row.mem_mib = *row.mem_bytes >> 20;
    row.texts.edit().comm = "python3-worker" + std::to_string(i);
    row.texts.edit().user = "user" + std::to_string(i % 40);
    row.gpu = i % 8;
    s.rows.push_back(row);
  }
  s.answered = true;
  return s;
}

struct Served {
  MetricsEndpoint endpoint;
  std::string text = snapshot_metrics(thousand_processes(), 1000);
  Served() {
    EndpointSettings settings;
    settings.address.port = 0;
    settings.refresh_seconds = 1e6;
    std::string error;
    if (!endpoint.start(
            settings, [] {}, error))
      std::fprintf(stderr, "error: %s\n", error.c_str());
    endpoint.publish(text, MetricsEndpoint::Clock::now());
  }
};

Served& served() {
  static Served s;
  return s;
}

// One scrape on a connection kept open, as Prometheus scrapes: the whole body read.
bool scrape(int fd, size_t body_size, std::string& buffer) {
  static const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (!send_all(fd, request)) return false;
  buffer.clear();
  char chunk[65536];
  size_t head = std::string::npos;
  while (head == std::string::npos || buffer.size() < head + 4 + body_size) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, size_t(n));
    if (head == std::string::npos) head = buffer.find("\r\n\r\n");
  }
  return buffer.compare(0, 12, "HTTP/1.1 200") == 0;
}

void BM_ScrapeKeptAlive(benchmark::State& state) {
  Served& s = served();
  const int fd = connect_local(s.endpoint.port());
  std::string buffer;
  for (auto _ : state)
    if (!scrape(fd, s.text.size(), buffer)) return state.SkipWithError("the scrape failed");
  state.SetBytesProcessed(int64_t(state.iterations() * s.text.size()));
  close(fd);
}
BENCHMARK(BM_ScrapeKeptAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ScrapeNewConnection(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state)
    if (http_request(s.endpoint.port(), "GET", "/metrics").status != 200)
      return state.SkipWithError("the scrape failed");
}
BENCHMARK(BM_ScrapeNewConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

// wrk's requests per second against the server on this process's one CPU; NAN without wrk.
double scrapes_per_second(int cpu_for_wrk) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(served().endpoint.port()) + "/metrics";
  RunResult r = run_command(
      {"taskset", "-c", std::to_string(cpu_for_wrk), "wrk", "-t1", "-c4", "-d3s", url}, {}, 30);
  const size_t at = r.out.find("Requests/sec:");
  if (!r.finished || r.exit_code != 0 || at == std::string::npos) {
    std::fprintf(stderr, "wrk did not run: %s%s\n", r.out.c_str(), r.err.c_str());
    return NAN;
  }
  std::printf("%s", r.out.c_str());
  return std::atof(r.out.c_str() + at + 13);
}

}  // namespace

int main(int argc, char** argv) {
  // The server (this process) on CPU 0, the load on another when there is one.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);
  const int cpus = int(sysconf(_SC_NPROCESSORS_ONLN));
  served();

  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double rate = scrapes_per_second(cpus > 1 ? 1 : 0);
  const double kept = reporter.get("BM_ScrapeKeptAlive/real_time");
  const double fresh = reporter.get("BM_ScrapeNewConnection/real_time");
  std::printf("metrics text for 1000 processes: %zu bytes\n", served().text.size());
  if (!std::isnan(kept))
    std::printf("scrape of 1000 processes, connection kept alive: %.1f us (target <= 1000 us) %s\n",
                kept, verdict(kept <= 1000));
  if (!std::isnan(fresh)) std::printf("  on a new connection each time: %.1f us\n", fresh);
  if (!std::isnan(rate))
    std::printf("scrapes per second, server on one core: %.0f (target >= 1000) %s\n", rate,
                verdict(rate >= 1000));
  return 0;
}
