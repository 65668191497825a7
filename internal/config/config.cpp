/*
 * Builds the process-wide configuration from files, the environment and, if endpoints are
 * configured, etcd. Load runs a local pass, then perhaps an etcd pass whose connection settings
 * come from the first, then fills defaults. Each pass merges its sources into one tree, resolves
 * encoded values, merges that into the stored tree and decodes the result over the record. Load
 * works on copies and commits the record and tree together at the end, so a failed load changes
 * neither. MustLoad wraps it to run once per process and exit on failure.
 */
#include "internal/config/config.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "service/config/codec.h"
#include "service/config/etcd_source.h"
#include "service/config/source.h"
#include "service/etcd/client.h"
#include "service/logger/logger.h"

namespace internal::config {

namespace {

using service::ResponseError;
using service::Result;
using service::Status;
using service::config::Tree;

constexpr std::string_view kLocalLoadErr = "config local load err, %s";
constexpr std::string_view kLocalScanErr = "config local scan err, %s";
constexpr std::string_view kLocalMergeErr = "config local merge err, %s";
constexpr std::string_view kLocalDecodeErr = "config local decode err, %s";
constexpr std::string_view kEtcdErr = "get etcd config err, %s";
constexpr std::string_view kLoadErr = "config load err, %s";
constexpr std::string_view kScanErr = "config scan err, %s";
constexpr std::string_view kMergeErr = "config merge err, %s";
constexpr std::string_view kDecodeErr = "config decode err, %s";
// Has no %s, unlike the templates above: the error text is put after it.
constexpr std::string_view kConnectCloseErr = "connect close err, ";
constexpr std::string_view kMarshalErr = "[CONFIG] JSON marshal error: ";
constexpr std::string_view kUnknownRunMode =
    R"(unknown App.RunMode "%s": use "debug", "release" or "test")";

// The Service defaults repeat the member initialisers in config.h, in the same units. Change both
// together: a key that is absent keeps the initialiser, while an explicit zero gets the value
// here.
constexpr int kDefaultServiceTimeout = 60;
constexpr int kDefaultWorkers = 64;
constexpr int kDefaultReplyTimeout = 60;
constexpr int kDefaultBodyLimit = 16;
constexpr int kDefaultDriverWaits = 4096;
constexpr int kDefaultBodyMemory = 64;
constexpr int kDefaultFlowWorkers = 16;
constexpr int kDefaultScriptTimeout = 1000;
constexpr int kDefaultScriptMemory = 64;
constexpr int kDefaultScriptEnvironments = 256;
constexpr int kDefaultScriptCacheMemory = 256;
constexpr int kDefaultRetryLimit = 10;
constexpr int kDefaultDriverMessageLimit = 4;
constexpr int kDefaultUnaryMemory = 64;
constexpr int kDefaultEventDataLimit = 1024;
constexpr int kDefaultGrpcLimit = 16;
constexpr int kDefaultDBLogLevel = 3;
constexpr int kDefaultAPITimeout = 120;
constexpr std::string_view kDefaultRunMode = "debug";
constexpr std::string_view kDefaultOperationSchema = "http";
constexpr std::string_view kDefaultOperationHost = "127.0.0.1:10088";

// mu guards config and store during a load; once_mu guards must_loaded. Where both are needed,
// MustLoad takes once_mu first and Load then takes mu.
struct State {
  std::mutex mu;
  Config config;
  // Every value loaded so far; each pass merges over it and decodes all of it.
  Tree store = Tree::object();
  std::mutex once_mu;
  bool must_loaded = false;
};

State& GlobalState() {
  // A function-local static is built on first use, and C++ makes that initialisation thread-safe,
  // so callers do not depend on the order of static initialisers.
  static State state;
  return state;
}

// Message templates of one pass.
struct PassMessages {
  // Each template holds exactly one %s, which Wrap fills with the cause.
  std::string_view load;
  std::string_view scan;
  std::string_view merge;
  std::string_view decode;
};

constexpr PassMessages kLocalPass{kLocalLoadErr, kLocalScanErr, kLocalMergeErr, kLocalDecodeErr};
constexpr PassMessages kEtcdPass{kLoadErr, kScanErr, kMergeErr, kDecodeErr};

ResponseError Wrap(std::string_view fmt, const std::string& text) {
  return service::InternalError(service::Sprintf(fmt, text));
}

using SourceFn = std::function<Result<Tree>()>;

// Runs `step`, turning a library exception into the step's error.
template <class F>
Status Guard(std::string_view fmt, F&& step) {
  // Catches what derives from std::exception; anything else passes through to the caller.
  try {
    step();
    return service::Ok();
  } catch (const std::exception& e) {
    return Wrap(fmt, e.what());
  }
}

// Reads the sources in order into one tree, resolves encoded values, merges
// the tree into `store` and decodes `store` over `cfg`.
Status RunPass(const std::vector<SourceFn>& sources, const PassMessages& msg, Tree& store,
               Config& cfg) {
  // Sources are combined in a tree of their own first, so encoded values are resolved once, on the
  // merged result, before they reach store.
  Tree merged = Tree::object();
  for (const auto& source : sources) {
    Result<Tree> tree = [&]() -> Result<Tree> {
      try {
        return source();
      } catch (const std::exception& e) {
        // Turned into a plain error here because the check below adds the load template, the same
        // as for an error the source returns.
        return service::InternalError(e.what());
      }
    }();
    if (!tree.ok()) return Wrap(msg.load, tree.error().Error());
    if (auto st = Guard(msg.load, [&] { service::config::MergeInto(merged, *tree); }); !st.ok()) {
      return st;
    }
  }
  if (auto st = Guard(msg.scan, [&] { service::config::ResolveEncoded(merged); }); !st.ok()) {
    return st;
  }
  // store changes here although decoding may still fail, so the caller must pass a copy it can
  // throw away.
  if (auto st = Guard(msg.merge, [&] { service::config::MergeInto(store, merged); }); !st.ok()) {
    return st;
  }
  // Decode can fail in two ways: an exception is caught by Guard, while a returned error lands in
  // decoded and is checked separately.
  Status decoded = service::Ok();
  if (auto st = Guard(msg.decode, [&] { decoded = service::config::Decode(store, cfg); });
      !st.ok()) {
    return st;
  }
  if (!decoded.ok()) return Wrap(msg.decode, decoded.error().Error());
  return service::Ok();
}

// Defaults that also replace an explicit zero or empty value.
Status ApplyDefaults(Config& cfg) {
  // Tests with == 0 replace only zero; those with <= 0 replace negative values too.
  if (cfg.Service.Timeout == 0) cfg.Service.Timeout = kDefaultServiceTimeout;
  if (cfg.Service.Workers == 0) cfg.Service.Workers = kDefaultWorkers;
  if (cfg.Service.ReplyTimeout == 0) cfg.Service.ReplyTimeout = kDefaultReplyTimeout;
  if (cfg.Service.BodyLimit <= 0) cfg.Service.BodyLimit = kDefaultBodyLimit;
  if (cfg.Service.DriverWaits <= 0) cfg.Service.DriverWaits = kDefaultDriverWaits;
  // Raised further down to at least BodyLimit: with BodyLimit 100 and BodyMemory 0 it becomes 64
  // here and 100 there. BodyLimit must have its default by then.
  if (cfg.Service.BodyMemory <= 0) cfg.Service.BodyMemory = kDefaultBodyMemory;
  if (cfg.Service.FlowWorkers <= 0) cfg.Service.FlowWorkers = kDefaultFlowWorkers;
  if (cfg.Service.ScriptTimeout <= 0) cfg.Service.ScriptTimeout = kDefaultScriptTimeout;
  if (cfg.Service.ScriptMemory <= 0) cfg.Service.ScriptMemory = kDefaultScriptMemory;
  if (cfg.Service.ScriptEnvironments <= 0) {
    cfg.Service.ScriptEnvironments = kDefaultScriptEnvironments;
  }
  // Needs ScriptMemory already defaulted, since the next step compares the two: ScriptMemory 512
  // with a cache of 0 gives 256 here, then 512.
  if (cfg.Service.ScriptCacheMemory <= 0) cfg.Service.ScriptCacheMemory = kDefaultScriptCacheMemory;
  // A cache smaller than one environment's limit could never keep one.
  cfg.Service.ScriptCacheMemory = std::max(cfg.Service.ScriptCacheMemory, cfg.Service.ScriptMemory);
  if (cfg.Service.RetryLimit <= 0) cfg.Service.RetryLimit = kDefaultRetryLimit;
  if (cfg.Service.DriverMessageLimit <= 0) {
    cfg.Service.DriverMessageLimit = kDefaultDriverMessageLimit;
  }
  if (cfg.Service.UnaryMemory <= 0) cfg.Service.UnaryMemory = kDefaultUnaryMemory;
  if (cfg.Service.EventDataLimit <= 0) cfg.Service.EventDataLimit = kDefaultEventDataLimit;
  // Zero is a setting of its own here (no outbox), so it keeps no default.
  cfg.Service.OperationOutbox = std::max(cfg.Service.OperationOutbox, 0);
  // One body of the largest size must always fit.
  cfg.Service.BodyMemory = std::max(cfg.Service.BodyMemory, cfg.Service.BodyLimit);
  // Must precede the UnaryMemory check below, which reads this limit: a limit of 128 lifts a
  // UnaryMemory of 64 to 128.
  if (cfg.App.Server.GRPC.Limit == 0) cfg.App.Server.GRPC.Limit = kDefaultGrpcLimit;
  // One request of the largest size must always fit.
  cfg.Service.UnaryMemory = std::max(cfg.Service.UnaryMemory, cfg.App.Server.GRPC.Limit);
  if (cfg.App.DB.LogLevel == 0) cfg.App.DB.LogLevel = kDefaultDBLogLevel;
  if (cfg.App.API.Timeout == 0) cfg.App.API.Timeout = kDefaultAPITimeout;
  if (cfg.Operation.Schema.empty()) cfg.Operation.Schema = kDefaultOperationSchema;
  if (cfg.Operation.Host.empty()) cfg.Operation.Host = kDefaultOperationHost;
  std::string& mode = cfg.App.RunMode;
  if (mode.empty()) mode = kDefaultRunMode;
  // The comparison is exact, so "Debug" is refused. The error makes Load return before it commits
  // anything.
  if (mode != "debug" && mode != "release" && mode != "test") {
    return service::InternalError(service::Sprintf(kUnknownRunMode, mode));
  }
  return service::Ok();
}

Status EtcdPass(const std::string& path, Tree& store, Config& cfg) {
  // These settings come from the local pass; entries read from etcd cannot change the connection
  // used to read them.
  const auto& etcd_cfg = cfg.App.Etcd;
  service::etcd::Options options;
  options.endpoints = etcd_cfg.Endpoints;
  options.dial_timeout = std::chrono::seconds(etcd_cfg.DialTimeout);
  options.username = etcd_cfg.Username;
  options.password = etcd_cfg.Password;
  auto client = service::etcd::Client::Connect(options);
  if (!client.ok()) return Wrap(kEtcdErr, client.error().Error());
  std::shared_ptr<service::etcd::Client> conn = *client;

  std::string prefix = cfg.App.EtcdConfig;
  // The file and environment are read again after etcd so that local values are merged over the
  // etcd entries. The lambdas hold references to locals of this function, so they must run before
  // it returns.
  std::vector<SourceFn> sources = {
      [&] {
        return service::config::ReadEtcdSource(*conn, service::Context::Background(), prefix);
      },
      [&] { return service::config::ReadFileSource(path); },
      [] { return Result<Tree>(service::config::EnvironmentSource()); },
  };
  Status st = RunPass(sources, kEtcdPass, store, cfg);
  // A failed close is only logged; the outcome of the pass is what the caller gets.
  if (auto closed = conn->Close(); !closed.ok()) {
    service::logger::Errorf("%s%s", kConnectCloseErr, closed.error().Error());
  }
  return st;
}

}  // namespace

// The reference stays bound to one object, so a later Load or SetForTesting changes the values
// seen through it.
const Config& C() { return GlobalState().config; }

Status Load(const std::string& path) {
  State& state = GlobalState();
  std::lock_guard<std::mutex> lock(state.mu);
  // Work on copies: C() changes only when the whole load succeeds.
  Config cfg = state.config;
  // Starts from what earlier loads stored, so a second Load adds to those values instead of
  // starting empty.
  Tree store = state.store;

  std::vector<SourceFn> local = {
      [&] { return service::config::ReadFileSource(path); },
      [] { return Result<Tree>(service::config::EnvironmentSource()); },
  };
  if (auto st = RunPass(local, kLocalPass, store, cfg); !st.ok()) return st;
  // Checked after the local pass because the endpoints themselves come from the file or
  // environment.
  if (!cfg.App.Etcd.Endpoints.empty()) {
    if (auto st = EtcdPass(path, store, cfg); !st.ok()) return st;
  }
  // Runs last, so a zero left by the local pass can still be filled from etcd. Defaults go into
  // cfg only; store keeps the values as loaded.
  if (auto st = ApplyDefaults(cfg); !st.ok()) return st;

  state.config = std::move(cfg);
  state.store = std::move(store);
  return service::Ok();
}

void MustLoad(const std::string& path) {
  State& state = GlobalState();
  // Held during the whole load, so concurrent callers wait for its result. It is separate from mu
  // because Load locks mu itself and a std::mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> lock(state.once_mu);
  if (state.must_loaded) return;
  if (auto st = Load(path); !st.ok()) {
    std::string text = st.error().Error();
    service::logger::Errorf("%s", text);
    std::cerr << text << std::endl;
    std::exit(1);
  }
  state.must_loaded = true;
}

void PrintWithJSON() {
  const Config& cfg = C();
  if (!cfg.App.PrintConfig) return;
  auto text = service::config::ToIndentedJSON(service::config::ToPrintable(cfg));
  // A marshalling failure is printed in place of the JSON and does not stop the process.
  if (!text.ok()) {
    std::cout << kMarshalErr << text.error().Error() << std::endl;
    return;
  }
  std::cout << *text << std::flush;
}

void ResetForTesting() {
  State& state = GlobalState();
  // Takes both mutexes at once with deadlock avoidance, so a reset cannot interleave with a
  // running Load or MustLoad.
  std::scoped_lock lock(state.once_mu, state.mu);
  state.config = Config{};
  state.store = Tree::object();
  state.must_loaded = false;
}

void SetForTesting(const Config& cfg) {
  State& state = GlobalState();
  std::lock_guard<std::mutex> lock(state.mu);
  // Leaves store and must_loaded alone: a later Load decodes the stored and newly read values over
  // this record.
  state.config = cfg;
}

}  // namespace internal::config
