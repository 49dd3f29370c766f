// [SECTION] index
// - The library: loaded when an endpoint starts.
// - Addresses: parsing ADDR:PORT and binding the listening socket ourselves, so a failure says why.
// - Responses: built once (the pages, the errors) or once per snapshot (the metrics).
// - Connections: counted from libmicrohttpd's notifications; when every slot is taken the one
//   that has waited longest without sending its first whole request is shut down to make room,
//   never one that was answered: past the limit, newcomers wait in the listen queue.
// - Scrapes: answered from the newest text while it is fresh, else suspended until a snapshot
//   that started after them (or the wait limit); the health check.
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

#include "output/gzip.h"
#include "runtime_library.h"

namespace {

// [SECTION] The library.

// libmicrohttpd is loaded when an endpoint starts rather than linked: with the TLS libraries it
// brings, linking it cost every start of the program (--once, the window) some 4 ms.
struct Mhd {
  decltype(&MHD_create_response_from_buffer) create_response_from_buffer = nullptr;
  decltype(&MHD_add_response_header) add_response_header = nullptr;
  decltype(&MHD_destroy_response) destroy_response = nullptr;
  decltype(&MHD_resume_connection) resume_connection = nullptr;
  decltype(&MHD_queue_response) queue_response = nullptr;
  decltype(&MHD_suspend_connection) suspend_connection = nullptr;
  decltype(&MHD_get_connection_info) get_connection_info = nullptr;
  decltype(&MHD_lookup_connection_value) lookup_connection_value = nullptr;
  decltype(&MHD_start_daemon) start_daemon = nullptr;
  decltype(&MHD_quiesce_daemon) quiesce_daemon = nullptr;
  decltype(&MHD_stop_daemon) stop_daemon = nullptr;
};

struct MhdLibrary {
  Mhd api;
  std::string error;  // why it could not be loaded; empty when it was
};

const MhdLibrary& mhd_library() {
  static const MhdLibrary library = [] {
    MhdLibrary loaded;
    RuntimeLibrary library("libmicrohttpd.so.12", "the HTTP server library ");
    auto find = [&](auto& function, const char* name) { library.find(function, name); };
    find(loaded.api.create_response_from_buffer, "MHD_create_response_from_buffer");
    find(loaded.api.add_response_header, "MHD_add_response_header");
    find(loaded.api.destroy_response, "MHD_destroy_response");
    find(loaded.api.resume_connection, "MHD_resume_connection");
    find(loaded.api.queue_response, "MHD_queue_response");
    find(loaded.api.suspend_connection, "MHD_suspend_connection");
    find(loaded.api.get_connection_info, "MHD_get_connection_info");
    find(loaded.api.lookup_connection_value, "MHD_lookup_connection_value");
    find(loaded.api.start_daemon, "MHD_start_daemon");
    find(loaded.api.quiesce_daemon, "MHD_quiesce_daemon");
    find(loaded.api.stop_daemon, "MHD_stop_daemon");
    loaded.error = library.error();
    return loaded;
  }();
  return library;
}

// Only reached once an endpoint has started, so the library is there.
const Mhd& mhd() { return mhd_library().api; }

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
    if (IN6_IS_ADDR_V4MAPPED(&out.v6.sin6_addr)) {
      // ::ffff:a.b.c.d is the IPv4 address a.b.c.d, which an IPv6-only socket cannot take.
      in_addr v4;
      std::memcpy(&v4, out.v6.sin6_addr.s6_addr + 12, sizeof v4);
      std::memset(&out, 0, sizeof out);
      out.v4.sin_family = AF_INET;
      out.v4.sin_addr = v4;
      out.v4.sin_port = htons(address.port);
      size = sizeof out.v4;
      return true;
    }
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
  MHD_Response* response = mhd().create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response) mhd().add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  return response;
}

