#pragma once

// A stand-in for the platform's operation service over HTTP: it checks the
// signature of every request against a public key (401 with an ErrorResult
// when wrong), serves a driver catalogue, installs packages with progress
// that advances over time, lists containers in a chosen run environment and
// deletes them. It records every request and can be told to answer a route
// otherwise (a status with a body, after a delay). Thread-safe.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/errors/result.h"

namespace platformsim {

struct OperationOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  // PEM "PUBLIC KEY" that verifies the signatures; empty refuses every request.
  std::string public_key;
  // Seconds an installation takes from the first stage to the end of the
  // last; the three stages take a third each.
  std::chrono::milliseconds install_time{std::chrono::seconds(3)};
  bool log_calls = false;
};

// One request as received.
struct OperationCall {
  std::string method;
  std::string path;                                        // decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string body;
  bool signature_ok = false;

  std::string Query(const std::string& key) const;  // first value, empty when absent
};

// A forced answer of one route ("GET /api/backend/driver", ...).
struct OperationBehaviour {
  std::chrono::milliseconds delay{0};
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

class OperationSim {
 public:
  // The fixture's members: "drivers" (catalogue entries), "runEnv" and
  // "services" (the container list); each may be absent.
  static service::Result<std::unique_ptr<OperationSim>> Start(OperationOptions options,
                                                              nlohmann::json fixture);
  ~OperationSim();
  OperationSim(const OperationSim&) = delete;
  OperationSim& operator=(const OperationSim&) = delete;

  int Port() const;
  std::string Address() const;  // host:port
  void Stop();

  std::vector<OperationCall> Calls() const;
  void ClearCalls();
  // Answers `route` (method, space, route path) as told from now on.
  void SetBehaviour(const std::string& route, OperationBehaviour behaviour);
  void ClearBehaviours();
  // The container list the service route answers.
  void SetServices(std::string run_env, nlohmann::json services);

  class Impl;

 private:
  explicit OperationSim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platformsim
