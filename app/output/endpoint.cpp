// [SECTION] index
// - Addresses: parsing ADDR:PORT and binding the listening socket ourselves, so a failure says why.
// - Responses: built once (the pages, the errors) or once per snapshot (the metrics).
// - Connections: counted from libmicrohttpd's notifications; when every slot is taken the one
//   that has waited longest without a whole request is shut down to make room.
// - Scrapes: answered from the newest text, or suspended until it is fresh or the wait limit.
#include "output/endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// [SECTION] Addresses.

bool parse_port(const std::string& text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return false;
  port = uint16_t(value);
  return true;
}

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

union SocketAddress {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

bool to_socket_address(const ListenAddress& address, SocketAddress& out, socklen_t& size) {
  std::memset(&out, 0, sizeof out);
  if (inet_pton(AF_INET, address.host.c_str(), &out.v4.sin_addr) == 1) {
    out.v4.sin_family = AF_INET;
    out.v4.sin_port = htons(address.port);
    size = sizeof out.v4;
    return true;
  }
  if (inet_pton(AF_INET6, address.host.c_str(), &out.v6.sin6_addr) == 1) {
    out.v6.sin6_family = AF_INET6;
    out.v6.sin6_port = htons(address.port);
    size = sizeof out.v6;
    return true;
  }
  return false;
}

int listen_on(const ListenAddress& address, std::string& error) {
  SocketAddress where;
  socklen_t size = 0;
  if (!to_socket_address(address, where, size)) {
    error = "cannot listen on " + listen_address_text(address) + ": not an IP address";
    return -1;
  }
  const int fd = socket(where.any.sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int yes = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      (where.any.sa_family == AF_INET6 &&
       setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0) ||
      bind(fd, &where.any, size) != 0 || listen(fd, SOMAXCONN) != 0) {
    error = "cannot listen on " + listen_address_text(address) + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

uint16_t bound_port(int fd) {
  SocketAddress where;
  socklen_t size = sizeof where;
  if (getsockname(fd, &where.any, &size) != 0) return 0;
  return ntohs(where.any.sa_family == AF_INET6 ? where.v6.sin6_port : where.v4.sin_port);
}

// [SECTION] Responses.

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kIndexPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>vramtally</title></head>\n"
    "<body><h1>vramtally</h1><p>GPU memory per process: <a href=\"/metrics\">metrics</a></p>"
    "</body></html>\n";

MHD_Response* text_response(const std::string& body, const char* type) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  return response;
}

struct Pages {
  MHD_Response* index = text_response(kIndexPage, "text/html; charset=utf-8");
  MHD_Response* not_found = text_response("not found\n", "text/plain; charset=utf-8");
  MHD_Response* not_allowed = text_response("only GET and HEAD\n", "text/plain; charset=utf-8");
  MHD_Response* not_yet =
      text_response("no snapshot has been taken yet\n", "text/plain; charset=utf-8");
  Pages() {
    if (not_allowed) MHD_add_response_header(not_allowed, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (not_yet) MHD_add_response_header(not_yet, MHD_HTTP_HEADER_RETRY_AFTER, "1");
  }
  ~Pages() {
    for (MHD_Response* response : {index, not_found, not_allowed, not_yet})
      if (response) MHD_destroy_response(response);
  }
  bool ok() const { return index && not_found && not_allowed && not_yet; }
};

// A scrape of /metrics that waits for a fresh text.
struct Scrape {
  MetricsEndpoint::Clock::time_point deadline;
};

struct Connection {
  int fd = -1;
  MetricsEndpoint::Clock::time_point idle_since;
  bool serving = false;  // a whole request arrived and is not answered yet
  bool closing = false;  // shut down to make room
};

}  // namespace

bool parse_listen_address(const std::string& text, ListenAddress& address, std::string& error) {
  ListenAddress parsed;
  std::string host = text, port;
  const size_t colon = text.rfind(':');
  if (all_digits(text)) {
    host = "127.0.0.1";
    port = text;
  } else if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
      error = "--listen: '" + text + "' is not [ADDRESS]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) port = text.substr(close + 2);
    if (close + 1 < text.size() && port.empty()) port = "-";
  } else if (colon != std::string::npos && text.find(':') == colon) {
    host = colon == 0 ? "0.0.0.0" : text.substr(0, colon);
    port = colon + 1 < text.size() ? text.substr(colon + 1) : "-";
  }
  parsed.host = host;
  if (!port.empty() && !parse_port(port, parsed.port)) {
    error = "--listen: '" + port + "' in '" + text + "' is not a port (0 to 65535)";
    return false;
  }
  SocketAddress unused;
  socklen_t size;
  if (!to_socket_address(parsed, unused, size)) {
    error = "--listen: '" + host + "' in '" + text + "' is not an IPv4 or IPv6 address";
    return false;
  }
  address = parsed;
  return true;
}

std::string listen_address_text(const ListenAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

struct MetricsEndpoint::Server {
  EndpointSettings settings;
  std::function<void()> want_snapshot;
  MHD_Daemon* daemon = nullptr;
  int listen_fd = -1;
  uint16_t port = 0;
  Pages pages;

  mutable std::mutex mu;  // everything below, and every suspend and resume
  MHD_Response* metrics = nullptr;
  Clock::time_point taken;
  bool asked = false;  // want_snapshot was called for the current text
  bool stopping = false;
  std::vector<std::pair<MHD_Connection*, Scrape*>> waiting;  // suspended scrapes
  std::map<MHD_Connection*, Connection> connections;
  std::condition_variable timer_wake;
  std::thread timer;

  ~Server() {
    if (metrics) MHD_destroy_response(metrics);
  }

  bool fresh(Clock::time_point now) const {
    return metrics && now - taken < std::chrono::duration<double>(settings.refresh_seconds);
  }

  void resume_waiting_locked() {
    for (auto& [connection, scrape] : waiting) MHD_resume_connection(connection);
    waiting.clear();
  }

  // [SECTION] Scrapes.

  MHD_Result answer(MHD_Connection* connection, const char* url, const char* method,
                    Scrape& scrape) {
    const bool metrics_page = std::strcmp(url, "/metrics") == 0;
    if (!metrics_page && std::strcmp(url, "/") != 0)
      return MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, pages.not_found);
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
      return MHD_queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, pages.not_allowed);
    if (!metrics_page) return MHD_queue_response(connection, MHD_HTTP_OK, pages.index);

    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mu);
    if (!fresh(now) && !stopping && now < scrape.deadline) {
      if (!asked) {
        asked = true;
        want_snapshot();
      }
      waiting.emplace_back(connection, &scrape);
      MHD_suspend_connection(connection);
      timer_wake.notify_one();
      return MHD_YES;
    }
    // Fresh, or waited long enough: the newest text, however old.
    if (!metrics)
      return MHD_queue_response(connection, MHD_HTTP_SERVICE_UNAVAILABLE, pages.not_yet);
    return MHD_queue_response(connection, MHD_HTTP_OK, metrics);
  }

  // Resumes the scrapes whose wait limit passed; they answer with the text there is.
  void run_timer() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      Clock::time_point due = Clock::time_point::max();
      for (const auto& [connection, scrape] : waiting) due = std::min(due, scrape->deadline);
      const Clock::time_point now = Clock::now();
      if (now < due) {
        if (due == Clock::time_point::max())
          timer_wake.wait(lock);
        else
          timer_wake.wait_until(lock, due);
        continue;
      }
      std::vector<std::pair<MHD_Connection*, Scrape*>> still;
      for (auto& [connection, scrape] : waiting) {
        if (now < scrape->deadline) {
          still.emplace_back(connection, scrape);
          continue;
        }
        MHD_resume_connection(connection);
      }
      waiting.swap(still);
    }
  }

  // [SECTION] Connections.

  void connection_started(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::lock_guard<std::mutex> lock(mu);
    Connection& added = connections[connection];
    added.fd = info ? info->connect_fd : -1;
    added.idle_since = Clock::now();
    if (connections.size() <= settings.max_connections) return;
    Connection* victim = nullptr;
    for (auto& [other, state] : connections)
      if (other != connection && !state.serving && !state.closing &&
          (!victim || state.idle_since < victim->idle_since))
        victim = &state;
    // Every slot serves a request: the newcomer is the one turned away.
    if (!victim) victim = &added;
    victim->closing = true;
    // libmicrohttpd sees the end of the stream and closes the connection in its next turn.
    if (victim->fd >= 0) shutdown(victim->fd, SHUT_RDWR);
  }

  void connection_closed(MHD_Connection* connection) {
    std::lock_guard<std::mutex> lock(mu);
    connections.erase(connection);
  }

  Scrape* request_arrived(MHD_Connection* connection) {
    auto* scrape = new Scrape;
    scrape->deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(settings.wait_limit_seconds));
    std::lock_guard<std::mutex> lock(mu);
    auto it = connections.find(connection);
    if (it != connections.end()) it->second.serving = true;
    return scrape;
  }

  void request_done(MHD_Connection* connection, Scrape* scrape) {
    delete scrape;
    std::lock_guard<std::mutex> lock(mu);
    auto it = connections.find(connection);
    if (it == connections.end()) return;
    it->second.serving = false;
    it->second.idle_since = Clock::now();
  }

  size_t serving_count() const {
    std::lock_guard<std::mutex> lock(mu);
    size_t serving = 0;
    for (const auto& [connection, state] : connections) serving += state.serving ? 1 : 0;
    return serving;
  }
};

