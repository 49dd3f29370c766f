// The metrics over HTTP (Linux): GET /metrics answers with the text of the newest snapshot, which
// every scraper shares. A scrape that finds that text older than the refresh period asks the
// driver for a new snapshot and waits for it, at most the wait limit; meanwhile, and for every
// other scraper, nothing is rebuilt.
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

struct EndpointSettings {
  ListenAddress address;
  double refresh_seconds = 15;    // a text at least this old asks for a new snapshot
  double wait_limit_seconds = 5;  // the longest a scrape waits for that snapshot
  unsigned max_connections = 32;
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
  // at most once per published text, when a scrape finds the text too old (or there is none);
  // it must not block: the driver takes the snapshot elsewhere and publishes it.
  bool start(const EndpointSettings& settings, std::function<void()> want_snapshot,
             std::string& error);
  // The metrics text of a snapshot taken at `taken`: built into one response that serves every
  // scrape until it is too old. The scrapes waiting for it are answered now. Any thread.
  void publish(const std::string& text, Clock::time_point taken);
  // Stops accepting, answers the scrapes in flight (waiting ones with the newest text), waits for
  // them to be sent (at most the connection timeout) and closes every connection.
  void stop();

  uint16_t port() const;  // the port listened on (the system's choice for port 0)
  size_t connections() const;

  struct Server;  // libmicrohttpd's daemon and what its callbacks share

 private:
  std::unique_ptr<Server> server_;
};
