// platform-sim: serves the platform's sibling services from a JSON fixture
// and registers them in etcd, and, when asked, the operation service over
// HTTP, until SIGINT or SIGTERM.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <CLI/CLI.hpp>

#include "service/etcd/client.h"
#include "tools/platform-sim/operation_sim.h"
#include "tools/platform-sim/platform_sim.h"

// Runs in a fixed order: parse the options, block the stop signals, load the fixture, connect to
// etcd, start the simulator, then the optional operation service, and finally wait for a signal
// while watching the fixture file. Malformed metadata exits with 2, a failed start with 1, and a
// stop by signal with 0.
int main(int argc, char** argv) {
  CLI::App app{"Platform services simulator"};
  std::string fixture_path = "configs/platform-sim.json";
  std::vector<std::string> etcd_endpoints;
  std::vector<std::string> metadata_pairs;
  int64_t token_lifetime = 0;
  platformsim::Options options;
  app.add_option("-f,--fixture", fixture_path, "fixture file (JSON)");
  app.add_option("--host", options.host, "listen host");
  app.add_option("--port", options.port, "listen port (0: a free port)");
  app.add_option("--etcd", etcd_endpoints, "etcd endpoints (none: no registration)")
      ->delimiter(',');
  app.add_option("--namespace", options.registry_namespace, "registry prefix");
  app.add_option("--services", options.services, "names to register under")->delimiter(',');
  app.add_option("--metadata", metadata_pairs, "registry metadata key=value")->delimiter(',');
  app.add_option("--token-lifetime", token_lifetime, "token lifetime in seconds");
  app.add_flag("--log-calls", options.log_calls, "print every received call");
  app.add_flag("--log-build-times", options.log_build_times,
               "print the time each answer took to build");
  bool forget_calls = false;
  app.add_flag("--forget-calls", forget_calls, "keep no record of received calls");
  // Negative means the operation service is not started; 0 is a real value that asks for a free
  // port, so it cannot serve as the default.
  int operation_port = -1;
  std::string operation_key;
  int install_seconds = 3;
  app.add_option("--operation-port", operation_port,
                 "serve the operation service over HTTP on this port (0: a free one; "
                 "default: not served)");
  app.add_option("--operation-key", operation_key,
                 "PEM public key file that verifies the operation requests' signatures");
  app.add_option("--install-seconds", install_seconds, "length of a simulated installation");
  // The macro returns from main by itself on a parse error or a help request, so nothing below
  // runs then.
  CLI11_PARSE(app, argc, argv);
  options.record_calls = !forget_calls;
  // The system's abseil keeps a lock graph for every gRPC mutex: CPU the
  // simulator would take from whatever it is measured beside.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  for (const auto& pair : metadata_pairs) {
    // Only the first '=' splits the pair: "a=b=c" gives key "a" and value "b=c". A key given twice
    // keeps its last value.
    auto eq = pair.find('=');
    if (eq == std::string::npos) {
      std::cerr << "platform-sim: metadata must be key=value: " << pair << std::endl;
      return 2;
    }
    options.metadata[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  // Zero or less leaves the option unset, so the fixture's tokenLifetime, or the built-in default,
  // decides when a token is issued.
  if (token_lifetime > 0) options.token_lifetime = token_lifetime;

  // Block the stop signals before any thread starts (the etcd client starts
  // some), so that every thread inherits the mask and sigwait receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto fixture = platformsim::PlatformSim::LoadFixture(fixture_path);
  if (!fixture.ok()) {
    std::cerr << "platform-sim: " << fixture.error().Error() << std::endl;
    return 1;
  }
  if (!etcd_endpoints.empty()) {
    service::etcd::Options eo;
    eo.endpoints = etcd_endpoints;
    eo.dial_timeout = std::chrono::seconds(5);
    auto etcd = service::etcd::Client::Connect(eo);
    if (!etcd.ok()) {
      std::cerr << "platform-sim: etcd: " << etcd.error().Error() << std::endl;
      return 1;
    }
    options.etcd = *etcd;
  }

  // Must be copied out before the next statement moves the fixture away. Without an "operation"
  // member this is null, which the operation service accepts. Later reloads do not reach this
  // copy.
  const nlohmann::json operation_fixture = fixture->value("operation", nlohmann::json());
  auto sim = platformsim::PlatformSim::Start(options, std::move(*fixture));
  if (!sim.ok()) {
    std::cerr << "platform-sim: " << sim.error().Error() << std::endl;
    return 1;
  }
  std::cout << "platform-sim listening on " << (*sim)->Address() << std::endl;

  std::unique_ptr<platformsim::OperationSim> operation;
  if (operation_port >= 0) {
    platformsim::OperationOptions oo;
    oo.host = options.host;
    oo.port = operation_port;
    oo.log_calls = options.log_calls;
    oo.install_time = std::chrono::seconds(install_seconds);
    if (!operation_key.empty()) {
      std::ifstream in(operation_key);
      std::stringstream text;
      text << in.rdbuf();
      // A file that cannot be opened leaves the stream failed, which ends the start here instead
      // of running with an empty key.
      if (!in) {
        std::cerr << "platform-sim: cannot read " << operation_key << std::endl;
        (*sim)->Stop();
        return 1;
      }
      oo.public_key = text.str();
    }
    auto op = platformsim::OperationSim::Start(oo, operation_fixture);
    if (!op.ok()) {
      std::cerr << "platform-sim: operation service: " << op.error().Error() << std::endl;
      (*sim)->Stop();
      return 1;
    }
    operation = std::move(*op);
    std::cout << "platform-sim operation service on " << operation->Address() << std::endl;
  }

  // The fixture file is re-read when it changes, so a running hub can be
  // shown edited tables and devices (its auto reload picks them up).
  namespace fs = std::filesystem;
  // With the error code overload a file that is briefly absent, as when an editor replaces it, is
  // skipped for that tick instead of throwing.
  std::error_code ec;
  auto stamp = fs::last_write_time(fixture_path, ec);
  const timespec tick{1, 0};
  // Serves as both the one-second timer and the signal wait: it returns a negative value on
  // timeout, which runs one check of the file, and the signal's number once SIGINT or SIGTERM
  // arrives.
  while (sigtimedwait(&stop, nullptr, &tick) < 0) {
    auto now = fs::last_write_time(fixture_path, ec);
    if (ec || now == stamp) continue;
    // Stored before loading, so a broken file is reported once per change and not every second;
    // the previous fixture stays in use.
    stamp = now;
    auto changed = platformsim::PlatformSim::LoadFixture(fixture_path);
    if (!changed.ok()) {
      std::cerr << "platform-sim: fixture not reloaded: " << changed.error().Error() << std::endl;
      continue;
    }
    (*sim)->SetFixture(std::move(*changed));
    std::cout << "platform-sim fixture reloaded from " << fixture_path << std::endl;
  }
  std::cout << "platform-sim stopping" << std::endl;
  if (operation) operation->Stop();
  (*sim)->Stop();
  // Closed last, because stopping the simulator still deregisters its names through this client.
  if (options.etcd) (void)options.etcd->Close();
  return 0;
}
