#include "tests/support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace testsupport {

namespace {

// A port the kernel had free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Process runs a path, not a name looked up in PATH.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::error_code ec;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return name;
}

}  // namespace

OwnRedis::OwnRedis() {
  // A port taken by someone else between FreePort and the bind makes the
  // server exit; try a few.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    port_ = FreePort();
    if (port_ == 0) continue;
    process_ = std::make_unique<Process>(std::vector<std::string>{
        FindProgram("redis-server"), "--bind", "127.0.0.1", "--port", std::to_string(port_),
        "--dir", dir_.Path(), "--save", "", "--appendonly", "no"});
    if (!process_->Started()) continue;
    ready_ = process_->WaitForOutput("Ready to accept connections", std::chrono::seconds(10));
  }
}

OwnRedis::~OwnRedis() { Resume(); }

void OwnRedis::Pause() {
  if (!process_) return;
  process_->Signal(SIGSTOP);
  paused_ = true;
}

void OwnRedis::Resume() {
  if (!process_ || !paused_) return;
  process_->Signal(SIGCONT);
  paused_ = false;
}

}  // namespace testsupport
