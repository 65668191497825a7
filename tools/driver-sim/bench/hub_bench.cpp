// Figures of the driver hub: GrpcRun round trip beside a bare bidi-stream
// ping-pong (and a second hub that counts metrics beside it), GrpcStart to many drivers in
// parallel, and (serve mode) the resident memory and CPU of a hub holding many simulated drivers.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "internal/bll/driver.h"
#include "internal/grpc/provider.h"
#include "service/metrics/metrics.h"
#include "service/server/grpc_server.h"
#include "tools/driver-sim/bench/bare_stream.h"
#include "tools/driver-sim/sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Finds an instance for whatever id is asked, so the benchmarks can use made-up service ids
// without an instance store. Groups are always empty.
class AnyInstance : public internal::bll::InstanceLookup {
 public:
  service::Result<internal::bll::InstanceRef> GetInstance(const service::Context&,
                                                          const std::string&,
                                                          const std::string& id) override {
    return internal::bll::InstanceRef{id, "g", false};
  }
  service::Result<std::vector<internal::bll::InstanceRef>> GroupInstances(
      const service::Context&, const std::string&, const std::string&) override {
    return std::vector<internal::bll::InstanceRef>{};
  }
};

// Reports success without reloading anything, which gives the provider a reloader that costs next
// to nothing.
class NoopReload : public internal::bll::ConfigReloader {
 public:
  service::Status Reload(const service::Context&, const std::string&, const std::string&,
                         const std::string&) override {
    return service::Ok();
  }
};

// A hub and the bare ping service in one process, each on its own loopback server. The servers are
// declared last and so destroyed first, before the provider and the echo service that were
// registered with them by plain pointer. Keep that order when adding members.
struct Hub {
  // Counts into `metrics` when given.
  explicit Hub(std::shared_ptr<service::metrics::Registry> metrics = nullptr) {
    driver = std::make_shared<internal::bll::Driver>(
        internal::bll::DriverOptions{}, std::make_shared<AnyInstance>(),
        internal::bll::DriverDeps{.metrics = std::move(metrics)});
    internal::grpc::ProviderDeps deps;
    deps.driver = driver;
    deps.workers = std::make_shared<service::WorkerPool>(8, 100000);
    deps.reloader = std::make_shared<NoopReload>();
    provider = std::make_unique<internal::grpc::DriverProvider>(std::move(deps));
    service::server::GrpcServerOptions so;
    so.host = "127.0.0.1";
    // Still the default 0 here, because a caller can assign the member only after construction.
    // That is why serve mode builds this server again with the requested port.
    so.port = port;
    server = std::make_unique<service::server::GrpcServer>(std::move(so));
    server->RegisterService(provider.get());
    service::server::GrpcServerOptions eo;
    eo.host = "127.0.0.1";
    echo_server = std::make_unique<service::server::GrpcServer>(std::move(eo));
    echo_server->RegisterService(&echo);
  }
  void Start() {
    // No benchmark can run without both servers, so a failed start ends the process.
    if (!server->Start().ok() || !echo_server->Start().ok()) std::abort();
  }
  // Asks the server for its port, since the port member stays 0 unless one was chosen.
  std::string Target() const { return "127.0.0.1:" + std::to_string(server->Port()); }
  std::string EchoTarget() const { return "127.0.0.1:" + std::to_string(echo_server->Port()); }

  int port = 0;
  std::shared_ptr<internal::bll::Driver> driver;
  std::unique_ptr<internal::grpc::DriverProvider> provider;
  benchsupport::PingService echo;
  std::unique_ptr<service::server::GrpcServer> server;
  std::unique_ptr<service::server::GrpcServer> echo_server;
};

// Takes the vector by value because it sorts it. With 20000 samples and p = 0.5 the index is
// 10000; the min keeps p = 1 inside the vector. At least one sample is required.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // stol skips the blanks before the number and stops at the unit. The kernel gives this value
    // in kB.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// User plus system time of the whole process, all threads included. The kernel counts it in clock
