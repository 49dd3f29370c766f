// The metrics over HTTP (Linux): GET /metrics answers with the text of the newest snapshot, which
// every scraper shares, gzipped for a scraper that takes it. A text is fresh for 0.9 of the
// refresh period from the start of its snapshot; the driver keeps taking snapshots ahead of the
// scrapes (last_scrape) so that a scrape finds a fresh one. A scrape that finds the text stale
// asks the driver for a snapshot and is answered by the first that started after it arrived (or
// one that is fresh), waiting at most the wait limit; scrapes that arrive meanwhile share it.
// GET /healthz says whether snapshots keep coming.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Not in the Prometheus project's list of exporters' ports (whose 9100-9999 range is taken).
inline constexpr uint16_t kDefaultListenPort = 10742;

struct ListenAddress {
  std::string host = "127.0.0.1";      // an IPv4 or IPv6 address; 0.0.0.0 or :: for every address
  uint16_t port = kDefaultListenPort;  // 0: one the system picks
};

// Reads "ADDR:PORT", "[IPV6]:PORT", ":PORT" (every address), "PORT" (127.0.0.1) or "ADDR" (the
// default port). False with a sentence in `error`.
bool parse_listen_address(const std::string& text, ListenAddress& address, std::string& error);
// "127.0.0.1:10742", "[::1]:10742".
std::string listen_address_text(const ListenAddress& address);

// A text is fresh for this share of the refresh period, so that a scraper whose interval is the
// refresh period finds a new one each time.
inline constexpr double kFreshShare = 0.9;

struct EndpointSettings {
  ListenAddress address;
  double refresh_seconds = 15;    // a text kFreshShare of this old is stale
  double wait_limit_seconds = 5;  // the longest a scrape waits for a snapshot
  // Past this many connections, newcomers wait in the listen queue; to make room, only a
  // connection that has not yet sent a whole request is shut, never one that was answered.
  unsigned max_connections = 256;
  unsigned timeout_seconds = 10;  // a connection silent this long is closed
  // Bounds the request line and headers of one request (their buffer; 414 or 431 past it).
  size_t request_bytes = 16 * 1024;
};

class MetricsEndpoint {
 public:
  using Clock = std::chrono::steady_clock;

  MetricsEndpoint();
  ~MetricsEndpoint();  // stop()
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens and serves from a thread of its own. `want_snapshot` is called from that thread,
  // at most once per published text, when a scrape (or a health check) finds the text stale or
  // there is none; it must not block: the driver takes the snapshot elsewhere and publishes it.
  bool start(const EndpointSettings& settings, std::function<void()> want_snapshot,
             std::string& error);
  // The metrics text of a snapshot that began at `began`: built into one response that serves
  // every scrape until it is stale. The scrapes waiting for it are answered now. Any thread.
  void publish(const std::string& text, Clock::time_point began);
  // When the newest scrape of /metrics arrived; the epoch before the first.
  Clock::time_point last_scrape() const;
  // Stops accepting, answers the scrapes in flight (waiting ones with the newest text), waits for
  // them to be sent (at most the connection timeout) and closes every connection.
  void stop();

  uint16_t port() const;  // the port listened on (the system's choice for port 0)
  size_t connections() const;

  struct Server;  // libmicrohttpd's daemon and what its callbacks share

 private:
  std::unique_ptr<Server> server_;
};
