// driver-sim: one or many simulated driver processes connected to a driver
// management service.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/driver-sim/sim.h"

namespace {
// The signal handler does nothing but set this flag; the main loop polls it, so shutdown work runs
// on the main thread and not inside the handler.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// Lines come from the main loop, the reconnect timer and gRPC's threads.
void Print(const std::string& line) {
  // One lock for the whole process keeps a line and its newline together when several threads
  // print at once.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace tools::driversim;
  CLI::App app{"Simulated driver processes for the driver management service"};
  std::string target = "127.0.0.1:9090";
  Identity id;
  id.service_id = "sim-1";
  int count = 1;
  int per_channel = 100;
  std::string mode = "echo";
  Behaviour behaviour;
  int delay_ms = 0;
  int heartbeat_s = 5;
  std::vector<std::string> streams;
  std::string schema;
  Reconnect reconnect;
  reconnect.enabled = true;
  bool no_reconnect = false;
  // The option parser fills plain integers, which start from the defaults of Reconnect and are
  // turned back into durations after parsing.
  int64_t reconnect_initial_ms = reconnect.initial.count();
  int64_t reconnect_max_ms = reconnect.max.count();
  app.add_option("--addr", target,
                 "gRPC address of the service, or several hubs as ip:port,ip:port (numeric "
                 "IPv4; connections spread over them and move on when one fails)");
  app.add_option("--project", id.project, "project id");
  app.add_option("--driver-id", id.driver_id, "driver type");
  app.add_option("--driver-name", id.driver_name, "driver display name");
  app.add_option("--service-id", id.service_id,
                 "service id (instance record id); with --count > 1 the prefix of numbered ids");
  app.add_option("--count", count, "number of simulated drivers")->check(CLI::Range(1, 100000));
  app.add_option("--per-connection", per_channel, "drivers sharing one connection");
  app.add_option("--mode", mode, "answer: echo, fixed, error, raw, silent, twice, close");
  app.add_option("--result", behaviour.result, "JSON of \"result\" for fixed and twice");
  app.add_option("--code", behaviour.code, "\"code\" for error");
  app.add_option("--error", behaviour.error, "\"error\" text for error");
  app.add_option("--raw", behaviour.raw, "whole reply body for raw");
  app.add_option("--delay-ms", delay_ms, "delay before each answer");
  app.add_option("--heartbeat", heartbeat_s, "seconds between heartbeats; 0: none");
  app.add_option("--streams", streams,
                 "streams to open (schema, start, run, writeTag, batchRun, debug); default all")
      ->delimiter(',');
  app.add_option("--schema", schema, "script text the schema stream answers with");
  app.add_flag("--no-reconnect", no_reconnect, "leave streams that broke closed");
  app.add_option("--reconnect-initial-ms", reconnect_initial_ms,
                 "wait before the first reconnect attempt, doubled each further attempt")
      ->check(CLI::Range(int64_t{1}, int64_t{3600000}));
  app.add_option("--reconnect-max-ms", reconnect_max_ms, "longest wait between attempts")
      ->check(CLI::Range(int64_t{1}, int64_t{3600000}));
  app.add_option("--reconnect-jitter", reconnect.jitter,
                 "fraction each wait is spread by either way (0.2: +-20 %)")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--reconnect-attempts", reconnect.max_attempts,
                 "attempts in a row before a driver gives up; 0: never")
      ->check(CLI::NonNegativeNumber);
  // The macro returns from main on bad arguments and on --help, so nothing below runs in those
  // cases.
  CLI11_PARSE(app, argc, argv);
  reconnect.enabled = !no_reconnect;
  reconnect.initial = std::chrono::milliseconds(reconnect_initial_ms);
  // A cap below the first wait is raised to it: initial 5000 with max 1000 gives a cap of 5000,
  // and the waits then do not grow.
  reconnect.max = std::chrono::milliseconds(std::max(reconnect_max_ms, reconnect_initial_ms));

