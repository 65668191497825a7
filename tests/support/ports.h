#pragma once

// Ports of test servers and of the service processes tests start.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

// A loopback port nobody listens on right now.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// The port the service logged for `server` ("http", "grpc"), once it did;
// 0 when it did not within the wait.
inline int LoggedPort(const Process& proc, const std::string& server,
                      std::chrono::seconds wait = std::chrono::seconds(30)) {
  const std::string marker = server + " server listening on 127.0.0.1:";
  if (!proc.WaitForOutput(marker, wait)) return 0;
  const std::string out = proc.Output();
  return std::atoi(out.c_str() + out.find(marker) + marker.size());
}

}  // namespace testsupport
