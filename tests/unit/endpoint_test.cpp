// The HTTP endpoint in this process, spoken to over loopback sockets: what each request gets,
// one snapshot for many scrapers, which snapshot answers a stale scrape, the wait limit, the
// health check, gzip, the connection slots and the stop.
#include "output/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <zlib.h>

#include "http_client.h"
#include "output/gzip.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An endpoint on a port of the system's choosing whose driver publishes "snapshot N" on each ask
// (after `delay`), counting them; or never, with `answer` false.
struct Served {
  MetricsEndpoint endpoint;
  std::atomic<int> snapshots{0};
  std::vector<std::thread> drivers;
  bool answer = true;
  std::chrono::milliseconds delay{0};

  explicit Served(EndpointSettings settings = {}, bool answer_asks = true,
                  std::chrono::milliseconds publish_delay = std::chrono::milliseconds(0))
      : answer(answer_asks), delay(publish_delay) {
    settings.address.port = 0;
    std::string error;
    started = endpoint.start(
        settings, [this] { drivers.emplace_back([this] { take(); }); }, error);
    EXPECT_TRUE(started) << error;
  }
  ~Served() {
    endpoint.stop();
    for (std::thread& t : drivers) t.join();
  }
  void take() {
    if (!answer) return;
    const auto began = Clock::now();
    std::this_thread::sleep_for(delay);
    const int n = ++snapshots;
    endpoint.publish("snapshot " + std::to_string(n) + "\n", began);
  }
  int port() const { return endpoint.port(); }
  bool started = false;
};

