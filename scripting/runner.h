#pragma once

// The script runner: evaluates command parameters through user JavaScript.
//
// Each distinct script text of each caller-given scope gets an environment (a
// SpiderMonkey global with the seven preloaded libraries, `console`,
// `require`, `_state` and `apilib`), cached under the scope and the MD5 of the
// text and dropped 300 s after its last use, or earlier, least recently used
// first, when the cache would hold more than `Options::max_environments` or
// more than `Options::cache_memory_mib` in all. An environment is pinned to one
// of a few script threads, because a SpiderMonkey context belongs to the
// thread that made it; callers hand calls over and wait for the answer.
//
// Calls are bounded: a handler call (and the first run of a script) that
// passes `Options::timeout` (time spent in `apilib.SleepMill` included) or
// whose environment passes `Options::memory_mib` of engine heap is stopped and
// fails with 100040005; its environment is dropped and rebuilt on next use.
// A single allocation that would pass the memory limit is refused when it is
// asked for. Promise jobs the call leaves (reactions, `async` steps) run after
// it returns, within the same limits. Environments on other script threads
// keep answering meanwhile.
//
// A call also ends with its caller's context: the caller stops waiting when
// the context is cancelled or its deadline passes, and gets "context
// canceled" or "context deadline exceeded" (status 500); the script is
// stopped then too, and its environment dropped as above.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/metrics/metrics.h"

namespace scripting {

// Codes of script failures (all status 400).
inline constexpr int kCodeStateSetup = 100040001;  // `_state` could not be set
inline constexpr int kCodeLibraries = 100040002;   // a preloaded library failed to run
inline constexpr int kCodeScriptRun = 100040003;   // the script text failed to run
inline constexpr int kCodeNoHandler = 100040004;   // no global function `handler`
inline constexpr int kCodeHandler = 100040005;  // the call failed, or its result cannot be exported

inline constexpr std::string_view kHandlerNotFound = "脚本函数handler未找到";

// A thrown value's text (and any text a script hands to an error or a log
// line) is cut after this many bytes, and the cut is marked.
inline constexpr size_t kMaxErrorText = 4096;
inline constexpr std::string_view kTruncatedMark = "…(truncated)";

// A preloaded library: its file name (e.g. "packages/lodash.js") and text.
struct Bundle {
  std::string name;
  std::string_view text;
};

// The seven library bundles compiled into the binary, in loading order.
std::vector<Bundle> EmbeddedBundles();

struct Options {
  size_t threads = 2;                       // script threads (0 means 1)
  std::chrono::milliseconds timeout{1000};  // per call; 0 means 1000
  size_t memory_mib = 64;                   // engine heap per environment; 0 means 64
  std::chrono::seconds ttl{300};            // environment lifetime after its last use
  size_t max_environments = 256;            // environments kept at once; 0 means 256
  // Memory all kept environments may hold together; 0 means 256, and never
  // less than memory_mib.
  size_t cache_memory_mib = 256;
  std::chrono::seconds purge_every{600};  // sweep of expired environments
  // Clock of the environment cache (tests replace it); steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Where calls, their durations and the cached environments are counted
  // (driver_script_*); none: not counted. One runner per registry.
  std::shared_ptr<service::metrics::Registry> metrics;
};

class Runner {
 public:
  // Compiles `bundles` once (to stencils shared by every environment) and
  // starts the script threads. Fails with "read %s err,%s" for an empty
  // bundle and "compile %s err,%s" for one that does not compile; the
  // process is expected to stop on either.
  static service::Result<std::unique_ptr<Runner>> New(
      Options options, std::vector<Bundle> bundles = EmbeddedBundles());
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Passes one parameter value through `script`: calls its global `handler`
  // with `value` and an undefined `this`, runs the promise jobs it left, and
  // returns the result as JSON (numbers, texts, booleans, lists, maps; null
  // for null and undefined; a promise result is replaced by its value once
  // settled). Integral numbers come back as integers. The environment is the
  // one of `scope` (an opaque text of the caller; the same script text in two
  // scopes has two environments, each with its own `_state`) and the text.
  // Thread-safe; blocks the caller until the script thread answers (at most
  // about `Options::timeout` once the call starts) or `ctx` ends. Errors: the
  // codes above, or the context's error; a context that has already ended
  // runs nothing.
  service::Result<nlohmann::json> Eval(const service::Context& ctx, const std::string& scope,
                                       const std::string& script, const nlohmann::json& value);
  // As Eval with any number of arguments.
  service::Result<nlohmann::json> Run(const service::Context& ctx, const std::string& scope,
                                      const std::string& script,
                                      const std::vector<nlohmann::json>& args);
  // The same in the scope "".
  service::Result<nlohmann::json> Eval(const service::Context& ctx, const std::string& script,
                                       const nlohmann::json& value);
  service::Result<nlohmann::json> Run(const service::Context& ctx, const std::string& script,
                                      const std::vector<nlohmann::json>& args);

  // Drops environments unused for `Options::ttl` (also done every
  // `Options::purge_every`).
  void Purge();
  // Cached environments.
  size_t Environments() const;
  // What the cached environments held as last measured (each after its last
  // call), in bytes.
  size_t EnvironmentBytes() const;

 private:
  struct Impl;
  explicit Runner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scripting
