// The HTTP endpoint in this process, spoken to over loopback sockets: what each request gets,
// one snapshot for many scrapers, the wait limit, the connection slots and the stop.
#include "output/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "http_client.h"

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
    std::this_thread::sleep_for(delay);
    const int n = ++snapshots;
    endpoint.publish("snapshot " + std::to_string(n) + "\n", Clock::now());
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

TEST(Endpoint, SilentConnectionsMakeRoomForAScraper) {
  Served served;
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
  EXPECT_LE(served.endpoint.connections(), 33u);
  for (int fd : silent) close(fd);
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