  auto parsed = ParseMode(mode);
  if (!parsed) {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  behaviour.mode = *parsed;
  behaviour.delay = std::chrono::milliseconds(delay_ms);
  std::vector<Kind> kinds;
  // Kinds are collected in enum order, so streams open in that order whatever order --streams
  // names them in.
  for (int k = 0; k < kKinds; ++k) {
    const auto kind = static_cast<Kind>(k);
    if (streams.empty() ||
        std::find(streams.begin(), streams.end(), KindName(kind)) != streams.end()) {
      kinds.push_back(kind);
    }
  }
  // A kind is added at most once, so an unknown or repeated name leaves fewer kinds than names:
  // "run,run" and "run,foo" both give one kind for two names and exit with 2.
  if (kinds.size() != (streams.empty() ? static_cast<size_t>(kKinds) : streams.size())) {
    std::cerr << "unknown or repeated stream name in --streams\n";
    return 2;
  }

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  // Locals are destroyed in reverse order, so the raw pointers in `drivers` go before the objects
  // they point to.
  std::unique_ptr<Fleet> fleet;
  std::unique_ptr<SimDriver> single;
  std::vector<SimDriver*> drivers;
  // One driver keeps the service id as given. With more, it is a prefix: --service-id sim- --count
  // 3 gives sim-0, sim-1 and sim-2.
  if (count == 1) {
    single = std::make_unique<SimDriver>(MakeChannel(target, 0, reconnect), id);
    single->SetReconnect(reconnect, Print);
    drivers.push_back(single.get());
  } else {
    fleet =
        std::make_unique<Fleet>(target, id, id.service_id, count, per_channel, reconnect, Print);
    for (auto& d : fleet->drivers()) drivers.push_back(d.get());
  }
  for (auto* d : drivers) {
    // Behaviour is set before any stream opens, because a request may arrive as soon as one does.
    d->SetBehaviourAll(behaviour);
    if (!schema.empty()) {
      Behaviour answer = behaviour;
      answer.mode = Mode::kFixed;
      // Encoding the script as a JSON string lets the reply builder parse it back to the same
      // text, even if the script itself looks like JSON.
      answer.result = nlohmann::json(schema).dump();
      d->SetBehaviour(Kind::kSchema, answer);
    }
    for (auto kind : kinds) d->Open(kind);
  }
  Print("driver-sim: " + std::to_string(drivers.size()) + " driver(s) connecting to " + target);

  // Starting at the current time makes the first heartbeat due on the first pass of the loop.
  auto next_beat = std::chrono::steady_clock::now();
  size_t configs_shown = 0;
  while (!g_stop) {
    // A single driver prints every configuration document it is pushed.
    if (count == 1) {
      // ReceivedOn returns the full list so far, which only grows, so an index is enough to print
      // each document once.
      auto configs = single->ReceivedOn(Kind::kStart);
      for (; configs_shown < configs.size(); ++configs_shown) {
        Print(id.service_id + " configuration: " + configs[configs_shown].body);
      }
    }
    if (heartbeat_s > 0 && std::chrono::steady_clock::now() >= next_beat) {
      // Advancing from the due time rather than from now keeps the rhythm steady. If a round takes
      // 12 s at a 5 s interval, the missed beats follow on the next passes.
      next_beat += std::chrono::seconds(heartbeat_s);
      for (auto* d : drivers) {
        driver::HealthCheckResponse resp;
        // Calls block and run one driver after another, so a slow service stretches the round, and
        // a stop signal is noticed only after it.
        auto st = d->HealthCheck(&resp);
        if (!st.ok()) {
          Print(d->identity().service_id + " heartbeat failed: " + st.error_message());
          continue;
        }
        for (const auto& e : resp.errors()) {
          Print(d->identity().service_id + " error " + std::to_string(e.code()) + ": " +
                e.message());
        }
        // Healthy heartbeats are printed for a single driver only; a fleet reports just failures
        // and errors.
        if (count == 1) {
          Print(d->identity().service_id + " heartbeat " +
                driver::HealthCheckResponse::ServingStatus_Name(resp.status()));
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Returning destroys the drivers, whose destructors cancel their streams and wait for them to
  // end.
  return 0;
}
