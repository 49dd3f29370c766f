// The HTTP endpoint answering from a published snapshot's text (1,000 processes, 8 GPUs), over
// loopback. Targets: a scrape at most 1 ms; at least 1,000 scrapes per second with the server on
// one core (this process pinned to one CPU, wrk on another, four connections kept alive).
// And the real program (`--listen`, the stand-in NVML answering 1,000 live processes) under wrk:
// with `--refresh 1` the p99 at 4 connections at most 1.5x the p99 with no snapshot during the
// run (`--refresh 3600`); at 64 connections no socket error and a p99 at most 2x that of a bare
// epoll server (below) sending the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "figures.h"
#include "http_client.h"
#include "live_pids.h"
#include "output/endpoint.h"
#include "output/metrics.h"
#include "process.h"
#include "temp_dir.h"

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

// [SECTION] The real program under wrk, beside a bare epoll server

// wrk's figures: the 99th percentile in milliseconds, requests per second and socket errors.
struct WrkFigures {
  double p99_ms = NAN;
  double rate = NAN;
  long errors = 0;
};

double latency_ms(const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end[0] == 'u') return value / 1000;
  if (end[0] == 'm') return value;
  if (end[0] == 's') return value * 1000;
  return NAN;
}

WrkFigures run_wrk(int port, int connections, int cpu) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  RunResult r = run_command({"taskset", "-c", std::to_string(cpu), "wrk", "-t2",
                             "-c" + std::to_string(connections), "-d5s", "--latency", url},
                            {}, 60);
  WrkFigures f;
  const size_t p99 = r.out.find("99%");
  if (!r.finished || r.exit_code != 0 || p99 == std::string::npos) {
    std::fprintf(stderr, "wrk did not run: %s%s\n", r.out.c_str(), r.err.c_str());
    return f;
  }
  f.p99_ms = latency_ms(r.out.c_str() + r.out.find_first_not_of(' ', p99 + 3));
  const size_t rate = r.out.find("Requests/sec:");
  if (rate != std::string::npos) f.rate = std::atof(r.out.c_str() + rate + 13);
  const size_t errors = r.out.find("Socket errors:");
  if (errors != std::string::npos) {
    long connect = 0, read = 0, write = 0, timeout = 0;
    std::sscanf(r.out.c_str() + errors,
                "Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &connect, &read,
                &write, &timeout);
    f.errors = connect + read + write + timeout;
  }
  const size_t non_2xx = r.out.find("Non-2xx");
  if (non_2xx != std::string::npos)
    f.errors += std::atol(r.out.c_str() + r.out.find(':', non_2xx) + 1);
  return f;
}

// The least a server can do to answer scrapes of one text over kept connections: one thread,
// epoll, each request (its head up to the blank line) answered with the same bytes.
class BareEpollServer {
 public:
  explicit BareEpollServer(const std::string& body) {
    answer_ =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_, SOMAXCONN) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    pipe(stop_);
    thread_ = std::thread([this] { serve(); });
  }
  ~BareEpollServer() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    close(listen_);
  }
  int port() const { return port_; }

 private:
  struct Peer {
    std::string in;
    size_t sent = 0;
    bool sending = false;
  };

  void serve() {
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listen_;
    epoll_ctl(poll, EPOLL_CTL_ADD, listen_, &event);
    event.data.fd = stop_[0];
    epoll_ctl(poll, EPOLL_CTL_ADD, stop_[0], &event);
    std::map<int, Peer> peers;
    epoll_event ready[64];
    for (;;) {
      const int n = epoll_wait(poll, ready, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == stop_[0]) {
          for (auto& [peer, state] : peers) close(peer);
          close(poll);
          return;
        }
        if (fd == listen_) {
          for (int peer; (peer = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            epoll_event added{};
            added.events = EPOLLIN;
            added.data.fd = peer;
            epoll_ctl(poll, EPOLL_CTL_ADD, peer, &added);
            peers[peer];
          }
          continue;
        }
        Peer& peer = peers[fd];
        bool gone = false;
        char buffer[4096];
        for (ssize_t got; !peer.sending && (got = recv(fd, buffer, sizeof buffer, 0)) != 0;) {
          if (got < 0) {
            gone = errno != EAGAIN;
            break;
          }
          peer.in.append(buffer, size_t(got));
          const size_t end = peer.in.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          peer.in.erase(0, end + 4);
          peer.sending = true;
          peer.sent = 0;
        }
        while (peer.sending && !gone) {
          const ssize_t put =
              send(fd, answer_.data() + peer.sent, answer_.size() - peer.sent, MSG_NOSIGNAL);
          if (put < 0) {
            gone = errno != EAGAIN;
            break;
          }
          peer.sent += size_t(put);
          if (peer.sent == answer_.size()) peer.sending = false;
        }
        epoll_event changed{};
        changed.events = peer.sending ? EPOLLOUT : EPOLLIN;
        changed.data.fd = fd;
        if (!gone) epoll_ctl(poll, EPOLL_CTL_MOD, fd, &changed);
        if (gone || (ready[i].events & (EPOLLHUP | EPOLLERR))) {
          close(fd);
          peers.erase(fd);
        }
      }
    }
  }

  std::string answer_;
  int listen_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// The real program listening, on CPUs of its own beside wrk's.
