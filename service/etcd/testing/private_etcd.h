#pragma once

// A private etcd server for tests that must disturb their server (pause it,
// restart it, enable authentication). Started with scripts/test-servers.sh in
// a fresh temporary folder and stopped when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef DRIVER_SOURCE_DIR
#error "DRIVER_SOURCE_DIR must name the source tree"
#endif

namespace service::etcd::testing {

class PrivateEtcd {
 public:
  // Returns null (and sets `error`) when the server did not come up.
  static std::unique_ptr<PrivateEtcd> Start(std::string* error) {
    char tmpl[] = "/tmp/driver-etcd-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      *error = "mkdtemp failed";
      return nullptr;
    }
    std::unique_ptr<PrivateEtcd> e(new PrivateEtcd(tmpl));
    if (Shell(e->Script("start") + " etcd >" + e->dir_ + "/start.log 2>&1") != 0) {
      *error = "test-servers.sh start failed: " + ReadFile(e->dir_ + "/start.log");
      return nullptr;
    }
    std::string env = ReadFile(e->dir_ + "/env");
    const std::string marker = "DRIVER_TEST_ETCD=";
    auto p = env.find(marker);
    if (p == std::string::npos) {
      *error = "no etcd address in " + e->dir_ + "/env";
      return nullptr;
    }
    auto end = env.find('\n', p);
    e->endpoint_ = env.substr(p + marker.size(), end - p - marker.size());
    return e;
  }

  ~PrivateEtcd() {
    Resume();
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    Shell(Script("stop") + " >/dev/null 2>&1");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& endpoint() const { return endpoint_; }

  // Runs etcdctl against this server; returns its exit status.
  int Etcdctl(const std::string& args) const {
    return Shell("ETCDCTL_API=3 etcdctl --endpoints " + endpoint_ + " " + args + " >>" + dir_ +
                 "/etcdctl.log 2>&1");
  }

  // Freezes the server: connections stay open, nothing is answered.
  void Pause() {
    if (Pid() <= 0) return;  // stopped: signalling pid 0 would hit our own group
    paused_ = true;
    kill(Pid(), SIGSTOP);
    // The signal reaches each thread on its own; wait until none is left
    // running, so no call sent after this returns is answered.
    for (int i = 0; i < 200 && !AllThreadsStopped(Pid()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Resume() {
    if (!paused_) return;
    paused_ = false;
    kill(Pid(), SIGCONT);
  }

  // Stops the server, which breaks every open stream, and starts it again
  // after `down` on the same address with the same data. False when it did
  // not come back.
  bool Restart(std::chrono::milliseconds down = std::chrono::milliseconds(0)) {
    if (!Stop()) return false;
    std::this_thread::sleep_for(down);
    return StartAgain();
  }

  // Stops the server and waits for it to exit; its data stays. False when
  // it was not running.
  bool Stop() {
    pid_t pid = Pid();
    if (pid <= 0) return false;
    argv_ = CommandLine(pid);
    if (argv_.empty()) return false;
    kill(pid, SIGTERM);
    if (pid == child_) {
      waitpid(child_, nullptr, 0);
      child_ = -1;
    } else {
      for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // Its number may go to another process before the server starts again.
    std::error_code ec;
    std::filesystem::remove(dir_ + "/etcd/pid", ec);
    return true;
  }

  // Removes a stopped server's data, as if its disk were lost.
  void WipeData() {
    std::error_code ec;
    std::filesystem::remove_all(dir_ + "/etcd/data", ec);
  }

  // Starts a server stopped by Stop on the same address. False when it did
  // not come up.
  bool StartAgain() {
    if (argv_.empty()) return false;
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::string log = dir_ + "/etcd/restart.log";
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0) _exit(127);
      dup2(fd, 1);
      dup2(fd, 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (child < 0) return false;
    child_ = child;
    std::ofstream(dir_ + "/etcd/pid") << child << "\n";
    for (int i = 0; i < 100; ++i) {
      if (Etcdctl("endpoint status") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  explicit PrivateEtcd(std::string dir) : dir_(std::move(dir)) {}

  static int Shell(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Whether every thread of `pid` is stopped ('T' in /proc's stat).
  static bool AllThreadsStopped(pid_t pid) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
    if (ec) return false;
    for (const auto& task : it) {
      std::string stat = ReadFile(task.path().string() + "/stat");
      // "tid (comm) S ...": the state follows the last ')'.
      auto p = stat.rfind(')');
      if (p == std::string::npos || p + 2 >= stat.size()) return false;
      if (stat[p + 2] != 'T' && stat[p + 2] != 't') return false;
    }
    return true;
  }

  static std::vector<std::string> CommandLine(pid_t pid) {
    std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      out.push_back(raw.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  std::string Script(const std::string& verb) const {
    return std::string(DRIVER_SOURCE_DIR) + "/scripts/test-servers.sh " + verb + " " + dir_;
  }

  pid_t Pid() const { return static_cast<pid_t>(std::atoi(ReadFile(dir_ + "/etcd/pid").c_str())); }

  std::string dir_;
  std::string endpoint_;
  std::vector<std::string> argv_;  // of the server last stopped
  pid_t child_ = -1;
  bool paused_ = false;
};

}  // namespace service::etcd::testing
