#pragma once

// A driver hub on a loopback port for tests: the gRPC server with the
// DriverProvider and a Driver, and small in-test implementations of the
// seams the later parts of the service fill.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/bll/driver.h"
#include "internal/grpc/provider.h"
#include "service/server/grpc_server.h"
#include "tools/driver-sim/sim.h"

namespace internal::grpc::testing {

// Keys join the project with the id or the group: Put("p1", {id "s1"}, "g1") fills
// records_["p1/s1"] and groups_["p1/g1"].
class FakeInstances : public bll::InstanceLookup {
 public:
  // The group argument overwrites ref.group_id before either copy is stored, so both maps agree.
  // Putting the same id again replaces the single record but appends a second entry to the group's
  // list.
  void Put(const std::string& project, bll::InstanceRef ref, const std::string& group) {
    std::lock_guard lock(mu_);
    ref.group_id = group;
    records_[project + "/" + ref.id] = ref;
    groups_[project + "/" + group].push_back(ref);
  }
  service::Result<bll::InstanceRef> GetInstance(const service::Context&, const std::string& project,
                                                const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = records_.find(project + "/" + id);
    // A miss is an error result, and find leaves the map unchanged where operator[] would add an
    // empty record.
    if (it == records_.end()) return service::New400Response(130030001, "记录不存在");
    return it->second;
  }
  service::Result<std::vector<bll::InstanceRef>> GroupInstances(const service::Context&,
                                                                const std::string& project,
                                                                const std::string& group) override {
    std::lock_guard lock(mu_);
    auto it = groups_.find(project + "/" + group);
    // A group exists once Put has given it a member, so an unknown group is an error and not an
    // empty list.
    if (it == groups_.end()) return service::New400Response(130030001, "记录不存在");
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, bll::InstanceRef> records_;
  std::map<std::string, std::vector<bll::InstanceRef>> groups_;
};

// A call is recorded before it may fail, so WaitCalls and Calls count failed reloads too.
class RecordingReloader : public bll::ConfigReloader {
 public:
  struct Call {
    std::string origin, project, group;
  };
  service::Status Reload(const service::Context& ctx, const std::string& origin,
                         const std::string& project, const std::string& group) override {
    {
      // The inner scope frees the lock before notify_all, so a woken waiter can take it at once.
      std::lock_guard lock(mu_);
      calls_.push_back({origin, project, group});
      // Sticky: one call with a deadline keeps the flag true for the rest of the object's life.
      had_deadline_ = had_deadline_ || ctx.Deadline().has_value();
    }
    cv_.notify_all();
    // The text goes in as an argument of "%s", so a percent sign in it is not read as a format.
    if (!fail_with_.empty()) return service::New400Response(130010001, "%s", fail_with_);
    return service::Ok();
  }
  // Counts calls since construction, not since the last wait: after WaitCalls(1), the next reload
  // is awaited with WaitCalls(2). Returns false when the time runs out first.
  bool WaitCalls(size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool HadDeadline() {
    std::lock_guard lock(mu_);
    return had_deadline_;
  }
  // Empty means that reloads succeed. Reload reads it without the lock, so set it before a stream
  // that triggers a reload is opened.
  std::string fail_with_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool had_deadline_ = false;
};

// Records what the unary report handlers passed on.
class RecordingSinks : public bll::EventSink,
                       public bll::CommandLogSink,
                       public bll::RecordUpdater,
                       public bll::CommandRunner,
                       public service::auth::Auther {
 public:
  service::Status HandleEvent(const service::Context&, const std::string& project,
                              const nlohmann::json& event) override {
    std::lock_guard lock(mu_);
    events.emplace_back(project, event);
    return service::Ok();
  }
  service::Status HandleCommandLog(const service::Context&, const std::string& project,
                                   const nlohmann::json& log) override {
    std::lock_guard lock(mu_);
    logs.emplace_back(project, log);
    return service::Ok();
  }
  service::Result<nlohmann::json> UpdateTableData(const service::Context&,
                                                  const std::string& project,
                                                  const std::string& table, const std::string& id,
                                                  const nlohmann::json& data) override {
    std::lock_guard lock(mu_);
    updates.push_back({{"project", project}, {"table", table}, {"id", id}, {"data", data}});
    // Answers with the data plus the id: {"name":"x"} for "r1" becomes {"name":"x","id":"r1"}. The
    // data must be an object or null, because nlohmann throws when an array is indexed by a
    // string.
    nlohmann::json record = data;
    record["id"] = id;
    return record;
  }
  service::Result<std::string> BatchCommand(const service::Context&,
                                            const bll::CommandCaller& caller,
                                            const nlohmann::json& config) override {
    std::lock_guard lock(mu_);
    // BatchCommand and ChangeCommand append to callers and records under one lock, so the same
    // index in both vectors belongs to the same call.
    callers.push_back(caller);
    records.push_back(config);
    return std::string("batch-1");
  }
  service::Result<nlohmann::json> ChangeCommand(const service::Context&,
                                                const bll::CommandCaller& caller,
                                                const nlohmann::json& command) override {
    std::lock_guard lock(mu_);
    callers.push_back(caller);
    records.push_back(command);
    return nlohmann::json{{"ok", true}};
  }
  // Tokens are "user:<id>"; anything else is refused.
  service::Result<service::auth::TokenClaims> ParseUserID(const service::Context&,
                                                          const std::string& token) override {
    // rfind with position 0 tests for a prefix. "user:u1" gives the subject "u1", and a bare
    // "user:" gives an empty one.
    if (token.rfind("user:", 0) != 0) return service::New400Response(100010002, "无效的Token");
    service::auth::TokenClaims claims;
    claims.subject = token.substr(5);
    return claims;
  }
  service::Status DestroyToken(const service::Context&, const std::string&) override {
    return service::InternalError("not used");
  }
  service::Result<service::auth::TokenInfo> GenerateToken(const service::Context&,
                                                          const std::string&, const std::string&,
                                                          const std::string&) override {
    return service::InternalError("not used");
  }

  // Public, because tests read the vectors below directly and must hold it while calls may still
  // arrive.
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events, logs;
  std::vector<nlohmann::json> updates, records;
  std::vector<bll::CommandCaller> callers;
};

// A provider over `deps`, served on a free loopback port.
struct ServedProvider {
  // Declared before server and so destroyed after it: the server was given a raw pointer to this
  // object.
  std::unique_ptr<DriverProvider> provider;
  std::unique_ptr<service::server::GrpcServer> server;  // null when it did not start
};

inline ServedProvider ServeProvider(ProviderDeps deps) {
  ServedProvider out;
  out.provider = std::make_unique<DriverProvider>(std::move(deps));
  service::server::GrpcServerOptions so;
  so.host = "127.0.0.1";
  out.server = std::make_unique<service::server::GrpcServer>(std::move(so));
  // gRPC needs services registered before the server starts. A failed start resets only the
  // server, and the caller has to check for null.
  out.server->RegisterService(out.provider.get());
  if (!out.server->Start().ok()) out.server.reset();
  return out;
}

// A provider's collaborators for tests that run commands on `driver`: its
// reports and token checks go to a fresh RecordingSinks, its reloads to
// `reloader`, the sibling command calls to `driver`.
inline ProviderDeps CommandProviderDeps(std::shared_ptr<bll::Driver> driver,
                                        std::shared_ptr<service::WorkerPool> workers,
                                        std::shared_ptr<bll::ConfigReloader> reloader) {
  auto sinks = std::make_shared<RecordingSinks>();
  ProviderDeps pd;
  // Copied here because the last use of the parameter, for commands, moves it away.
  pd.driver = driver;
  pd.workers = std::move(workers);
  pd.auth = sinks;
  pd.reloader = std::move(reloader);
  pd.events = sinks;
  pd.command_logs = sinks;
  pd.records = sinks;
  pd.commands = std::move(driver);
  return pd;
}

struct HubOptions {
  std::chrono::milliseconds reply_timeout{0};
  service::middleware::UnaryChain chain;
  size_t max_waits = 0;
  // Token service of the provider; the recording sinks when empty.
  std::shared_ptr<service::auth::Auther> auth;
  // Report handlers; the recording sinks when empty.
  std::shared_ptr<bll::EventSink> events;
  std::shared_ptr<bll::CommandLogSink> command_logs;
  // Unary request memory of the provider; its default when zero.
  size_t unary_memory_bytes = 0;
};

class Hub {
 public:
  // Members are initialised in declaration order, so instances already exists when the Driver
  // takes it.
  explicit Hub(HubOptions opts = {})
      : instances(std::make_shared<FakeInstances>()),
        reloader(std::make_shared<RecordingReloader>()),
        sinks(std::make_shared<RecordingSinks>()),
        driver(std::make_shared<bll::Driver>(bll::DriverOptions{opts.reply_timeout, opts.max_waits},
                                             instances)),
        workers(std::make_shared<service::WorkerPool>(8, 1024)) {
    ProviderDeps deps;
    deps.driver = driver;
    deps.workers = workers;
    deps.auth = opts.auth ? opts.auth : sinks;
    deps.reloader = reloader;
    deps.events = opts.events ? opts.events : sinks;
    deps.command_logs = opts.command_logs ? opts.command_logs : sinks;
    deps.records = sinks;
    deps.commands = sinks;
    deps.chain = std::move(opts.chain);
    // Assigned only when positive, so that zero leaves the default of ProviderDeps in place.
    if (opts.unary_memory_bytes > 0) deps.unary_memory_bytes = opts.unary_memory_bytes;
    auto served = ServeProvider(std::move(deps));
    // A constructor has no result to return, and everything after this uses server unchecked.
    if (!served.server) std::abort();
    provider = std::move(served.provider);
    server = std::move(served.server);
  }
  ~Hub() {
    // The server goes first: a handler still running could otherwise submit work to a stopped
    // pool.
    server->Stop(std::chrono::milliseconds(200));
    workers->Stop();
  }

