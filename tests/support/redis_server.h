#pragma once

// A redis-server of the test's own, for tests that stall it with SIGSTOP:
// pausing the shared test server would stall tests running beside.

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

class OwnRedis {
 public:
  // Starts redis-server on a free loopback port; Started() tells whether it
  // answers.
  OwnRedis();
  // Resumes a paused server before it is killed.
  ~OwnRedis();
  OwnRedis(const OwnRedis&) = delete;
  OwnRedis& operator=(const OwnRedis&) = delete;

  bool Started() const { return ready_; }
  // "127.0.0.1:port".
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // SIGSTOP: the server keeps its sockets and the kernel keeps accepting
  // connections, but nothing is answered.
  void Pause();
  // SIGCONT; harmless when not paused.
  void Resume();

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
  bool paused_ = false;
};

// Pauses `redis` for its lifetime, so that every way out of a test resumes it.
class PausedRedis {
 public:
  explicit PausedRedis(OwnRedis& redis) : redis_(redis) { redis_.Pause(); }
  ~PausedRedis() { redis_.Resume(); }
  PausedRedis(const PausedRedis&) = delete;
  PausedRedis& operator=(const PausedRedis&) = delete;

 private:
  OwnRedis& redis_;
};

}  // namespace testsupport