struct Pages {
  MHD_Response* index = text_response(kIndexPage, "text/html; charset=utf-8");
  MHD_Response* not_found = text_response("not found\n", "text/plain; charset=utf-8");
  MHD_Response* not_allowed = text_response("only GET and HEAD\n", "text/plain; charset=utf-8");
  MHD_Response* not_yet =
      text_response("no snapshot has been taken yet\n", "text/plain; charset=utf-8");
  MHD_Response* healthy = text_response("ok\n", "text/plain; charset=utf-8");
  MHD_Response* unhealthy =
      text_response("no snapshot has completed lately\n", "text/plain; charset=utf-8");
  Pages() {
    if (not_allowed) mhd().add_response_header(not_allowed, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (not_yet) mhd().add_response_header(not_yet, MHD_HTTP_HEADER_RETRY_AFTER, "1");
  }
  ~Pages() {
    for (MHD_Response* response : {index, not_found, not_allowed, not_yet, healthy, unhealthy})
      if (response) mhd().destroy_response(response);
  }
  bool ok() const { return index && not_found && not_allowed && not_yet && healthy && unhealthy; }
};

MHD_Response* metrics_response(const char* body, size_t size, bool gzipped) {
  MHD_Response* response =
      mhd().create_response_from_buffer(size, const_cast<char*>(body), MHD_RESPMEM_MUST_COPY);
  if (!response) return nullptr;
  mhd().add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kMetricsType);
  mhd().add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
  if (gzipped) mhd().add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
  return response;
}

MHD_Response* gzipped_response(const std::string& text) {
  std::string packed, error;
  return gzip_bytes(text.data(), text.size(), packed, error)
             ? metrics_response(packed.data(), packed.size(), true)
             : nullptr;
}

// A request, from its head's arrival until it is answered.
struct Scrape {
  MetricsEndpoint::Clock::time_point arrived, deadline;
};

struct Connection {
  int fd = -1;
  MetricsEndpoint::Clock::time_point idle_since;
  bool serving = false;   // a whole request arrived and is not answered yet
  bool answered = false;  // a request of it was answered: kept, never shut to make room
  bool closing = false;   // shut down to make room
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
  Clock::time_point started = Clock::now();
  Pages pages;

  mutable std::mutex mu;  // everything below, and every suspend and resume
  MHD_Response* metrics = nullptr;
  MHD_Response* metrics_gzip = nullptr;  // made when a scraper first takes gzip
  std::string text;                      // the metrics' text, until its gzip is made
  Clock::time_point began;               // when the metrics' snapshot began
  bool gzip_wanted = false;  // a scraper took gzip: every text is compressed when published
  bool asked = false;        // want_snapshot was called for the current text
  Clock::time_point asked_at;
  Clock::time_point last_scrape;
  bool stopping = false;
  std::vector<std::pair<MHD_Connection*, Scrape*>> waiting;  // suspended scrapes
  std::map<MHD_Connection*, Connection> connections;
  std::condition_variable timer_wake;
  std::thread timer;

  ~Server() { drop_metrics_locked(); }

  void drop_metrics_locked() {
    // Scrapes still sending a response keep it until they are done.
    for (MHD_Response* response : {metrics, metrics_gzip})
      if (response) mhd().destroy_response(response);
    metrics = metrics_gzip = nullptr;
  }