  std::string Target() const { return "127.0.0.1:" + std::to_string(server->Port()); }

  // Two drivers made with the same service id act as two processes of one service. Declare a
  // driver after the hub, so that it is destroyed while the server still runs.
  std::unique_ptr<tools::driversim::SimDriver> NewDriver(tools::driversim::Identity id) {
    return std::make_unique<tools::driversim::SimDriver>(tools::driversim::MakeChannel(Target()),
                                                         std::move(id));
  }

  std::shared_ptr<FakeInstances> instances;
  std::shared_ptr<RecordingReloader> reloader;
  std::shared_ptr<RecordingSinks> sinks;
  std::shared_ptr<bll::Driver> driver;
  std::shared_ptr<service::WorkerPool> workers;
  std::unique_ptr<DriverProvider> provider;
  std::unique_ptr<service::server::GrpcServer> server;
};

// The driver name stays "Modbus TCP" whatever driver_id is passed.
inline tools::driversim::Identity Ident(std::string service_id, std::string project = "p1",
                                        std::string driver_id = "modbus") {
  tools::driversim::Identity id;
  id.project = std::move(project);
  id.driver_id = std::move(driver_id);
  id.driver_name = "Modbus TCP";
  id.service_id = std::move(service_id);
  return id;
}

}  // namespace internal::grpc::testing
