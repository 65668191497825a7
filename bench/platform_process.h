#pragma once

// The platform simulator in a child process (tools/platform-sim), so that
// its work is not counted in the benchmark's own process, with the time it
// took to build each of its answers read from its output.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace benchsupport {

class PlatformProcess {
 public:
  struct Options {
    std::string binary;         // the platform-sim executable
    std::filesystem::path dir;  // where the fixture file is written
    std::string etcd;           // host:port
    std::string registry_namespace = "/microservices";
    std::vector<std::string> services;
    std::map<std::string, std::string> metadata;
  };

  // Starts the simulator serving `fixture` and waits until it is registered;
  // exits the benchmark on failure. The child is sent SIGTERM should the
  // benchmark die first.
  static std::unique_ptr<PlatformProcess> Start(const Options& o, const nlohmann::json& fixture) {
    const auto path = o.dir / "platform-fixture.json";
    std::ofstream(path) << fixture.dump();
    std::vector<std::string> args = {
        o.binary,      "--fixture",          path.string(),       "--etcd",        o.etcd,
        "--namespace", o.registry_namespace, "--log-build-times", "--forget-calls"};
    std::string services, metadata;
    for (const auto& s : o.services) services += (services.empty() ? "" : ",") + s;
    for (const auto& [k, v] : o.metadata) metadata += (metadata.empty() ? "" : ",") + k + "=" + v;
    if (!services.empty()) args.insert(args.end(), {"--services", services});
    if (!metadata.empty()) args.insert(args.end(), {"--metadata", metadata});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) Fail("pipe");
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::unique_ptr<PlatformProcess> p(new PlatformProcess(pid, out[0]));
    std::unique_lock lock(p->mu_);
    if (!p->ready_.wait_for(lock, std::chrono::seconds(60),
                            [&] { return !p->address_.empty() || p->ended_; }) ||
        p->address_.empty()) {
      Fail("platform-sim did not start");
    }
    return p;
  }

  ~PlatformProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    if (reader_.joinable()) reader_.join();
    close(fd_);
  }
  PlatformProcess(const PlatformProcess&) = delete;
  PlatformProcess& operator=(const PlatformProcess&) = delete;

  std::string Address() const {
    std::lock_guard lock(mu_);
    return address_;
  }

  // Build times (microseconds) of the answers to `method` since Clear, in
  // order. The simulator writes its line before it sends the answer; the
  // line may reach this process a little after the answer.
  std::vector<double> BuildTimes(const std::string& method) const {
    std::lock_guard lock(mu_);
    auto it = built_.find(method);
    return it == built_.end() ? std::vector<double>{} : it->second;
  }

  // Answers per method since Clear.
  std::map<std::string, size_t> Answered() const {
    std::lock_guard lock(mu_);
    std::map<std::string, size_t> out;
    for (const auto& [method, times] : built_) out[method] = times.size();
    return out;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    built_.clear();
  }

 private:
  PlatformProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {
    reader_ = std::thread([this] { Read(); });
  }

  [[noreturn]] static void Fail(const std::string& what) {
    std::cerr << "bench: " << what << std::endl;
    std::exit(1);
  }

  void Read() {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        Line(pending.substr(0, eol));
        pending.erase(0, eol + 1);
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    ready_.notify_all();
  }

  void Line(const std::string& line) {
    static const std::string kListening = "platform-sim listening on ";
    static const std::string kBuilt = "platform-sim built ";
    std::lock_guard lock(mu_);
    if (line.rfind(kListening, 0) == 0) {
      address_ = line.substr(kListening.size());
      ready_.notify_all();
    } else if (line.rfind(kBuilt, 0) == 0) {
      const size_t in = line.find(" in ", kBuilt.size());
      if (in == std::string::npos) return;
      built_[line.substr(kBuilt.size(), in - kBuilt.size())].push_back(
          std::strtod(line.c_str() + in + 4, nullptr));
    }
  }

  const pid_t pid_;
  const int fd_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::string address_;
  bool ended_ = false;
  std::map<std::string, std::vector<double>> built_;
};

}  // namespace benchsupport
