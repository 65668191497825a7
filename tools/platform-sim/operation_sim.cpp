/*
 * Runs an HTTP server whose requests all pass Front first: it records the call, verifies the
 * signature and either answers at once or lets the route's handler go on. The handlers read and
 * change the driver list, the container list and the installations, which they share with the
 * public methods under one mutex. An installation has no background work; its progress is computed
 * from the time elapsed whenever it is asked for. Start must succeed before an object exists, and
 * Stop may be called more than once.
 */
#include "tools/platform-sim/operation_sim.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include "apiclient/operation/signer.h"
#include "service/json/json.h"
#include "service/server/http_server.h"
#include "service/workpool/workpool.h"

namespace platformsim {

namespace {

using service::server::HttpContext;
using Clock = std::chrono::steady_clock;

nlohmann::json ErrorResult(int code, const std::string& message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

// Ends the handler chain after writing, so a middleware that answers keeps the route's handler
// from writing a second body.
void Answer(HttpContext& c, int status, const nlohmann::json& body) {
  c.Data(status, "application/json", service::ToJSON(body));
  c.Abort();
}

// The request is kept whole because OnInfo takes url, id and instanceId from it. The steady clock
// keeps progress from jumping when the system time is changed.
struct Install {
  nlohmann::json param;
  Clock::time_point started;
};

}  // namespace

std::string OperationCall::Query(const std::string& key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return {};
}

class OperationSim::Impl {
 public:
  Impl(OperationOptions options, nlohmann::json fixture) : options_(std::move(options)) {
    // Anything but an object, such as the null of a fixture without this section, leaves the
    // member defaults: no drivers, "docker" and no containers.
    if (fixture.is_object()) {
      drivers_ = fixture.value("drivers", nlohmann::json::array());
      run_env_ = fixture.value("runEnv", std::string("docker"));
      services_ = fixture.value("services", nlohmann::json::array());
    }
  }

  service::Status Start() {
    auto engine = std::make_shared<service::server::HttpEngine>();
    // Registered as middleware, so the route handlers below can rely on the signature having been
    // checked already.
    engine->Use([this](HttpContext& c) { Front(c); });
    engine->Add("GET", "/api/backend/driver", [this](HttpContext& c) {
      std::lock_guard<std::mutex> lock(mu_);
      Answer(c, 200, drivers_);
    });
    engine->Add("POST", "/api/backend/driver/install", [this](HttpContext& c) { OnInstall(c); });
    engine->Add("GET", "/api/backend/installInfo/:id", [this](HttpContext& c) { OnInfo(c); });
    engine->Add("GET", "/api/backend/service", [this](HttpContext& c) {
      std::lock_guard<std::mutex> lock(mu_);
      Answer(c, 200, {{"runEnv", run_env_}, {"services", services_}});
    });
    engine->Add("DELETE", "/api/backend/driver/:name", [this](HttpContext& c) { OnDelete(c); });
    engine->NoRoute([](HttpContext& c) { Answer(c, 404, ErrorResult(404, "no such route")); });
    pool_ = std::make_shared<service::WorkerPool>(8, 256);
    service::server::HttpServerOptions so;
    so.host = options_.host;
    so.port = options_.port;
    // 1 << 20 is 1,048,576 bytes, or 1 MiB.
    so.max_body_bytes = 1 << 20;
    server_ = std::make_unique<service::server::HttpServer>(so, engine, pool_);
    return server_->Start();
  }

  void Stop() {
    // The exchange lets just the first caller proceed, since the destructor calls this again after
    // an explicit stop. Setting the flag before stopping the server also ends the delay loop in
    // Front early.
    if (stopping_.exchange(true)) return;
    if (server_) server_->Stop(std::chrono::milliseconds(500));
    if (pool_) pool_->Stop();
  }

  int Port() const { return server_ ? server_->Port() : 0; }

  // Records the call, checks its signature, then applies a forced answer.
  void Front(HttpContext& c) {
    const auto& r = c.Request();
    OperationCall call{r.method, r.path, service::server::ParseQuery(r.raw_query), r.body, false};
    const std::string sig = call.Query("signature");
    // Both parts must hold: the plain text sent has to be the expected constant, and the signature
    // has to verify with the configured key.
    call.signature_ok = call.Query("plainText") == apiclient::operation::kPlainText &&
                        apiclient::operation::VerifyPlainText(options_.public_key, sig);
    if (options_.log_calls) {
      std::cout << "operation-sim: " << r.method << " " << r.path
                << (call.signature_ok ? "" : " (bad signature)") << std::endl;
    }
    // Taken now because call is moved into the record below, which also happens for requests that
    // are then refused.
    const bool signed_ok = call.signature_ok;
    std::optional<OperationBehaviour> forced;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::move(call));
      // The key is the method, a space and the route path, so one behaviour covers every value of
      // a path parameter.
      if (auto it = behaviours_.find(r.method + " " + c.FullPath()); it != behaviours_.end()) {
        forced = it->second;
      }
    }
    // Comes before the forced answer, so a badly signed request gets 401 even on a route with a
    // configured behaviour.
    if (!signed_ok) return Answer(c, 401, ErrorResult(401, "signature verification failed"));
    if (forced) {
      auto end = Clock::now() + forced->delay;
      // Sleeps in short steps without holding mu_, so other requests go on and a stop is noticed
      // within about 10 ms.
      while (Clock::now() < end && !stopping_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      c.Data(forced->status, forced->content_type, forced->body);
      c.Abort();
      return;
    }
    c.Next();
  }

