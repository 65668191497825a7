#pragma once

// A stand-in for the platform's sibling services (core, spm, flow,
// flow-engine, warning, report): one real gRPC server answering from a JSON
// fixture, registered in etcd like the real services. It records every call
// it receives so tests can assert on them, and can be told to fail, delay or
// garble the answer of a method. Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "service/errors/result.h"
#include "service/etcd/client.h"
#include "service/registry/registrar.h"

namespace platformsim {

// Names the simulator registers under unless told otherwise.
std::vector<std::string> DefaultServices();

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  // Registration; no etcd client means no registration.
  std::shared_ptr<service::etcd::Client> etcd;
  std::string registry_namespace = "/microservices";
  std::vector<std::string> services = DefaultServices();
  // Registry metadata; overrides the fixture's "metadata" when not empty.
  std::map<std::string, std::string> metadata;
  // Lifetime of issued tokens in seconds; overrides the fixture's
  // "tokenLifetime" when set.
  std::optional<int64_t> token_lifetime;
  // Writes one line per received call to standard output.
  bool log_calls = false;
  // Keeps every received call for Calls() and what reads them; off for long
  // benchmark runs, where a method's behaviour still applies to every call.
  bool record_calls = true;
  // Writes one line per answer with the time it took to build, its working
  // tree freed ("platform-sim built <method> in <n> us, <m> bytes"), so that
  // a benchmark can tell the simulator's time from its caller's.
  bool log_build_times = false;
};

// One call as received.
struct ReceivedCall {
  std::string method;                                // full name, "/core.UserService/Get"
  std::multimap<std::string, std::string> metadata;  // keys lower case
  nlohmann::json request;                            // fields by name; JSON bytes fields decoded
  // Time left to the caller's deadline at arrival; nullopt without one.
  std::optional<std::chrono::milliseconds> deadline_left;
  std::chrono::steady_clock::time_point arrived;

  // The first value of `key`, empty when absent.
  std::string Header(const std::string& key) const;
};

// One flow start the flow engine received.
struct FlowRun {
  std::string project;        // "projectId" of the request
  nlohmann::json definition;  // "config", decoded when it is JSON
  nlohmann::json element;
  nlohmann::json variables;
  std::chrono::steady_clock::time_point arrived;
};

// How a method answers instead of from the fixture.
struct Behaviour {
  std::chrono::milliseconds delay{0};  // waited first (ends early when the call is cancelled)
  bool fail = false;                   // answer `status` false with info, detail and code
  std::string info;
  std::string detail;
  int32_t code = 0;
  std::optional<std::string> raw_result;  // answer success with these result bytes
  // Before anything else, waits until a call to this method has arrived,
  // for at most `delay` (then fails, as `fail` does, with info "waited in
  // vain for <method>"); shows that two calls are in flight at once.
  std::string wait_for;
  // Applies only to requests whose JSON form holds this text; "": to every one.
  std::string matching;
};

class PlatformSim {
 public:
  // Reads a fixture file (JSON).
  static service::Result<nlohmann::json> LoadFixture(const std::string& path);

  // Starts serving `fixture` and registers under each service name.
  static service::Result<std::unique_ptr<PlatformSim>> Start(Options options,
                                                             nlohmann::json fixture);
  ~PlatformSim();
  PlatformSim(const PlatformSim&) = delete;
  PlatformSim& operator=(const PlatformSim&) = delete;

  int Port() const;
  std::string Address() const;  // host:port

  // Removes the registrations (the server keeps serving).
  service::Status Deregister();
  // Deregisters and stops the server. Repeating it is harmless.
  void Stop();

  std::vector<ReceivedCall> Calls() const;
  std::vector<ReceivedCall> CallsTo(const std::string& method) const;
  void ClearCalls();

  void SetBehaviour(const std::string& method, Behaviour behaviour);
  void ClearBehaviours();

  // Lifetime in seconds of the tokens issued from now on.
  void SetTokenLifetime(int64_t seconds);

  // Flow starts received by "/engine.EngineService/Run", in order.
  std::vector<FlowRun> FlowRuns() const;

  // Logs received by "/core.LogService/Create".
  std::vector<nlohmann::json> Logs() const;

  // The fixture as it stands, and its replacement while serving: answers
  // from then on come from `fixture` (the failures it names are not re-read).
  nlohmann::json Fixture() const;
  void SetFixture(nlohmann::json fixture);

  class Impl;

 private:
  explicit PlatformSim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platformsim
