#pragma once

// Real `driver` processes for the cluster benchmark: a hub started from a
// configuration file it is given, its resident memory and CPU time read from
// /proc, and a small HTTP client for its API and its metrics listener.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ports.h"

namespace benchsupport {

[[noreturn]] inline void Fail(const std::string& what) {
  std::cerr << "cluster-bench: " << what << std::endl;
  // Children are killed with us (PR_SET_PDEATHSIG).
  std::exit(1);
}

inline int PickPort() {
  const int port = testsupport::FreePort();
  if (port == 0) Fail("no free port");
  return port;
}

// A connected socket to 127.0.0.1:port with send and receive timeouts; -1
// when nothing listens.
inline int Dial(int port, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// One keep-alive HTTP/1.1 connection; it reconnects after a failure.
// Answers are read by Content-Length or chunks.
class HttpConn {
 public:
  explicit HttpConn(int port, int timeout_ms = 30000) : port_(port), timeout_ms_(timeout_ms) {}
  ~HttpConn() {
    if (fd_ >= 0) close(fd_);
  }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // The status, or 0 when the exchange failed (the connection is dropped).
  int Do(const std::string& method, const std::string& target, const std::string& headers,
         const std::string& body, std::string* out = nullptr) {
    const int status = Once(method, target, headers, body, out);
    if (status == 0 && fd_ >= 0) {
      close(fd_);
      fd_ = -1;
      buf_.clear();
    }
    return status;
  }

 private:
  int Once(const std::string& method, const std::string& target, const std::string& headers,
           const std::string& body, std::string* out) {
    if (fd_ < 0 && (fd_ = Dial(port_, timeout_ms_)) < 0) return 0;
    const std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    for (size_t sent = 0; sent < req.size();) {
      const ssize_t n = send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      sent += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    int status = 0;
    if (std::sscanf(head.c_str(), "HTTP/1.%*d %d", &status) != 1) return 0;
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    std::string got;
    if (auto cl = head.find("content-length:"); cl != std::string::npos) {
      const size_t length = std::stoul(head.substr(cl + 15));
      while (buf_.size() < length) {
        if (!Fill()) return 0;
      }
      got = buf_.substr(0, length);
      buf_.erase(0, length);
    } else if (head.find("chunked") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return 0;
        }
        const size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + size + 2) {
          if (!Fill()) return 0;
        }
        got += buf_.substr(eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      return 0;
    }
    if (out) *out = std::move(got);
    return status;
  }

  bool Fill() {
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  const int port_;
  const int timeout_ms_;
  int fd_ = -1;
  std::string buf_;
};

// The sum of every series of metric `name` in a text exposition.
inline double MetricSum(const std::string& text, const std::string& name) {
  double sum = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0) continue;
    const char next = line[name.size()];
    if (next != '{' && next != ' ') continue;
    const size_t space = line.rfind(' ');
    sum += std::strtod(line.c_str() + space + 1, nullptr);
  }
  return sum;
}

// One `driver` process with its output in a log file; killed when this
// process dies, and stopped (SIGTERM, then SIGKILL) when destroyed.
class HubProcess {
 public:
  struct Ports {
    int http = 0, grpc = 0, metrics = 0;
  };

  HubProcess(const std::string& binary, const std::string& config, const std::string& log,
             std::string name, Ports ports)
      : name_(std::move(name)), ports_(ports), log_(log) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) Fail("fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      execl(binary.c_str(), binary.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~HubProcess() { Stop(); }
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  const std::string& Name() const { return name_; }
  const Ports& Port() const { return ports_; }
  pid_t Pid() const { return pid_; }

  // Waits until the HTTP, gRPC and metrics ports accept connections.
  void WaitReady(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int port : {ports_.http, ports_.grpc, ports_.metrics}) {
      for (;;) {
        const int fd = Dial(port, 1000);
        if (fd >= 0) {
          close(fd);
          break;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          Fail(name_ + " ended at start:\n" + Tail());
        }
        if (std::chrono::steady_clock::now() > deadline) Fail(name_ + " did not start:\n" + Tail());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Kill();
  }

  // Resident memory in KiB, from /proc/PID/status.
  long RssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  // User and system CPU time in clock ticks, from /proc/PID/stat.
  long long CpuTicks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces) start at state.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoll(f);
      if (i == 15) stime = std::stoll(f);
    }
    return utime + stime;
  }

  // The metrics exposition; empty when it cannot be read.
  std::string Metrics() const {
    HttpConn conn(ports_.metrics, 5000);
    std::string body;
    return conn.Do("GET", "/metrics", "", "", &body) == 200 ? body : std::string();
  }

  std::string Tail() const {
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

 private:
  const std::string name_;
  const Ports ports_;
  const std::string log_;
  pid_t pid_ = -1;
};

}  // namespace benchsupport