  void OnInstall(HttpContext& c) {
    nlohmann::json param;
    if (!service::ParseJSON(c.Request().body, &param, nullptr) || !param.is_object()) {
      return Answer(c, 400, ErrorResult(400, "the body is not a JSON object"));
    }
    if (param.value("instanceId", std::string()).empty() ||
        param.value("id", std::string()).empty()) {
      return Answer(c, 400, ErrorResult(400, "id and instanceId are required"));
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Ids count up from "install-1". Installing does not add an entry to services_; that list
    // changes through SetServices and OnDelete.
    const std::string id = "install-" + std::to_string(++next_install_);
    installs_[id] = Install{param, Clock::now()};
    Answer(c, 200, {{"id", id}});
  }

  void OnInfo(HttpContext& c) {
    const std::string id = c.Param("id");
    std::lock_guard<std::mutex> lock(mu_);
    auto it = installs_.find(id);
    if (it == installs_.end()) return Answer(c, 404, ErrorResult(404, "no installation " + id));
    // A third of the total, but at least 1 ms, because progress divides by it. The default of 3 s
    // gives stages of 1 s.
    const auto stage =
        std::max<Clock::duration>(options_.install_time / 3, std::chrono::milliseconds(1));
    const auto elapsed = Clock::now() - it->second.started;
    // Percentage of stage n, counted from 0. With 1 s stages, 1.5 s after the start gives 150, 50
    // and -50, clamped to 100, 50 and 0.
    auto progress = [&](int n) {
      double p = 100.0 * static_cast<double>((elapsed - stage * n).count()) /
                 static_cast<double>(stage.count());
      return std::clamp(static_cast<int>(p), 0, 100);
    };
    const auto& param = it->second.param;
    nlohmann::json info = {
        {"id", id}, {"download", {{"progress", progress(0)}, {"url", param.value("url", "")}}}};
    // A stage's member is absent until the stage begins: with 1 s stages "install" appears at 1 s
    // and "run" at 2 s, which turns to "running" at 3 s.
    if (elapsed >= stage) {
      info["install"] = {{"progress", progress(1)}, {"name", param.value("id", "")}};
    }
    if (elapsed >= stage * 2) {
      info["run"] = {{"progress", progress(2)},
                     {"name", param.value("instanceId", "")},
                     {"outInfo", progress(2) == 100 ? "running" : "starting"}};
    }
    Answer(c, 200, info);
  }

  void OnDelete(HttpContext& c) {
    const std::string name = c.Param("name");
    std::lock_guard<std::mutex> lock(mu_);
    nlohmann::json kept = nlohmann::json::array();
    // Builds a new list of the entries that do not match. A name that matches nothing still gets
    // the OK answer, and several entries with the same name all go.
    for (const auto& s : services_) {
      if (!(s.is_object() && s.value("name", "") == name)) kept.push_back(s);
    }
    services_ = std::move(kept);
    Answer(c, 200, {{"status", "OK"}});
  }

  OperationOptions options_;
  // Guards the lists, the installations, the recorded calls and the behaviours; the handlers and
  // the public methods of OperationSim both take it.
  mutable std::mutex mu_;
  nlohmann::json drivers_ = nlohmann::json::array();
  std::string run_env_ = "docker";
  nlohmann::json services_ = nlohmann::json::array();
  std::map<std::string, Install> installs_;
  int next_install_ = 0;
  std::vector<OperationCall> calls_;
  std::map<std::string, OperationBehaviour> behaviours_;
  std::shared_ptr<service::WorkerPool> pool_;
  std::unique_ptr<service::server::HttpServer> server_;
  std::atomic<bool> stopping_{false};
};

service::Result<std::unique_ptr<OperationSim>> OperationSim::Start(OperationOptions options,
                                                                   nlohmann::json fixture) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(fixture));
  if (auto st = impl->Start(); !st.ok()) return std::move(st).error();
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<OperationSim>(new OperationSim(std::move(impl)));
}

OperationSim::OperationSim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OperationSim::~OperationSim() { Stop(); }

int OperationSim::Port() const { return impl_->Port(); }
std::string OperationSim::Address() const {
  return service::server::JoinHostPort(impl_->options_.host, Port());
}
void OperationSim::Stop() { impl_->Stop(); }

std::vector<OperationCall> OperationSim::Calls() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->calls_;
}
void OperationSim::ClearCalls() {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->calls_.clear();
}
// Replaces a behaviour set earlier for the route; a request already waiting out its delay keeps
// the copy it took.
void OperationSim::SetBehaviour(const std::string& route, OperationBehaviour behaviour) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->behaviours_[route] = std::move(behaviour);
}
void OperationSim::ClearBehaviours() {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->behaviours_.clear();
}
// Both values change under one lock, so the service route cannot answer the new environment with
// the old list.
void OperationSim::SetServices(std::string run_env, nlohmann::json services) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->run_env_ = std::move(run_env);
  impl_->services_ = std::move(services);
}

}  // namespace platformsim