struct Listening {
  ChildProcess process;
  int port = -1;
  Listening(const std::string& config, const char* refresh, const std::string& cpus) {
    ChildProcess::Options options;
    options.env["LD_LIBRARY_PATH"] = std::string(VRAMTALLY_NVML_STANDIN) + "/current";
    options.env["NVML_STANDIN_CONFIG"] = config;
    options.env["PATH"] = "/nonexistent";
    options.unset = {"DISPLAY"};
    if (!process.start({"/usr/bin/taskset", "-c", cpus, VRAMTALLY_BINARY, "--listen", "127.0.0.1:0",
                        "--refresh", refresh, "--top", "1000"},
                       options))
      return;
    const std::string prefix = "serving metrics on http://127.0.0.1:";
    for (int i = 0; i < 200 && process.running(); ++i) {
      process.drain(0.05);
      const size_t at = process.err().find(prefix);
      if (at != std::string::npos) {
        port = std::atoi(process.err().c_str() + at + prefix.size());
        break;
      }
    }
  }
  ~Listening() {
    process.signal(SIGTERM);
    if (!process.wait(10)) process.kill_now();
  }
};

void BM_ListenUnderWrk(benchmark::State& state) {
  if (system("command -v wrk >/dev/null") != 0) return state.SkipWithError("wrk is not installed");
  const int cpus = int(sysconf(_SC_NPROCESSORS_ONLN));
  if (cpus < 4) return state.SkipWithError("needs four CPUs");
  TempDir dir;
  write_file(dir.file("nvml"), nvml_config_of_live_pids(1000));
  // The server on CPUs 2 and 3 (its endpoint thread and its snapshots), wrk on 1.
  const std::string server_cpus = "2,3";
  std::vector<double> m;
  for (auto _ : state) {
    WrkFigures quiet, busy, busy64, bare64;
    std::string text;
    {
      Listening listening(dir.file("nvml"), "3600", server_cpus);
      if (listening.port < 0) return state.SkipWithError("vramtally did not listen");
      text = http_get(listening.port, "/metrics");
      quiet = run_wrk(listening.port, 4, 1);
    }
    {
      Listening listening(dir.file("nvml"), "1", server_cpus);
      if (listening.port < 0) return state.SkipWithError("vramtally did not listen");
      busy = run_wrk(listening.port, 4, 1);
      busy64 = run_wrk(listening.port, 64, 1);
    }
    {
      // The bare server on the same CPUs as the program's endpoint.
      cpu_set_t set, before;
      sched_getaffinity(0, sizeof before, &before);
      CPU_ZERO(&set);
      CPU_SET(2, &set);
      sched_setaffinity(0, sizeof set, &set);
      BareEpollServer bare(text);
      sched_setaffinity(0, sizeof before, &before);
      bare64 = run_wrk(bare.port(), 64, 1);
    }
    m = {quiet.p99_ms,          busy.p99_ms,   busy64.p99_ms,
         double(busy64.errors), bare64.p99_ms, double(text.size())};
  }
  const char* const names[] = {"p99_quiet_ms", "p99_ms",         "p99_64_ms",
                               "errors_64",    "bare_p99_64_ms", "bytes"};
  for (size_t i = 0; i < m.size(); ++i) state.counters[names[i]] = m[i];
}
BENCHMARK(BM_ListenUnderWrk)->Iterations(1)->Unit(benchmark::kMillisecond);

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
  const char* listen = "BM_ListenUnderWrk/iterations:1";
  const double quiet = reporter.counter(listen, "p99_quiet_ms");
  const double busy = reporter.counter(listen, "p99_ms");
  const double busy64 = reporter.counter(listen, "p99_64_ms");
  const double errors = reporter.counter(listen, "errors_64");
  const double bare64 = reporter.counter(listen, "bare_p99_64_ms");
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
  if (!std::isnan(busy)) {
    std::printf(
        "--listen, 1,000 processes, --refresh 1, wrk at 4 connections: p99 %.2f ms, with no "
        "snapshot during the run %.2f ms: %.2fx (target <= 1.5x) %s\n",
        busy, quiet, busy / quiet, verdict(busy <= 1.5 * quiet));
    std::printf(
        "  at 64 connections: %.0f socket errors (target 0) %s; p99 %.2f ms, a bare epoll server "
        "of the same bytes %.2f ms: %.2fx (target <= 2x) %s\n",
        errors, verdict(errors == 0), busy64, bare64, busy64 / bare64,
        verdict(busy64 <= 2 * bare64));
  }
  return 0;
}
