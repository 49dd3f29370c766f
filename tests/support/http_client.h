// A plain HTTP/1.x client over a TCP socket on 127.0.0.1, for talking to servers from tests:
// whole requests, hostile ones, and connections that say nothing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// A port on 127.0.0.1 that nothing listens on right now.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// A connected socket to 127.0.0.1:port whose reads give up after `seconds`; -1 on failure.
inline int connect_local(int port, double seconds = 5) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{long(seconds), long((seconds - long(seconds)) * 1e6)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

// Everything the peer sends until it closes (or the read timeout).
inline std::string read_all(int fd) {
  std::string bytes;
  char buffer[16384];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) bytes.append(buffer, size_t(n));
  return bytes;
}

struct HttpAnswer {
  int status = 0;  // 0: no status line came back
  std::string head, body;
  // The value of a header (its name in the case given), "" when absent.
  std::string header(const std::string& name) const {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

inline HttpAnswer parse_http_answer(const std::string& bytes) {
  HttpAnswer answer;
  if (bytes.compare(0, 5, "HTTP/") != 0 || bytes.size() < 12) return answer;
  answer.status = std::atoi(bytes.c_str() + 9);
  const size_t end = bytes.find("\r\n\r\n");
  answer.head = bytes.substr(0, end == std::string::npos ? bytes.size() : end + 2);
  if (end != std::string::npos) answer.body = bytes.substr(end + 4);
  return answer;
}

// Sends `request` as it is on a new connection and reads the answer until the server closes.
inline HttpAnswer http_exchange(int port, const std::string& request, double seconds = 5) {
  const int fd = connect_local(port, seconds);
  if (fd < 0) return {};
  std::string bytes;
  if (send_all(fd, request)) bytes = read_all(fd);
  close(fd);
  return parse_http_answer(bytes);
}

inline HttpAnswer http_request(int port, const std::string& method, const std::string& target,
                               double seconds = 5) {
  return http_exchange(
      port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      seconds);
}

// The body of GET http://127.0.0.1:port/target, or "" when there is no answer.
inline std::string http_get(int port, const std::string& target) {
  return http_request(port, "GET", target).body;
}
