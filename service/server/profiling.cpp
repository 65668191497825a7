/*
 * Answers HTTP requests with a JSON report on the running process, read afresh from Linux's /proc
 * each time. MountProfiling registers the routes, whose shared handler takes ProcessFigures and
 * merges in the caller's own figures. A /proc figure that cannot be read appears as -1.
 */
#include "service/server/profiling.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace service::server {

namespace {

// Set during static initialisation, so uptime counts from program load.
const auto kProcessStart = std::chrono::steady_clock::now();

int64_t StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a name from matching a longer one that starts with it.
    if (line.rfind(name + ":", 0) == 0) {
      std::istringstream ss(line.substr(name.size() + 1));
      int64_t v = 0;
      // Skips the padding and stops before the unit, as in "1234 kB".
      ss >> v;
      return v;
    }
  }
  return -1;
}

int64_t OpenFiles() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the descriptor of the listing itself
}

}  // namespace

nlohmann::json ProcessFigures() {
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 kProcessStart)
                    .count();
  return {{"pid", static_cast<int64_t>(getpid())},
          {"threads", StatusField("Threads")},
          {"resident_kb", StatusField("VmRSS")},
          {"peak_resident_kb", StatusField("VmHWM")},
          {"open_files", OpenFiles()},
          {"uptime_seconds", uptime}};
}

void MountProfiling(HttpEngine& engine, const std::string& prefix, HttpHandler guard,
                    std::function<nlohmann::json()> extra) {
  auto answer = [extra = std::move(extra)](HttpContext& c) {
    nlohmann::json figures = ProcessFigures();
    // On equal keys the caller's figure replaces the built-in one.
    if (extra) figures.update(extra());
    c.Data(200, "application/json; charset=utf-8", figures.dump());
  };
  std::vector<HttpHandler> own;
  if (guard) own.push_back(guard);
  engine.AddBare("GET", prefix + "/pprof", answer, own);
  engine.AddBare("GET", prefix + "/pprof/*any", answer, own);
}

}  // namespace service::server