namespace {

using Server = MetricsEndpoint::Server;

bool has_body(MHD_Connection* connection, const char* method) {
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
      std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return true;
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  return (length && std::strcmp(length, "0") != 0) ||
         MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                     MHD_HTTP_HEADER_TRANSFER_ENCODING);
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char*, size_t* upload_size, void** request) {
  Server& server = *static_cast<Server*>(cls);
  if (!*request) {
    *request = server.request_arrived(connection);
    // A request without a body is answered on the next call, when libmicrohttpd knows the
    // request is whole and may keep the connection. One with a body is answered now, the body
    // never read, and the connection closed after the answer.
    if (!has_body(connection, method)) return MHD_YES;
  }
  *upload_size = 0;
  return server.answer(connection, url, method, *static_cast<Scrape*>(*request));
}

void on_completed(void* cls, MHD_Connection* connection, void** request,
                  MHD_RequestTerminationCode) {
  if (!*request) return;
  static_cast<Server*>(cls)->request_done(connection, static_cast<Scrape*>(*request));
  *request = nullptr;
}

void on_connection(void* cls, MHD_Connection* connection, void**,
                   MHD_ConnectionNotificationCode code) {
  Server& server = *static_cast<Server*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED)
    server.connection_started(connection);
  else
    server.connection_closed(connection);
}

}  // namespace

