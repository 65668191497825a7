/*
 * Sends one request over a fresh TCP connection, collects the raw answer until the peer closes,
 * and only then splits it into status, headers and body. Reading relies on the Connection: close
 * header sent with the request: the end of the stream marks the end of the answer, and a
 * Content-Length in it is not consulted. Failures to resolve, connect, send or finish in time are
 * reported in the result's error field.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace testsupport {

// Names compare without regard to case and the first match wins. A missing header and an empty one
// both give an empty string.
std::string HttpResult::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

HttpResult HttpDo(const std::string& host, int port, const std::string& method,
                  const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body, int timeout_ms) {
  HttpResult r;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
    r.error = "resolve failed";
    return r;
  }
  int fd = socket(res->ai_family, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    freeaddrinfo(res);
    if (fd >= 0) close(fd);
    r.error = std::string("connect failed: ") + strerror(errno);
    return r;
  }
  freeaddrinfo(res);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  req += body;
  size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test. send may take only part of the data, hence the loop.
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      r.error = "send failed";
      return r;
    }
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  // The time budget covers receiving only, as it starts after the request is sent.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      r.error = "timeout";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    // Keeps "timeout" when that is why the head is incomplete. A timeout after a full head still
    // yields status and partial body beside the error.
    if (r.error.empty()) r.error = "incomplete answer";
    return r;
  }
  std::string head = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  size_t sp = status_line.find(' ');
  if (sp != std::string::npos) r.status = std::atoi(status_line.c_str() + sp + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  if (r.Header("Transfer-Encoding") == "chunked") {
    std::string decoded;
    size_t p = 0;
    while (p < r.body.size()) {
      size_t e = r.body.find("\r\n", p);
      if (e == std::string::npos) break;
      // For "5\r\nhello\r\n0\r\n\r\n", p is 0 and e is 1, so the data starts at 3 and the next
      // size line at 1 + 2 + 5 + 2 = 10, where length 0 ends the loop.
      size_t len = std::stoul(r.body.substr(p, e - p), nullptr, 16);
      if (len == 0) break;
      decoded += r.body.substr(e + 2, len);
      p = e + 2 + len + 2;
    }
    r.body = decoded;
  }
  return r;
}

}  // namespace testsupport