TEST(Endpoint, AnswersEachRequestWithItsStatus) {
  Served served;
  ASSERT_TRUE(served.started);
  struct Case {
    const char* what;
    std::string request;
    int status;        // 0: closed without an answer
    const char* type;  // the start of Content-Type, or null for any
    const char* body;  // a part of the body, or null for an empty one
  };
  const std::string big_line = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n";
  const std::string big_header =
      "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'b') + "\r\n\r\n";
  const std::string garbage("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16);
  const Case cases[] = {
      {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
       "text/plain; version=0.0.4; charset=utf-8", "snapshot 1\n"},
      {"metrics with a query", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200, "text/plain", "snapshot"},
      {"head of metrics", "HEAD /metrics HTTP/1.0\r\n\r\n", 200, "text/plain", nullptr},
      {"index links to metrics", "GET / HTTP/1.0\r\n\r\n", 200, "text/html",
       "<a href=\"/metrics\">"},
      {"head of index", "HEAD / HTTP/1.0\r\n\r\n", 200, "text/html", nullptr},
      {"climbing out", "GET /../../etc/passwd HTTP/1.0\r\n\r\n", 404, nullptr, "not found"},
      {"another path", "GET /metricsx HTTP/1.0\r\n\r\n", 404, nullptr, "not found"},
      {"post with a body", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       405, nullptr, "only GET and HEAD"},
      {"delete", "DELETE / HTTP/1.0\r\n\r\n", 405, nullptr, "only GET and HEAD"},
      {"a request line of 1 MiB", big_line, 414, nullptr, nullptr},
      {"a header of 64 KiB", big_header, 431, nullptr, nullptr},
      {"binary garbage", garbage, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    HttpAnswer answer = http_exchange(served.port(), c.request);
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_LT(since(start), 1.0);
    if (c.type) {
      EXPECT_EQ(answer.header("Content-Type").rfind(c.type, 0), 0u) << answer.head;
    }
    if (c.body) {
      EXPECT_NE(answer.body.find(c.body), std::string::npos) << answer.body;
    } else if (c.status == 200) {
      EXPECT_EQ(answer.body, "");
    }
    if (c.status == 405) {
      EXPECT_EQ(answer.header("Allow"), "GET, HEAD");
    }
  }
  // Every scrape above came within the refresh period of the first.
  EXPECT_EQ(served.snapshots, 1);
}

// Prometheus keeps its connection between scrapes: both are answered on it.
TEST(Endpoint, KeepsTheConnectionForTheNextScrape) {
  Served served;
  ASSERT_TRUE(served.started);
  const int fd = connect_local(served.port());
  ASSERT_GE(fd, 0);
  const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(send_all(fd, scrape + scrape));
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; bytes.find("snapshot 1\n", bytes.find("snapshot 1\n") + 1) == std::string::npos &&
                  (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
    bytes.append(buffer, size_t(n));
  close(fd);
  const size_t second = bytes.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << bytes;
  EXPECT_EQ(parse_http_answer(bytes.substr(second)).body, "snapshot 1\n");
  EXPECT_EQ(bytes.find("Connection: close"), std::string::npos) << bytes;
}

TEST(Endpoint, ManyScrapersShareOneSnapshotUntilItIsTooOld) {
  EndpointSettings settings;
  settings.refresh_seconds = 1;
  Served served(settings, true, std::chrono::milliseconds(200));
  ASSERT_TRUE(served.started);
  // Ten at once, while the first snapshot is still being taken: all wait for the same one.
  std::vector<std::future<HttpAnswer>> scrapes;
  for (int i = 0; i < 10; ++i)
    scrapes.push_back(std::async(std::launch::async,
                                 [&] { return http_request(served.port(), "GET", "/metrics"); }));
  for (auto& scrape : scrapes) EXPECT_EQ(scrape.get().body, "snapshot 1\n");
  EXPECT_EQ(served.snapshots, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(http_get(served.port(), "/metrics"), "snapshot 2\n");
  EXPECT_EQ(http_get(served.port(), "/metrics"), "snapshot 2\n");
  EXPECT_EQ(served.snapshots, 2);
}

TEST(Endpoint, AScrapeWaitsNoLongerThanTheLimit) {
  EndpointSettings settings;
  settings.refresh_seconds = 1;
  settings.wait_limit_seconds = 0.3;
  Served served(settings, false);
  ASSERT_TRUE(served.started);
  // No snapshot ever comes: the scrape is told so after the limit.
  auto start = Clock::now();
  HttpAnswer answer = http_request(served.port(), "GET", "/metrics");
  EXPECT_EQ(answer.status, 503);
  EXPECT_GE(since(start), 0.29);
  EXPECT_LT(since(start), 1.0);
  // With an old text, a scrape that waited its limit gets that text.
  served.endpoint.publish("old\n", Clock::now() - std::chrono::seconds(10));
  start = Clock::now();
  answer = http_request(served.port(), "GET", "/metrics");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "old\n");
  EXPECT_GE(since(start), 0.29);
  EXPECT_LT(since(start), 1.0);
}

// A stale text is not what a scrape gets when a snapshot can be had: the first one that began
// after the scrape arrived answers it, even while snapshots take longer than the refresh period.
TEST(Endpoint, AStaleScrapeIsAnsweredByTheFirstSnapshotThatBeganAfterIt) {
  EndpointSettings settings;
  settings.refresh_seconds = 0.2;
  Served served(settings, true, std::chrono::milliseconds(400));
  ASSERT_TRUE(served.started);
  const auto start = Clock::now();
  auto first = std::async(std::launch::async,
                          [&] { return http_request(served.port(), "GET", "/metrics").body; });
  // While the snapshot the first asked for runs: it began before this one arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = std::async(std::launch::async,
                           [&] { return http_request(served.port(), "GET", "/metrics").body; });
  EXPECT_EQ(first.get(), "snapshot 1\n");
  EXPECT_EQ(second.get(), "snapshot 2\n");
  EXPECT_LT(since(start), 1.5);
  EXPECT_EQ(served.snapshots, 2);
}

TEST(Endpoint, GzipsForAScraperThatTakesIt) {
  Served served;
  ASSERT_TRUE(served.started);
  const std::string text(20000, 'x');
  served.endpoint.publish(text, Clock::now());
  auto scrape = [&](const char* accept) {
    std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (accept) request += std::string("Accept-Encoding: ") + accept + "\r\n";
    return http_exchange(served.port(), request + "\r\n");
  };
  auto inflated = [](const std::string& packed) {
    std::string out(1 << 20, '\0');
    z_stream stream{};
    inflateInit2(&stream, 15 + 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = uInt(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const bool whole = inflate(&stream, Z_FINISH) == Z_STREAM_END;
    out.resize(whole ? stream.total_out : 0);
    inflateEnd(&stream);
    return out;
  };
  // Twice each: the first compresses on the server's thread, the second is the kept answer,
  // and a text published after a gzip scrape is compressed as it is published.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) served.endpoint.publish(text + "y", Clock::now());
    const std::string expected = round == 2 ? text + "y" : text;
    HttpAnswer packed = scrape("deflate, gzip;q=0.8");
    EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
    EXPECT_EQ(packed.header("Vary"), "Accept-Encoding");
    EXPECT_LT(packed.body.size(), 1000u);
    EXPECT_EQ(inflated(packed.body), expected);
    HttpAnswer plain = scrape(nullptr);
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    EXPECT_EQ(plain.body, expected);
    EXPECT_EQ(scrape("gzip;q=0").body, expected);
  }
}

TEST(Endpoint, ReadsAcceptEncoding) {
  struct Case {
    const char* value;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"deflate, gzip", true},
      {"gzip;q=0.5", true},
      {"gzip; q=1.0, br", true},
      {"*", true},
      {"br;q=1, *;q=0.1", true},
      {"", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"*, gzip;q=0", false},
      {"gzipx", false},
      {"deflate", false},
  };
  EXPECT_FALSE(accepts_gzip(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(accepts_gzip(c.value), c.gzip);
  }
}

// /healthz fails only when snapshots stop coming: before the first for too long, or when one
// asked for has not come within three refresh periods and the wait limit.
TEST(Endpoint, TheHealthCheckFailsWhenSnapshotsStopComing) {
  EndpointSettings settings;
  settings.refresh_seconds = 0.1;
  settings.wait_limit_seconds = 0.1;
  {
    Served working(settings);
    ASSERT_TRUE(working.started);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(http_request(working.port(), "GET", "/healthz").status, 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Each probe of a stale text asked for one, as a scrape does, without waiting for it.
    EXPECT_GE(working.snapshots, 2);
    EXPECT_EQ(http_request(working.port(), "HEAD", "/healthz").status, 200);
  }
  Served stuck(settings, false);
  ASSERT_TRUE(stuck.started);
  EXPECT_EQ(http_request(stuck.port(), "GET", "/healthz").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  HttpAnswer answer = http_request(stuck.port(), "GET", "/healthz");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "no snapshot has completed lately\n");
  // A snapshot that comes at last makes it well again, until the next one asked for is late.
  stuck.endpoint.publish("late\n", Clock::now());
  EXPECT_EQ(http_request(stuck.port(), "GET", "/healthz").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(http_request(stuck.port(), "GET", "/healthz").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(http_request(stuck.port(), "GET", "/healthz").status, 503);
}

TEST(Endpoint, SilentConnectionsMakeRoomForAScraper) {
  EndpointSettings settings;
  settings.max_connections = 32;
  Served served(settings);
  ASSERT_TRUE(served.started);
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_local(served.port());
    if (fd >= 0) silent.push_back(fd);
  }
  EXPECT_EQ(silent.size(), 200u);
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    EXPECT_EQ(http_get(served.port(), "/metrics"), "snapshot 1\n");
    EXPECT_LT(since(start), 1.0);
  }
  EXPECT_LE(served.endpoint.connections(), 32u);
  for (int fd : silent) close(fd);
}

// A scraper's kept connection is never shut to make room: a newcomer past the limit waits in
// the listen queue until a slot is free.
TEST(Endpoint, KeptConnectionsStayAndANewcomerWaitsForASlot) {
  EndpointSettings settings;
  settings.max_connections = 4;
  Served served(settings);
  ASSERT_TRUE(served.started);
  const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  auto comes = [](int fd) {
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; bytes.find("snapshot 1\n") == std::string::npos &&
                    (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
      bytes.append(buffer, size_t(n));
    return bytes.find("snapshot 1\n") != std::string::npos;
  };
  auto answered = [&](int fd) { return send_all(fd, scrape) && comes(fd); };
  std::vector<int> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(connect_local(served.port(), 2));
    ASSERT_GE(kept.back(), 0);
    EXPECT_TRUE(answered(kept.back())) << i;
  }
  const int newcomer = connect_local(served.port(), 0.5);
  ASSERT_GE(newcomer, 0);  // the kernel's listen queue took it
  ASSERT_TRUE(send_all(newcomer, scrape));
  char byte;
  EXPECT_LE(recv(newcomer, &byte, 1, MSG_PEEK), 0);  // no answer: not taken in yet
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(answered(kept[i])) << i;
  close(kept.back());
  kept.pop_back();
  const timeval wait{2, 0};
  setsockopt(newcomer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_TRUE(comes(newcomer));
  close(newcomer);
  for (int fd : kept) close(fd);
}

TEST(Endpoint, StopAnswersTheWaitingScrapeAndClosesTheDoor) {
  Served served({}, false);
  ASSERT_TRUE(served.started);
  served.endpoint.publish("old\n", Clock::now() - std::chrono::seconds(60));
  const int port = served.port();
  auto waiting = std::async(std::launch::async, [&] { return http_get(port, "/metrics"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  served.endpoint.stop();
  EXPECT_EQ(waiting.get(), "old\n");
  EXPECT_LT(since(start), 1.0);
  EXPECT_EQ(connect_local(port), -1);
}

TEST(Endpoint, ReportsAPortInUse) {
  Served first;
  ASSERT_TRUE(first.started);
  MetricsEndpoint second;
  EndpointSettings settings;
  settings.address.port = first.endpoint.port();
  std::string error;
  EXPECT_FALSE(second.start(
      settings, [] {}, error));
  EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(settings.address.port) +
                       ": Address already in use");
}

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is listened on as the IPv4 address it is.
TEST(Endpoint, ListensOnAnIpv4AddressInEitherForm) {
  for (const char* host : {"127.0.0.1", "::ffff:127.0.0.1", "::FFFF:7f00:1"}) {
    SCOPED_TRACE(host);
    EndpointSettings settings;
    settings.address.host = host;
    Served served(settings);
    ASSERT_TRUE(served.started);
    EXPECT_EQ(http_get(served.port(), "/metrics"), "snapshot 1\n");
  }
}

TEST(ListenAddress, ReadsEachForm) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9000", "127.0.0.1", 9000},
      {":9000", "0.0.0.0", 9000},
      {"0.0.0.0:9000", "0.0.0.0", 9000},
      {"9000", "127.0.0.1", 9000},
      {"10.1.2.3", "10.1.2.3", kDefaultListenPort},
      {"[::1]:9000", "::1", 9000},
      {"[::]", "::", kDefaultListenPort},
      {"[::ffff:127.0.0.1]:0", "::ffff:127.0.0.1", 0},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:http", nullptr, 0},
      {"localhost:9000", nullptr, 0},
      {"::1:9000", "::1:9000", kDefaultListenPort},  // an IPv6 address: a port needs brackets
      {"[::1]9000", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ListenAddress address;
    std::string error;
    const bool ok = parse_listen_address(c.text, address, error);
    EXPECT_EQ(ok, c.host != nullptr) << error;
    if (!ok) {
      EXPECT_EQ(error.rfind("--listen: ", 0), 0u);
      continue;
    }
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

}  // namespace
