// The script runner: one parameter through a cached environment, calls of
// different scripts from several threads, and new environments, beside a bare
// hand-off of a call to another thread and back.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "scripting/runner.h"

namespace {

using Clock = std::chrono::steady_clock;

// The runner is built on the first call, under the language's once-only guard for local statics,
// so concurrent benchmark threads share one instance. Its pointer is released and never deleted,
// so no destructor runs for it at exit.
scripting::Runner& Shared() {
  static auto* runner = [] {
    auto r = scripting::Runner::New({.threads = 2});
    if (!r.ok()) {
      fprintf(stderr, "%s\n", r.error().Error().c_str());
      std::abort();
    }
    return std::move(r).value().release();
  }();
  return *runner;
}

// Sorts the caller's vector in place and picks samples by index: with 200 samples, p50 is element
// 100 and p99 element 198. An empty vector sets no counters.
void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The baseline: a task handed to one other thread and its answer awaited,
// the way a script call travels, without the engine.
class HandOff {
 public:
  HandOff() : thread_([this] { Loop(); }) {}
  ~HandOff() {
    {
      // Setting the flag under the mutex keeps the worker from missing the wake-up between testing
      // its condition and going to sleep.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  double Call(double x) {
    std::promise<double> p;
    auto f = p.get_future();
    {
      std::lock_guard lk(mu_);
      // The task refers to p and x in this stack frame, so Call has to block on the future before
      // returning.
      q_.emplace_back([&] { p.set_value(x * 10); });
    }
    cv_.notify_one();
    return f.get();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      // Stopping alone does not end the loop: tasks still queued are run first.
      if (q_.empty()) return;
      auto fn = std::move(q_.front());
      q_.pop_front();
      // The task runs unlocked so callers can queue more meanwhile; the lock is retaken because
      // the next wait requires it.
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  // Declared last so that the mutex, condition, queue and flag are initialised before Loop starts
  // using them.
  std::thread thread_;
};

void BM_HandOffBaseline(benchmark::State& state) {
  HandOff h;
  std::vector<double> us;
  double v = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    v += h.Call(5);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  benchmark::DoNotOptimize(v);
  Percentiles(state, us);
}
BENCHMARK(BM_HandOffBaseline)->UseRealTime();

void BM_CachedCall(benchmark::State& state) {
  auto& r = Shared();
  const std::string script = "var handler = x => x * 10";
  service::Context ctx;
  // This untimed first call keeps the script's initial setup out of the samples.
  if (!r.Eval(ctx, script, 5).ok()) state.SkipWithError("eval failed");
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto v = r.Eval(ctx, script, 5);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!v.ok()) state.SkipWithError("eval failed");
  }
  Percentiles(state, us);
}
BENCHMARK(BM_CachedCall)->UseRealTime();

// Each caller thread has a script of its own; two script threads serve them.
void BM_ManyScripts(benchmark::State& state) {
  auto& r = Shared();
  // The trailing script comment makes the text differ per thread while the handler's work stays
  // the same.
  const std::string script =
      "var handler = x => x * 10 // caller " + std::to_string(state.thread_index());
  service::Context ctx;
  if (!r.Eval(ctx, script, 5).ok()) state.SkipWithError("eval failed");
  for (auto _ : state) {
    if (!r.Eval(ctx, script, 5).ok()) state.SkipWithError("eval failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Runs with 1, 2 and 4 caller threads.
BENCHMARK(BM_ManyScripts)->ThreadRange(1, 4)->UseRealTime();

// Parsing skips the six-character label and stops at the unit, so "VmRSS: 1234 kB" gives 1234.
// Returns 0 if the field is absent.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A new environment per call: libraries instantiated, script run, handler found.
void BM_NewEnvironment(benchmark::State& state) {
  auto r = scripting::Runner::New({.threads = 1});
  if (!r.ok()) {
    state.SkipWithError("runner failed");
    return;
  }
  auto& runner = *r.value();
  service::Context ctx;
  std::vector<double> us;
  long before = ResidentKiB();
  int n = 0;
  for (auto _ : state) {
    // The counter makes every script text new, and the string is built before the clock starts.
    const std::string script = "var handler = x => x * 10 // " + std::to_string(n++);
    auto t0 = Clock::now();
    auto v = runner.Eval(ctx, script, 5);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!v.ok()) state.SkipWithError("eval failed");
  }
  long after = ResidentKiB();
  Percentiles(state, us);
  state.counters["envs"] = static_cast<double>(runner.Environments());
  // Growth is averaged over calls, so 51200 KiB across 100 calls gives 512. The sample vector's
  // own growth is included, and the floor of 1 avoids dividing by zero if the loop never ran.
  state.counters["KiB_per_env"] = static_cast<double>(after - before) / std::max(n, 1);
}
// A fixed count bounds how many environments one run creates.
BENCHMARK(BM_NewEnvironment)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