  Clock::duration seconds(double value) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
  }

  bool fresh(Clock::time_point now) const {
    return metrics && now - began < seconds(kFreshShare * settings.refresh_seconds);
  }

  // Snapshots are failing when one asked for has not come in three refresh periods and the
  // tool's limit; before the first, when that long has passed since the start.
  bool healthy(Clock::time_point now) const {
    const Clock::duration span =
        seconds(3 * settings.refresh_seconds + settings.wait_limit_seconds);
    if (!metrics && now - started >= span) return false;
    return !asked || now - asked_at < span;
  }

  void ask_locked(Clock::time_point now) {
    if (asked) return;
    asked = true;
    asked_at = now;
    want_snapshot();
  }

  void resume_waiting_locked() {
    for (auto& [connection, scrape] : waiting) mhd().resume_connection(connection);
    waiting.clear();
  }

  MHD_Response* metrics_for_locked(bool gzip) {
    if (!gzip) return metrics;
    gzip_wanted = true;
    if (!metrics_gzip && !text.empty()) {
      metrics_gzip = gzipped_response(text);
      std::string().swap(text);
    }
    return metrics_gzip ? metrics_gzip : metrics;  // zlib failing: the text as it is
  }

  // [SECTION] Scrapes.

  MHD_Result answer(MHD_Connection* connection, const char* url, const char* method,
                    Scrape& scrape) {
    const bool metrics_page = std::strcmp(url, "/metrics") == 0;
    const bool health_page = std::strcmp(url, "/healthz") == 0;
    if (!metrics_page && !health_page && std::strcmp(url, "/") != 0)
      return mhd().queue_response(connection, MHD_HTTP_NOT_FOUND, pages.not_found);
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
      return mhd().queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, pages.not_allowed);
    if (!metrics_page && !health_page)
      return mhd().queue_response(connection, MHD_HTTP_OK, pages.index);

    const Clock::time_point now = Clock::now();
    const bool gzip =
        metrics_page && accepts_gzip(mhd().lookup_connection_value(
                            connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING));
    std::lock_guard<std::mutex> lock(mu);
    if (health_page) {
      // A probe keeps the snapshots going where nothing scrapes, without waiting for them.
      if (!fresh(now) && !stopping) ask_locked(now);
      return healthy(now)
                 ? mhd().queue_response(connection, MHD_HTTP_OK, pages.healthy)
                 : mhd().queue_response(connection, MHD_HTTP_SERVICE_UNAVAILABLE, pages.unhealthy);
    }
    last_scrape = std::max(last_scrape, scrape.arrived);
    const bool answered_since = metrics && began >= scrape.arrived;
    if (!fresh(now) && !answered_since && !stopping && now < scrape.deadline) {
      ask_locked(now);
      waiting.emplace_back(connection, &scrape);
      mhd().suspend_connection(connection);
      timer_wake.notify_one();
      return MHD_YES;
    }
    // Fresh, newer than the scrape, or waited long enough: the newest text, however old.
    if (!metrics)
      return mhd().queue_response(connection, MHD_HTTP_SERVICE_UNAVAILABLE, pages.not_yet);
    return mhd().queue_response(connection, MHD_HTTP_OK, metrics_for_locked(gzip));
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
        mhd().resume_connection(connection);
      }
      waiting.swap(still);
    }
  }

  // [SECTION] Connections.

  void connection_started(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        mhd().get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::lock_guard<std::mutex> lock(mu);
    Connection& added = connections[connection];
    added.fd = info ? info->connect_fd : -1;
    added.idle_since = Clock::now();
    if (connections.size() < settings.max_connections) return;
    // Every slot is taken, so the library takes no newcomer until one closes: a connection
    // that has sent nothing whole for the longest is shut so that one can. A connection that
    // was answered is a scraper keeping it for its next scrape, and stays.
    Connection* victim = nullptr;
    for (auto& [other, state] : connections)
      if (other != connection && !state.serving && !state.answered && !state.closing &&
          (!victim || state.idle_since < victim->idle_since))
        victim = &state;
    if (!victim) return;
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
    scrape->arrived = Clock::now();
    scrape->deadline = scrape->arrived + seconds(settings.wait_limit_seconds);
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
    it->second.answered = true;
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
      mhd().lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  return (length && std::strcmp(length, "0") != 0) ||
         mhd().lookup_connection_value(connection, MHD_HEADER_KIND,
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
  if (!mhd_library().error.empty()) {
    error = mhd_library().error;
    return false;
  }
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
  raw->daemon = mhd().start_daemon(
      flags, 0, nullptr, nullptr, on_request, raw, MHD_OPTION_LISTEN_SOCKET, raw->listen_fd,
      MHD_OPTION_CONNECTION_LIMIT, settings.max_connections, MHD_OPTION_CONNECTION_TIMEOUT,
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

void MetricsEndpoint::publish(const std::string& text, Clock::time_point began) {
  if (!server_) return;
  MHD_Response* response = metrics_response(text.data(), text.size(), false);
  if (!response) return;  // out of memory: the old text keeps serving
  bool gzip;
  {
    std::lock_guard<std::mutex> lock(server_->mu);
    gzip = server_->gzip_wanted;
  }
  // Compressed here, on the driver's thread, once a scraper has asked for it.
  MHD_Response* packed = gzip ? gzipped_response(text) : nullptr;
  std::lock_guard<std::mutex> lock(server_->mu);
  server_->drop_metrics_locked();
  server_->metrics = response;
  server_->metrics_gzip = packed;
  if (packed)
    std::string().swap(server_->text);
  else
    server_->text = text;
  server_->began = began;
  server_->asked = false;
  server_->resume_waiting_locked();
}

MetricsEndpoint::Clock::time_point MetricsEndpoint::last_scrape() const {
  if (!server_) return {};
  std::lock_guard<std::mutex> lock(server_->mu);
  return server_->last_scrape;
}

void MetricsEndpoint::stop() {
  if (!server_) return;
  Server& server = *server_;
  mhd().quiesce_daemon(server.daemon);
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
  mhd().stop_daemon(server.daemon);
  close(server.listen_fd);
  server_.reset();
}

uint16_t MetricsEndpoint::port() const { return server_ ? server_->port : 0; }

size_t MetricsEndpoint::connections() const {
  if (!server_) return 0;
  std::lock_guard<std::mutex> lock(server_->mu);
  return server_->connections.size();
}