// ticks, so the sum is divided by the ticks per second.
double CpuSeconds() {
  std::ifstream f("/proc/self/stat");
  std::string s;
  std::getline(f, s);
  // The second field is the command name in parentheses, which may itself hold spaces or
  // parentheses. Parsing after the last one, and past the blank behind it, makes field 3 the first
  // one read.
  auto pos = s.rfind(')');
  std::istringstream rest(s.substr(pos + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

// The far end of `rtt`: a simulated driver with a fixed answer on its run
// stream, and the bare echo client. Runs until its standard input closes.
int RunPeer(const std::vector<std::string>& hub_targets, const std::string& echo_target) {
  std::vector<std::unique_ptr<tools::driversim::SimDriver>> sims;
  for (const auto& hub_target : hub_targets) {
    tools::driversim::Identity id;
    id.project = "p";
    id.driver_id = "modbus";
    id.service_id = "s1";
    auto sim = std::make_unique<tools::driversim::SimDriver>(
        tools::driversim::MakeChannel(hub_target, static_cast<int>(sims.size()) + 1), id);
    tools::driversim::Behaviour b;
    b.mode = tools::driversim::Mode::kFixed;
    b.result = R"({"ok":1})";
    sim->SetBehaviour(tools::driversim::Kind::kRun, b);
    sim->Open(tools::driversim::Kind::kRun);
    sims.push_back(std::move(sim));
  }
  auto stub = driver::DriverService::NewStub(tools::driversim::MakeChannel(echo_target, 100));
  benchsupport::EchoClient echo(stub.get());
  char c;
  // Input is discarded. read returns 0 when the parent closes its pipe end or exits, so the peer
  // does not outlive a benchmark that stops early.
  while (read(0, &c, 1) > 0) {
  }
  // The streams end with the process; no orderly teardown is needed.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"driver hub benchmarks"};
  std::string mode = "rtt";
  int n = 20000;
  int drivers = 1000;
  int port = 0;
  int seconds = 10;
  app.add_option("mode", mode, "rtt | start | serve | peer (the far end of rtt)");
  app.add_option("--n", n, "round trips (rtt)");
  app.add_option("--drivers", drivers, "drivers (start)");
  app.add_option("--port", port, "listen port (serve)");
  app.add_option("--seconds", seconds, "measuring period (serve)");
  std::vector<std::string> hub_addr;
  std::string echo_addr;
  app.add_option("--hub", hub_addr, "hub addresses (peer)");
  app.add_option("--echo", echo_addr, "bare echo address (peer)");
  CLI11_PARSE(app, argc, argv);

  // Returns before a Hub is built, so the peer process carries no hub servers of its own.
  if (mode == "peer") return RunPeer(hub_addr, echo_addr);

  Hub hub;
  hub.port = port;
  if (mode == "serve") {
    // Drops the server built with port 0 before it was ever started. The provider is kept and
    // registered with the new server, which must happen before Start.
    hub.server = nullptr;
    service::server::GrpcServerOptions so;
    so.host = "127.0.0.1";
    so.port = port;
    hub.server = std::make_unique<service::server::GrpcServer>(std::move(so));
    hub.server->RegisterService(hub.provider.get());
  }
  hub.Start();
  const auto bg = service::Context::Background();
  // The same hub counting metrics, for rtt.
  std::unique_ptr<Hub> counted;
  if (mode == "rtt") {
    // A separate hub rather than a switch on the first one lets both variants be timed in turn
    // within the same run.
    counted = std::make_unique<Hub>(std::make_shared<service::metrics::Registry>());
    counted->Start();
  }

  if (mode == "rtt") {
    // The simulated driver and the bare echo client live in a second process,
    // as a driver would.
    const std::string hub_target = hub.Target(), echo_target = hub.EchoTarget();
    int to_peer[2];
    if (pipe(to_peer) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_peer[0], 0);
    // The child must not keep a copy of the write end, or its read on standard input would never
    // see the end and the waitpid below would hang.
    posix_spawn_file_actions_addclose(&actions, to_peer[1]);
    std::vector<std::string> args = {argv[0],           "peer",   "--hub",    hub_target, "--hub",
                                     counted->Target(), "--echo", echo_target};
    std::vector<char*> cargs;
    // These pointers refer to the strings in args, which must stay unchanged until the spawn; the
    // null that follows ends the list.
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    char self[4096] = {};
    // The link names the running binary even when argv[0] is a relative or bare name. readlink
    // adds no terminator, so the zeroed buffer and the spare byte supply it.
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    pid_t peer = 0;
    if (posix_spawn(&peer, self, &actions, nullptr, cargs.data(), environ) != 0) {
      return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(to_peer[0]);
    const auto ready_by = Clock::now() + 10s;
    // Ready means that the peer's simulated driver has its run stream registered in the given hub,
    // not just that its process exists.
    auto connected = [](Hub& h) {
      auto session = h.driver->RegistryForTesting().GetServiceById("s1");
      return session.ok() && (*session)->Stream(internal::model::StreamKind::kRun) != nullptr;
    };
    for (;;) {
      // All three streams must be up, since the timed part below uses each of them.
      if (connected(hub) && connected(*counted) && hub.echo.Current()) break;
      if (Clock::now() > ready_by) return 1;
      std::this_thread::sleep_for(5ms);
    }
    const std::string body = R"({"name":"open"})";
    const std::string ping_id = "00000000-0000-4000-8000-000000000000";
    std::string pong;
    // The stream deletes itself when its call is done, so this pointer is good only while the peer
    // stays connected. The pipe is therefore closed after the last Ping.
    auto* bare = hub.echo.Current();
    // These rounds are not timed, so first-use costs stay out of the figures.
    for (int i = 0; i < 1000; ++i) {
      if (!bare->Ping(ping_id, body, &pong)) return 1;
      (void)hub.driver->GrpcRun(bg, "s1", "t", "d", "sn", body);
      (void)counted->driver->GrpcRun(bg, "s1", "t", "d", "sn", body);
    }
    // Interleave blocks of both so drift hits them alike.
    std::vector<double> hub_us, bare_us, counted_us;
    // With n = 20000, each block times 2000 calls per variant. n / 10 rounds down: 25 gives 2 per
    // block and 20 samples in all, which is why the sample count is printed.
    for (int block = 0; block < 10; ++block) {
      for (int i = 0; i < n / 10; ++i) {
        const auto t0 = Clock::now();
        if (!bare->Ping(ping_id, body, &pong)) return 1;
        bare_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      for (int i = 0; i < n / 10; ++i) {
        const auto t0 = Clock::now();
        auto r = hub.driver->GrpcRun(bg, "s1", "t", "d", "sn", body);
        if (!r.ok()) return 1;
        hub_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      for (int i = 0; i < n / 10; ++i) {
        const auto t0 = Clock::now();
        auto r = counted->driver->GrpcRun(bg, "s1", "t", "d", "sn", body);
        if (!r.ok()) return 1;
        counted_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    // Ends the peer's read loop. It has to come before waitpid, which would otherwise wait for a
    // peer that is waiting for this.
    close(to_peer[1]);
    int status = 0;
    waitpid(peer, &status, 0);
    const double hp50 = Percentile(hub_us, 0.5), hp99 = Percentile(hub_us, 0.99);
    const double bp50 = Percentile(bare_us, 0.5), bp99 = Percentile(bare_us, 0.99);
    std::printf("GrpcRun round trip   p50 %.1f us  p99 %.1f us  (n=%zu)\n", hp50, hp99,
                hub_us.size());
    std::printf("bare bidi ping-pong  p50 %.1f us  p99 %.1f us  (n=%zu)\n", bp50, bp99,
                bare_us.size());
    std::printf("ratio p50 %.2f  p99 %.2f\n", hp50 / bp50, hp99 / bp99);
    const double cp50 = Percentile(counted_us, 0.5), cp99 = Percentile(counted_us, 0.99);
    std::printf("GrpcRun, metrics on  p50 %.1f us  p99 %.1f us  (n=%zu)\n", cp50, cp99,
                counted_us.size());
    // Both medians come from interleaved calls in one run, so 1.050 would mean that counting
    // metrics adds 5 percent.
    std::printf("metrics on / off p50 %.3f  p99 %.3f\n", cp50 / hp50, cp99 / hp99);
  } else if (mode == "start") {
    tools::driversim::Identity base;
    base.project = "p";
    base.driver_id = "modbus";
    tools::driversim::Fleet fleet(hub.Target(), base, "d", drivers, 100);
    tools::driversim::Behaviour b;
    b.mode = tools::driversim::Mode::kFixed;
    fleet.SetBehaviourAll(b);
    for (auto& d : fleet.drivers()) d->Open(tools::driversim::Kind::kStart);
    // The clock starts only after the hub counts a session for every driver, which keeps
    // connection setup out of the measured time.
    while (hub.driver->Sessions() < static_cast<size_t>(drivers)) {
      std::this_thread::sleep_for(10ms);
    }
    const std::string config(2048, 'x');
    // 29 bytes before the padding and 2 after it make a document of 2079 bytes.
    const std::string doc = "{\"id\":\"x\",\"tables\":[],\"pad\":\"" + config + "\"}";
    // Every round sends to the same connected drivers and prints its own line, so a slower first
    // round stays visible.
    for (int round = 0; round < 3; ++round) {
      std::atomic<int> next{0}, ok{0};
      const auto t0 = Clock::now();
      std::vector<std::thread> threads;
      for (int t = 0; t < 64; ++t) {
        threads.emplace_back([&] {
          // The atomic increment hands each index to exactly one caller. Each thread stops on its
          // first index past the end, so with 1000 drivers next finishes at 1064.
          for (int i = next++; i < drivers; i = next++) {
            // The ids run from d0 to d999 for 1000 drivers, using the same "d" that the fleet was
            // given. Failed starts are left out of the acknowledged count.
            if (hub.driver->GrpcStart(bg, "d" + std::to_string(i), doc).ok()) ++ok;
          }
        });
      }
      for (auto& t : threads) t.join();
      // Taken after the joins, so it covers starting the threads and the slowest acknowledgement.
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::printf("GrpcStart to %d drivers (64 callers): %d acknowledged in %.1f ms\n", drivers,
                  ok.load(), ms);
    }
  } else if (mode == "serve") {
    std::printf("listening on %s\n", hub.Target().c_str());
    // Output to a pipe or file is buffered in blocks; flushing lets a script waiting for the
    // address see it at once.
    std::fflush(stdout);
    // Taken once the servers run, so the growth reported below leaves out their own start.
    const long base_rss = RssKb();
    for (;;) {
      const double c0 = CpuSeconds();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      // Divides by the time that really passed, as a sleep may overrun. 0.5 CPU seconds over 10
      // seconds give 5 percent, and several busy threads can exceed 100.
      const double cpu =
          (CpuSeconds() - c0) / std::chrono::duration<double>(Clock::now() - t0).count() * 100.0;
      const size_t sessions = hub.driver->Sessions();
      const long rss = RssKb();
      // Without sessions the per-session figure is printed as 0 to avoid dividing by zero. The
      // loop has no exit: serve mode runs until the process is stopped from outside.
      std::printf("sessions %zu  rss %ld KB  (+%ld KB since start, %.1f KB/session)  cpu %.2f %%\n",
                  sessions, rss, rss - base_rss,
                  sessions ? static_cast<double>(rss - base_rss) / sessions : 0.0, cpu);
      std::fflush(stdout);
    }
  }
  return 0;
}
