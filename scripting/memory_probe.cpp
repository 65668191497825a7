// Resident memory of a process whose script environments each keep a large
// array in `_state`: N scripts that differ by a comment, each called once,
// then all called again. Prints the resident size at start and after each
// pass with the environments kept and what the runner measured for them.
//
//   script_memory_probe [scripts=10] [array_mib=48] [cache_mib=512] [environments=256]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "scripting/runner.h"

namespace {

size_t ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) >> 10;
  }
  return 0;
}

size_t Arg(int argc, char** argv, int i, size_t fallback) {
  return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t scripts = Arg(argc, argv, 1, 10);
  const size_t array_mib = Arg(argc, argv, 2, 48);
  scripting::Options options;
  options.cache_memory_mib = Arg(argc, argv, 3, 512);
  options.max_environments = Arg(argc, argv, 4, 256);
  auto made = scripting::Runner::New(options);
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().Error().c_str());
    return 1;
  }
  auto& runner = *made.value();
  const service::Context ctx;
  // Doubles: 8 bytes each.
  const std::string keep = "if (!_state.a) _state.a = new Float64Array(" +
                           std::to_string(array_mib << 17) + ").fill(1.5);";
  auto report = [&](const char* when) {
    std::printf("%-22s resident %5zu MiB  environments %3zu  measured %5zu MiB\n", when,
                ResidentMiB(), runner.Environments(), runner.EnvironmentBytes() >> 20);
  };
  report("start");
  int failed = 0;
  for (int pass = 1; pass <= 2; ++pass) {
    for (size_t i = 0; i < scripts; ++i) {
      const std::string script = "// script " + std::to_string(i) + "\nfunction handler() { " +
                                 keep + " return _state.a.length }";
      auto got = runner.Eval(ctx, script, nullptr);
      if (!got.ok()) {
        std::fprintf(stderr, "script %zu: %s\n", i, got.error().Error().c_str());
        ++failed;
      }
    }
    // Dropped environments are collected on their script threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    report(pass == 1 ? "after one pass" : "after a second pass");
  }
  return failed == 0 ? 0 : 1;
}
