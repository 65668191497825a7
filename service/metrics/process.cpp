// The conventional process_* metrics of Prometheus client libraries, read
// from /proc/self at scrape time.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "service/metrics/metrics.h"

namespace service::metrics {

namespace {

// Fields of /proc/self/stat after the command name (which may hold spaces),
// numbered as in proc(5) from field 3 on.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  // The last parenthesis is the one that ends the command name, since the name may hold some
  // itself: in "7 (a) b) S 1" the fields start at "S".
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
}

// The vector starts at field 3, so field 14 is element 11. A missing field or an unreadable file
// gives 0. Each call reads the file again.
double StatField(size_t proc5_index) {
  const auto fields = StatFields();
  const size_t i = proc5_index - 3;
  return i < fields.size() ? std::strtod(fields[i].c_str(), nullptr) : 0;
}

double OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries; the others are named by descriptor number.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

double StartTimeSeconds() {
  // Boot time plus the start time in clock ticks since boot.
  std::ifstream in("/proc/stat");
  std::string key;
  double btime = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> btime;
      break;
    }
    // Drops the rest of the line so that the next read of `key` gets the first word of a line, not
    // one of its numbers.
    in.ignore(1 << 20, '\n');
  }
  // Field 22 is in clock ticks: at 100 ticks a second, 250 means 2.5 seconds after boot.
  return btime + StatField(22) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

void RegisterProcessMetrics(Registry& registry) {
  registry.CallbackCounter(
      "process_cpu_seconds_total", "User and system CPU time spent in seconds.",
      [] { return (StatField(14) + StatField(15)) / double(sysconf(_SC_CLK_TCK)); });
  // Field 24 counts pages and needs the page size; field 23, used for virtual memory, is already
  // in bytes.
  registry.CallbackGauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                         [] { return StatField(24) * double(sysconf(_SC_PAGESIZE)); });
  registry.CallbackGauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                         [] { return StatField(23); });
  registry.CallbackGauge("process_open_fds", "Number of open file descriptors.", OpenFds);
  registry.CallbackGauge("process_max_fds", "Maximum number of open file descriptors.", [] {
    rlimit lim{};
    // A failed query and an unlimited setting are both exposed as 0.
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0.0;
    return double(lim.rlim_cur);
  });
  // Read once at registration, as the start time cannot change; the other metrics are read at each
  // scrape.
  const double start = StartTimeSeconds();
  registry.CallbackGauge("process_start_time_seconds",
                         "Start time of the process since unix epoch in seconds.",
                         [start] { return start; });
  registry.CallbackGauge("process_threads", "Number of OS threads in the process.",
                         [] { return StatField(20); });
}

}  // namespace service::metrics