MetricsEndpoint::MetricsEndpoint() = default;
MetricsEndpoint::~MetricsEndpoint() { stop(); }

bool MetricsEndpoint::start(const EndpointSettings& settings, std::function<void()> want_snapshot,
                            std::string& error) {
  stop();
  auto server = std::make_unique<Server>();
  server->settings = settings;
  server->want_snapshot = std::move(want_snapshot);
  if (!server->pages.ok()) {
    error = "cannot make the endpoint's pages";
    return false;
  }
  server->listen_fd = listen_on(settings.address, error);
  if (server->listen_fd < 0) return false;
  server->port = bound_port(server->listen_fd);
  Server* raw = server.get();
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                         MHD_ALLOW_SUSPEND_RESUME |
                         (settings.address.host.find(':') != std::string::npos ? MHD_USE_IPv6 : 0);
  // One slot beyond the limit, so that a newcomer is seen and room made for it.
  raw->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, on_request, raw, MHD_OPTION_LISTEN_SOCKET, raw->listen_fd,
      MHD_OPTION_CONNECTION_LIMIT, settings.max_connections + 1, MHD_OPTION_CONNECTION_TIMEOUT,
      settings.timeout_seconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, settings.request_bytes,
      MHD_OPTION_NOTIFY_COMPLETED, on_completed, raw, MHD_OPTION_NOTIFY_CONNECTION, on_connection,
      raw, MHD_OPTION_END);
  if (!raw->daemon) {
    error = "cannot serve on " + listen_address_text(settings.address) +
            ": the HTTP server did not start";
    close(raw->listen_fd);
    return false;
  }
  raw->timer = std::thread([raw] { raw->run_timer(); });
  server_ = std::move(server);
  return true;
}

void MetricsEndpoint::publish(const std::string& text, Clock::time_point taken) {
  if (!server_) return;
  MHD_Response* response = text_response(text, kMetricsType);
  std::lock_guard<std::mutex> lock(server_->mu);
  if (!response) return;  // out of memory: the old text keeps serving
  if (server_->metrics) MHD_destroy_response(server_->metrics);  // scrapes sending it keep it
  server_->metrics = response;
  server_->taken = taken;
  server_->asked = false;
  server_->resume_waiting_locked();
}

void MetricsEndpoint::stop() {
  if (!server_) return;
  Server& server = *server_;
  MHD_quiesce_daemon(server.daemon);
  {
    std::lock_guard<std::mutex> lock(server.mu);
    server.stopping = true;
    server.resume_waiting_locked();
    server.timer_wake.notify_one();
  }
  server.timer.join();
  const Clock::time_point give_up =
      Clock::now() + std::chrono::seconds(server.settings.timeout_seconds);
  while (server.serving_count() > 0 && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  MHD_stop_daemon(server.daemon);
  close(server.listen_fd);
  server_.reset();
}

uint16_t MetricsEndpoint::port() const { return server_ ? server_->port : 0; }

size_t MetricsEndpoint::connections() const {
  if (!server_) return 0;
  std::lock_guard<std::mutex> lock(server_->mu);
  return server_->connections.size();
}
