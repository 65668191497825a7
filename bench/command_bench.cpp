// Commands through the whole service, over real HTTP with a token, beside
// their baselines, in one run:
//
//   command-bench --etcd HOST:PORT --redis HOST:PORT [--requests 3000]
//                 [--seconds 3] [--callers 1,16,64] [--batch 10000]
//   command-bench --etcd HOST:PORT --redis HOST:PORT --wakeups N [--only SIDE]
//     (context switches per round trip of each side, in each process)
//
// The benchmark holds three copies of the service graph (the injector and the
// servers of the real process): "stored" writes instructions and step logs to
// SQLite, "bare" has both stores switched off, "uncounted" is "stored" with
// metrics off (no metrics address). All read the table, the
// record and write the operation log at the platform simulator (a child
// process, registered in etcd). Baselines: a bare RESTinio endpoint answering
// the driver's reply bytes, a bare bidi stream whose server end pings an echo
// client, a bare unary gRPC call to the simulator, and a bare SQLite insert
// and commit beside the stores. The simulated drivers (one per copy) and the
// echo clients live in a second process, `command-bench peer`, as real
// drivers would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <sqlite3.h>
#include <CLI/CLI.hpp>
#include <restinio/all.hpp>

#include "bench/platform_process.h"
#include "bench/service_stack.h"
#include "engine/engine.grpc.pb.h"
#include "service/auth/auther.h"
#include "service/database/query_option.h"
#include "service/logger/logger.h"
#include "service/registry/uuid.h"
#include "service/server/grpc_server.h"
#include "tools/driver-sim/bench/bare_stream.h"
#include "tools/driver-sim/sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using benchsupport::Die;
using benchsupport::Percentile;
using benchsupport::Stack;
using benchsupport::StatusField;
using benchsupport::Us;
using nlohmann::json;

constexpr char kProject[] = "p1";
constexpr char kUser[] = "u1";
constexpr char kSigningKey[] = "command-bench-signing-key";
// What the simulated driver answers every command with, and the hub's
// answer to it (driver results are read as Go reads them: every number a
// double), which the bare endpoint answers too.
constexpr char kReply[] = R"({"ok":1})";
constexpr char kAnswer[] = R"({"ok":1.0})";
constexpr char kPlain[] = R"({"table":"t1","tableData":"r1","name":"plain","params":{"a":2}})";
constexpr char kScripted[] = R"({"table":"t1","tableData":"r1","name":"scaled","params":{"a":2}})";

// One keep-alive HTTP/1.1 connection to 127.0.0.1; answers must carry a
// Content-Length (both servers measured here send one).
class HttpConn {
 public:
  explicit HttpConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect failed");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~HttpConn() { close(fd_); }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // The status, or 0 when the connection failed.
  int Do(const std::string& method, const std::string& target, const std::string& headers,
         const std::string& body, std::string* out) {
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    for (size_t sent = 0; sent < req.size();) {
      ssize_t n = send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      sent += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    const std::string head = buf_.substr(0, head_end);
    int status = 0;
    if (std::sscanf(head.c_str(), "HTTP/1.1 %d", &status) != 1) return 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    auto cl = lower.find("content-length:");
    if (cl == std::string::npos) return 0;
    const size_t length = std::stoul(lower.substr(cl + 15));
    while (buf_.size() < head_end + 4 + length) {
      if (!Fill()) return 0;
    }
    if (out) *out = buf_.substr(head_end + 4, length);
    buf_.erase(0, head_end + 4 + length);
    return status;
  }

 private:
  bool Fill() {
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

std::unique_ptr<Stack> StartCopy(const std::string& name, const std::string& etcd,
                                 const std::string& redis, const std::string& db_path,
                                 const std::string& run, bool stores, bool metrics = true) {
  auto cfg = benchsupport::BaseConfig(name, etcd, redis, run, kSigningKey, kProject);
  // Without a metrics address nothing is counted.
  if (!metrics) cfg.Service.MetricsAddress.clear();
  cfg.App.DB.DBType = "sqlite3";
  cfg.App.DB.Sqlite3.Path = db_path;
  cfg.Service.CloseDriverInstruct = !stores;
  return benchsupport::StartStack(std::move(cfg));
}

json Fixture(int batch_records) {
  json plain = {{"name", "plain"}};
  json scaled = {{"name", "scaled"}, {"paramsScript", "function handler(x) { return x * 10 }"}};
  auto table = [&](const std::string& id) {
    return json{{"id", id},
                {"name", id},
                {"properties", json::object()},
                {"device",
                 {{"driver", "modbus"},
                  {"groupId", "g-bench"},
                  {"tags", json::array()},
                  {"commands", json::array({plain, scaled})}}}};
  };
  json few = json::array(), many = json::array();
  for (int i = 1; i <= 4; ++i) few.push_back({{"id", "r" + std::to_string(i)}, {"name", "pump"}});
  for (int i = 0; i < batch_records; ++i) {
    many.push_back({{"id", "b" + std::to_string(i)}, {"name", "pump"}});
  }
  return {{"accessKeys", json::array({{{"ak", "ak1"}, {"sk", "sk1"}}})},
          {"users", json::array({{{"id", kUser}, {"name", "Ann"}}})},
          {"tables", json::array({table("t1"), table("t2")})},
          {"records", {{"t1", few}, {"t2", many}}},
          {"flows", json::array()}};
}

// The bare HTTP baseline: RESTinio alone answering every POST with the
// driver's reply bytes on its I/O thread.
restinio::running_server_handle_t<restinio::default_traits_t> StartBareHttp(int* port) {
  auto settings = restinio::server_settings_t<restinio::default_traits_t>{};
  settings.address("127.0.0.1");
  settings.port(0);
  settings.request_handler([](const restinio::request_handle_t& req) {
    req->create_response()
        .append_header(restinio::http_field::content_type, "application/json; charset=utf-8")
        .set_body(std::string(kAnswer))
        .done();
    return restinio::request_accepted();
  });
  settings.acceptor_post_bind_hook(
      [port](asio::ip::tcp::acceptor& acceptor) { *port = acceptor.local_endpoint().port(); });
  return restinio::run_async<restinio::default_traits_t>(restinio::own_io_context(),
                                                         std::move(settings), 2);
}

// The bare store baseline: one row inserted and committed per call, in a
// file beside the stores' databases, with their settings (WAL, full sync).
class BareInsert {
 public:
  explicit BareInsert(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("bare insert: cannot open " + path);
    for (const char* sql :
         {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL",
          "CREATE TABLE IF NOT EXISTS rows(id INTEGER PRIMARY KEY, body TEXT NOT NULL)"}) {
      if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        Die(std::string("bare insert: ") + sqlite3_errmsg(db_));
      }
    }
    if (sqlite3_prepare_v2(db_, "INSERT INTO rows(body) VALUES(?)", -1, &insert_, nullptr) !=
        SQLITE_OK) {
      Die(std::string("bare insert: ") + sqlite3_errmsg(db_));
    }
  }
  ~BareInsert() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  BareInsert(const BareInsert&) = delete;
  BareInsert& operator=(const BareInsert&) = delete;

  // One row in its own transaction (autocommit): an insert and its commit.
  bool operator()() {
    sqlite3_bind_text(insert_, 1, kPlain, -1, SQLITE_STATIC);
    const bool done = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return done;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// The far end: a simulated driver per service copy (fixed answer on every
// command stream) and `streams` bare echo clients. Runs until its standard
// input closes.
int RunPeer(const std::vector<std::string>& hubs, const std::vector<std::string>& ids,
            const std::string& echo, int streams) {
  std::vector<std::unique_ptr<tools::driversim::SimDriver>> sims;
  for (size_t i = 0; i < hubs.size() && i < ids.size(); ++i) {
    tools::driversim::Identity id;
    id.project = kProject;
    id.driver_id = "modbus";
    id.driver_name = "Modbus TCP";
    id.service_id = ids[i];
    auto sim = std::make_unique<tools::driversim::SimDriver>(
        tools::driversim::MakeChannel(hubs[i], 1), id);
    tools::driversim::Behaviour b;
    b.mode = tools::driversim::Mode::kFixed;
    b.result = kReply;
    sim->SetBehaviourAll(b);
    sim->OpenAll();
    sims.push_back(std::move(sim));
  }
  auto stub = driver::DriverService::NewStub(tools::driversim::MakeChannel(echo, 2));
  std::vector<std::unique_ptr<benchsupport::EchoClient>> echoes;
  for (int i = 0; i < streams; ++i) {
    echoes.push_back(std::make_unique<benchsupport::EchoClient>(stub.get()));
  }
  char c;
  while (read(0, &c, 1) > 0) {
  }
  // The streams end with the process; no orderly teardown is needed.
  std::_Exit(0);
}

// Latencies of one side, with its duration for the rate.
struct Sample {
  std::vector<double> us;
  double seconds = 0;
  size_t errors = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(us.size()) / seconds : 0; }
  double P50() const { return Percentile(us, 0.5); }
  double P99() const { return Percentile(us, 0.99); }
};

// One call: true on the expected answer.
using Call = std::function<bool()>;

// `callers` threads, each with its own call (and connection), calling for
// `seconds`.
Sample Load(int callers, double seconds, const std::function<Call(int)>& make) {
  std::vector<Call> calls;
  for (int i = 0; i < callers; ++i) calls.push_back(make(i));
  std::vector<std::vector<double>> per(callers);
  std::atomic<size_t> errors{0};
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto s = Clock::now();
        if (!calls[i]()) {
          ++errors;
          continue;
        }
        per[i].push_back(Us(Clock::now() - s));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  Sample out;
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& v : per) out.us.insert(out.us.end(), v.begin(), v.end());
  out.errors = errors;
  return out;
}

// Waits until `copy`'s outbox has delivered every entry; the seconds waited.
double DrainOutbox(const benchsupport::Stack* copy) {
  if (copy == nullptr || !copy->inj->Outbox) return 0;
  const auto t0 = Clock::now();
  while (copy->inj->Outbox->stats().depth > 0) {
    if (Clock::now() - t0 > std::chrono::seconds(120)) Die("the outbox did not drain");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// `n` calls from this thread.
void Time(Sample* s, int n, const Call& call) {
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (!call()) {
      ++s->errors;
      continue;
    }
    s->us.push_back(Us(Clock::now() - t0));
  }
}

void PrintRow(const std::string& name, const Sample& s) {
  const std::string rate = s.seconds > 0 ? std::to_string(static_cast<long>(s.Rate())) + "/s" : "";
  std::printf("  %-22s %9s  p50 %8.1f us  p99 %8.1f us  n %7zu  errors %zu\n", name.c_str(),
              rate.c_str(), s.P50(), s.P99(), s.us.size(), s.errors);
}

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

// Context switches of the threads of process `pid` alive now. Voluntary ones
// are the times a thread went to sleep, each one wake-up later. A thread that
// ends between two readings takes its count with it, so a difference can come
// out low (even negative in a process whose pools come and go).
struct Switches {
  long voluntary = 0, involuntary = 0;
};
Switches SwitchesOf(pid_t pid) {
  Switches out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        out.voluntary += std::stol(line.substr(line.find(':') + 1));
      } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        out.involuntary += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return out;
}

// The children of this process (the simulator, the peer).
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t pid = 0;
    while (in >> pid) out.push_back(pid);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // As the service's main: no abseil deadlock graph on every mutex.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  CLI::App app{"command benchmark: commands through the service beside their baselines"};
  std::string mode = "run", etcd, redis, echo_addr;
  std::vector<std::string> hubs, ids;
  int requests = 3000, batch = 10000, streams = 64;
  double seconds = 3;
  std::vector<int> callers = {1, 16, 64};
  app.add_option("mode", mode, "run | peer (the far end, started by run)");
  app.add_option("--etcd", etcd, "etcd host:port");
  app.add_option("--redis", redis, "Redis host:port");
  app.add_option("--requests", requests, "round trips of each side at one caller");
  app.add_option("--seconds", seconds, "seconds of each side at each concurrency");
  app.add_option("--callers", callers, "concurrent callers")->delimiter(',');
  app.add_option("--batch", batch, "records of the asynchronous batch (0: none)");
  app.add_option("--hub", hubs, "hub addresses (peer)");
  app.add_option("--id", ids, "instance ids, one per hub (peer)");
  app.add_option("--echo", echo_addr, "bare echo address (peer)");
  app.add_option("--streams", streams, "bare echo streams (peer)");
  int wakeups = 0;
  std::string only;
  app.add_option("--wakeups", wakeups,
                 "count context switches over this many round trips of each side at one "
                 "caller, then stop (0: the full run)");
  app.add_option("--only", only, "with --wakeups: only the sides whose name contains this");
  CLI11_PARSE(app, argc, argv);
  if (mode == "peer") return RunPeer(hubs, ids, echo_addr, streams);
  // Lines whole, in order with the service's log lines, also into a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (etcd.empty() || redis.empty()) Die("--etcd and --redis are required");
  // Quiet while the fresh databases create their tables on first use.
  service::logger::SetLevel(static_cast<int>(service::logger::Level::kFatal));
  const int max_callers = *std::max_element(callers.begin(), callers.end());

  const std::string run = service::registry::NewRandomUUID().substr(0, 8);
  const auto dir = std::filesystem::temp_directory_path() / ("command-bench-" + run);
  std::filesystem::create_directories(dir);

  benchsupport::PlatformProcess::Options po;
  po.binary = PLATFORM_SIM_BINARY;
  po.dir = dir;
  po.etcd = etcd;
  po.services = {"core", "flow", "flow-engine"};
  po.metadata = {{"bench-run", run}};
  auto platform = benchsupport::PlatformProcess::Start(po, Fixture(batch));

  auto stored = StartCopy("command-bench-stored-" + run, etcd, redis, (dir / "stored.db").string(),
                          run, true);
  auto bare =
      StartCopy("command-bench-bare-" + run, etcd, redis, (dir / "bare.db").string(), run, false);
  auto uncounted = StartCopy("command-bench-uncounted-" + run, etcd, redis,
                             (dir / "uncounted.db").string(), run, true, false);
  const std::vector<Stack*> copies = {stored.get(), bare.get(), uncounted.get()};

  service::config::JWTAuthConfig jwt;
  jwt.SigningKey = kSigningKey;
  jwt.Expired = 24 * 3600;
  auto token =
      service::auth::NewJWTAuth(jwt, nullptr)
          ->GenerateToken(service::Context(), service::auth::kTokenTypeProject, kProject, kUser);
  if (!token.ok()) Die("token: " + token.error().Error());
  const std::string headers = "Authorization: Bearer " + token->access_token +
                              "\r\nx-request-project: " + std::string(kProject) + "\r\n";

  for (Stack* s : copies) {
    HttpConn conn(s->http_port);
    std::string body;
    int status = conn.Do("POST", "/driver/driverInstance", headers,
                         R"({"name":"modbus-bench","groupId":"g-bench","driverType":"modbus",
                             "runMode":"one","distributed":"average"})",
                         &body);
    if (status != 200) Die("instance: " + std::to_string(status) + " " + body);
    s->instance = json::parse(body, nullptr, false).value("InsertedID", "");
  }

  int bare_http_port = 0;
  auto bare_http = StartBareHttp(&bare_http_port);
  benchsupport::PingService ping;
  service::server::GrpcServerOptions go;
  go.host = "127.0.0.1";
  service::server::GrpcServer ping_server(std::move(go));
  ping_server.RegisterService(&ping);
  if (!ping_server.Start().ok()) Die("ping server");

  // The far end in its own process.
  int to_peer[2];
  if (pipe(to_peer) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_peer[0], 0);
  posix_spawn_file_actions_addclose(&actions, to_peer[1]);
  std::vector<std::string> args = {argv[0],     "peer",
                                   "--streams", std::to_string(max_callers),
                                   "--echo",    "127.0.0.1:" + std::to_string(ping_server.Port())};
  for (Stack* s : copies) {
    args.insert(args.end(),
                {"--hub", "127.0.0.1:" + std::to_string(s->grpc_port), "--id", s->instance});
  }
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) Die("readlink");
  pid_t peer = 0;
  if (posix_spawn(&peer, self, &actions, nullptr, cargs.data(), environ) != 0) Die("spawn");
  posix_spawn_file_actions_destroy(&actions);
  close(to_peer[0]);

  // Ready once each copy has pushed the group to its driver (the command is
  // routed) and every echo stream is open.
  const auto ready_by = Clock::now() + 20s;
  for (Stack* s : copies) {
    HttpConn conn(s->http_port);
    std::string body;
    while (conn.Do("POST", "/driver/driver/command", headers, kPlain, &body) != 200) {
      if (Clock::now() > ready_by) Die("command not routed: " + body);
      std::this_thread::sleep_for(50ms);
    }
    if (body != kAnswer) Die("unexpected command answer: " + body);
  }
  while (ping.Streams().size() < static_cast<size_t>(max_callers)) {
    if (Clock::now() > ready_by) Die("echo streams did not open");
    std::this_thread::sleep_for(10ms);
  }
  {
    HttpConn conn(stored->http_port);
    std::string body;
    if (conn.Do("POST", "/driver/driver/command", headers, kScripted, &body) != 200) {
      Die("scripted command: " + body);
    }
    if (conn.Do("POST", "/driver/driver/command", "", kPlain, &body) != 401) {
      Die("a command without a token was not refused");
    }
  }

  service::logger::SetLevel(static_cast<int>(service::logger::Level::kError));

  // The calls of each side; each caller has its own connection or stream.
  auto http_call = [&](int port, const char* body) {
    return [&headers, port, body](int) -> Call {
      auto conn = std::make_shared<HttpConn>(port);
      return [conn, &headers, body] {
        std::string out;
        return conn->Do("POST", "/driver/driver/command", headers, body, &out) == 200;
      };
    };
  };
  const auto streams_open = ping.Streams();
  auto ping_call = [&](int i) -> Call {
    auto* stream = streams_open[static_cast<size_t>(i)];
    return [stream] {
      std::string pong;
      return stream->Ping("00000000-0000-4000-8000-000000000000", kPlain, &pong);
    };
  };
  // The simulator's cheapest answer: a flow start, which builds no JSON
  // (and, as every call here, is not recorded).
  const std::string platform_addr = platform->Address();
  auto unary_call = [&](int i) -> Call {
    std::shared_ptr<engine::EngineService::Stub> stub =
        engine::EngineService::NewStub(tools::driversim::MakeChannel(platform_addr, 100 + i));
    return [stub] {
      grpc::ClientContext ctx;
      engine::RunRequest req;
      req.set_projectid(kProject);
      engine::RunResponse resp;
      return stub->Run(&ctx, req, &resp).ok() && !resp.job().empty();
    };
  };
  auto bare_insert = std::make_shared<BareInsert>((dir / "bare-insert.db").string());
  auto insert_call = [bare_insert](int) -> Call {
    return [bare_insert] { return (*bare_insert)(); };
  };
  // The round trips a stored command cannot do without, made one after the
  // other with nothing between them: the HTTP request, the two platform
  // reads, the driver's ping-pong and the two commits. On a machine where
  // waking an idle thread is dear, this chain costs more than the sum of its
  // parts timed in tight loops, since each part finds its peer asleep.
  auto chain_call = [&](int i) -> Call {
    auto http = http_call(bare_http_port, kPlain)(i);
    auto unary = unary_call(i);
    auto pingpong = ping_call(i);
    auto insert = insert_call(i);
    return [http, unary, pingpong, insert] {
      return http() && unary() && unary() && pingpong() && insert() && insert();
    };
  };
  // The same chain without its commits, at every concurrency: the round
  // trips alone, which many callers cannot share the way they share commits.
  auto trips_call = [&](int i) -> Call {
    auto http = http_call(bare_http_port, kPlain)(i);
    auto unary = unary_call(i);
    auto pingpong = ping_call(i);
    return [http, unary, pingpong] { return http() && unary() && unary() && pingpong(); };
  };
  struct Side {
    std::string name;
    std::function<Call(int)> make;
    bool concurrent;  // also run at every concurrency
    // The copy whose operation-log outbox the side fills: its delivery is the
    // side's own work, waited for before the next side runs.
    const benchsupport::Stack* copy = nullptr;
  };
  enum : size_t {
    kHttp,
    kPing,
    kUnary,
    kInsert,
    kChain,
    kTrips,
    kBare,
    kStored,
    kScript,
    kUncounted
  };
  const std::vector<Side> sides = {
      {"bare HTTP", http_call(bare_http_port, kPlain), true},
      {"bare stream ping-pong", ping_call, true},
      {"bare unary gRPC", unary_call, true},
      {"bare insert + commit", insert_call, false},
      {"bare chain of the above", chain_call, false},
      {"bare chain, no commits", trips_call, true},
      {"command, no stores", http_call(bare->http_port, kPlain), true, bare.get()},
      {"command, SQLite stores", http_call(stored->http_port, kPlain), true, stored.get()},
      {"command + script", http_call(stored->http_port, kScripted), true, stored.get()},
      {"command, SQLite stores, no metrics", http_call(uncounted->http_port, kPlain), true,
       uncounted.get()},
  };

  std::printf("command-bench: run %s, %d requests per side at 1 caller, %.1f s per load point\n",
              run.c_str(), requests, seconds);
  std::vector<Call> one;
  for (const auto& side : sides) one.push_back(side.make(0));
  std::vector<Sample> warm(sides.size());
  for (size_t i = 0; i < sides.size(); ++i) Time(&warm[i], 300, one[i]);

  auto finish = [&] {
    close(to_peer[1]);
    int status = 0;
    waitpid(peer, &status, 0);
    bare_http->stop();
    bare_http->wait();
    ping_server.Stop(0ms);
    stored.reset();
    bare.reset();
    uncounted.reset();
    platform.reset();
    std::filesystem::remove_all(dir);
    return 0;
  };

  // Context switches per round trip in each process: this one (the service's
  // copies, the bare servers and the caller), the peer (drivers, echo
  // clients) and the simulator.
  if (wakeups > 0) {
    std::vector<pid_t> sims;
    for (pid_t child : Children()) {
      if (child != peer) sims.push_back(child);
    }
    auto others = [&] {
      Switches sum;
      for (pid_t pid : sims) {
        const Switches s = SwitchesOf(pid);
        sum.voluntary += s.voluntary;
        sum.involuntary += s.involuntary;
      }
      return sum;
    };
    std::printf(
        "\ncontext switches per round trip, %d round trips per side at one caller "
        "(voluntary + involuntary):\n",
        wakeups);
    std::printf("  %-36s %10s %16s %12s %12s %10s\n", "side", "p50 us", "this process", "peer",
                "simulator", "total");
    for (size_t i = 0; i < sides.size(); ++i) {
      if (sides[i].name.find(only) == std::string::npos) continue;
      Sample sample;
      const Switches self0 = SwitchesOf(getpid()), peer0 = SwitchesOf(peer), sim0 = others();
      Time(&sample, wakeups, one[i]);
      const Switches self1 = SwitchesOf(getpid()), peer1 = SwitchesOf(peer), sim1 = others();
      const double n = wakeups;
      auto per = [n](const Switches& a, const Switches& b) {
        return std::pair{(b.voluntary - a.voluntary) / n, (b.involuntary - a.involuntary) / n};
      };
      const auto [sv, si] = per(self0, self1);
      const auto [pv, pi] = per(peer0, peer1);
      const auto [mv, mi] = per(sim0, sim1);
      std::printf("  %-36s %10.1f %9.2f + %4.2f %6.2f + %3.2f %6.2f + %3.2f %10.2f%s\n",
                  sides[i].name.c_str(), sample.P50(), sv, si, pv, pi, mv, mi,
                  sv + si + pv + pi + mv + mi, sample.errors ? " (calls failed)" : "");
    }
    return finish();
  }

  // One caller, blocks of every side interleaved so drift hits them alike.
  std::vector<Sample> single(sides.size());
  const auto t_single = Clock::now();
  for (int block = 0; block < 10; ++block) {
    for (size_t i = 0; i < sides.size(); ++i) {
      const auto b0 = Clock::now();
      Time(&single[i], requests / 10, one[i]);
      single[i].seconds += std::chrono::duration<double>(Clock::now() - b0).count();
    }
  }
  std::printf("\none caller, round trips interleaved (%.1f s):\n",
              std::chrono::duration<double>(Clock::now() - t_single).count());
  for (size_t i = 0; i < sides.size(); ++i) PrintRow(sides[i].name, single[i]);
  const double base50 =
      single[kHttp].P50() + single[kPing].P50() + single[kUnary].P50() + 2 * single[kInsert].P50();
  const double base99 =
      single[kHttp].P99() + single[kPing].P99() + single[kUnary].P99() + 2 * single[kInsert].P99();
  std::printf("  baseline sum (HTTP + ping-pong + unary + 2 x insert): p50 %.1f us, p99 %.1f us\n",
              base50, base99);
  for (size_t i : {size_t{kBare}, size_t{kStored}}) {
    const double r50 = single[i].P50() / base50, r99 = single[i].P99() / base99;
    std::printf("  P1 %-22s p50 / sum %.2f (<= 1.3 %s), p99 / sum %.2f (<= 2.5 %s)\n",
                sides[i].name.c_str(), r50, Verdict(r50 <= 1.3), r99, Verdict(r99 <= 2.5));
  }
  {
    const double r50 = single[kStored].P50() / single[kChain].P50();
    const double r99 = single[kStored].P99() / single[kChain].P99();
    std::printf(
        "  floor: the bare chain (HTTP, 2 x unary, ping-pong, 2 x insert in a row) p50 "
        "%.1f us; command with stores / chain: p50 %.2f, p99 %.2f\n",
        single[kChain].P50(), r50, r99);
  }
  std::printf("  metrics on / off (command with stores): p50 %.3f, p99 %.3f\n",
              single[kStored].P50() / single[kUncounted].P50(),
              single[kStored].P99() / single[kUncounted].P99());
  const double p7 = single[kScript].P50() / single[kStored].P50();
  std::printf("  P7 script / no script p50 %.2f (<= 1.1 %s)\n", p7, Verdict(p7 <= 1.1));

  // Where the time of one command goes, each part timed on its own.
  {
    const auto bg = service::Context::Background();
    auto api = stored->inj->APIClient;
    Sample table, record, oplog, exchange, script;
    service::database::QueryOption q;
    q.filter = {{"id", "r1"}};
    q.project = {"id", "name", "device"};
    const json query = service::database::ToJSON(q);
    const json log = {{"type", "发送指令"}, {"user", {{"id", kUser}}}};
    Time(&table, 500, [&] { return api->GetTableSchema(bg, kProject, "t1", nullptr).ok(); });
    Time(&record, 500,
         [&] { return api->QueryTableDataByTableId(bg, kProject, "t1", query, nullptr).ok(); });
    Time(&oplog, 500, [&] { return api->CreateLog(bg, kProject, log, nullptr).ok(); });
    Time(&exchange, 500, [&] {
      return bare->inj->DriverBll->GrpcRun(bg, bare->instance, "t1", "r1", "sn", kPlain).ok();
    });
    // The hub's round trip alone, counted and not, interleaved.
    Sample counted_rt, uncounted_rt;
    for (int block = 0; block < 10; ++block) {
      Time(&counted_rt, 200, [&] {
        return stored->inj->DriverBll->GrpcRun(bg, stored->instance, "t1", "r1", "sn", kPlain).ok();
      });
      Time(&uncounted_rt, 200, [&] {
        return uncounted->inj->DriverBll->GrpcRun(bg, uncounted->instance, "t1", "r1", "sn", kPlain)
            .ok();
      });
    }
    std::printf(
        "\nhub round trip (GrpcRun), metrics on p50 %.1f us p99 %.1f us, off p50 %.1f us p99 "
        "%.1f us: on / off p50 %.3f, p99 %.3f\n",
        counted_rt.P50(), counted_rt.P99(), uncounted_rt.P50(), uncounted_rt.P99(),
        counted_rt.P50() / uncounted_rt.P50(), counted_rt.P99() / uncounted_rt.P99());
    Time(&script, 500, [&] {
      return stored->inj->Scripts->Eval(bg, "function handler(x) { return x * 10 }", json(2)).ok();
    });
    // The sibling calls one command makes, and the simulator's time to
    // build their answers.
    platform->Clear();
    Sample probe;
    Time(&probe, 100, one[kBare]);
    std::this_thread::sleep_for(200ms);
    std::printf(
        "\nsibling calls per command (100 commands without stores), with the simulator's"
        " time to build each answer, p50:\n");
    for (const auto& [method, n] : platform->Answered()) {
      std::printf("  %-50s %6.2f  %8.1f us\n", method.c_str(), static_cast<double>(n) / 100,
                  Percentile(platform->BuildTimes(method), 0.5));
    }
    Sample token_check, flows;
    Time(&token_check, 500,
         [&] { return stored->inj->Auth->ParseUserID(bg, token->access_token).ok(); });
    // The "send" and "success" triggers of one command (no flow listens).
    Time(&flows, 500, [&] {
      for (const char* status : {"send", "success"}) {
        stored->inj->Flows->OnCommand(bg, "user", kProject, kUser, "t1", json("r1"), status,
                                      json{{"name", "plain"}, {"params", {{"a", 2}}}});
      }
      return true;
    });
    std::printf("\nwhere a command's time goes (one caller, p50, each part timed alone):\n");
    std::printf("  %-40s %8.1f us\n", "HTTP stack (bare HTTP round trip)", single[kHttp].P50());
    std::printf("  %-40s %8.1f us\n", "sibling: table description", table.P50());
    std::printf("  %-40s %8.1f us%s\n", "sibling: record", record.P50(),
                record.errors ? " (calls failed)" : "");
    std::printf("  %-40s %8.1f us\n", "sibling: operation log", oplog.P50());
    std::printf("  %-40s %8.1f us\n", "exchange with the driver (GrpcRun)", exchange.P50());
    std::printf("  %-40s %8.1f us\n", "stores (stored - no stores)",
                single[kStored].P50() - single[kBare].P50());
    std::printf("  %-40s %8.1f us\n", "script call alone", script.P50());
    std::printf("  %-40s %8.1f us\n", "script (command + script - command)",
                single[kScript].P50() - single[kStored].P50());
    std::printf("  %-40s %8.1f us\n", "token check (signature, revocation)", token_check.P50());
    std::printf("  %-40s %8.1f us\n", "flow triggers send + success", flows.P50());
    // A command reads the table and the record side by side, and hands its
    // operation log to the outbox (delivered off the request path) unless
    // the outbox is off (the copies keep its default).
    const bool outbox = internal::config::Config{}.Service.OperationOutbox > 0;
    const double parts = single[kHttp].P50() + std::max(table.P50(), record.P50()) +
                         (outbox ? 0 : oplog.P50()) + exchange.P50() + token_check.P50() +
                         flows.P50();
    std::printf("  %-40s %8.1f us%s\n", "rest of a command without stores",
                single[kBare].P50() - parts,
                outbox ? " (operation log left out: the outbox sends it)" : "");
  }

  // Throughput and latency at each concurrency.
  for (int c : callers) {
    std::printf("\n%d concurrent caller(s):\n", c);
    std::vector<Sample> at(sides.size());
    for (size_t i = 0; i < sides.size(); ++i) {
      if (!sides[i].concurrent) continue;
      at[i] = Load(c, seconds, sides[i].make);
      // Without this a side's deliveries would run on into the next side's
      // time and be counted against it.
      at[i].seconds += DrainOutbox(sides[i].copy);
      PrintRow(sides[i].name, at[i]);
    }
    const double p2 = at[kStored].Rate() / at[kPing].Rate();
    const double p3 = at[kStored].Rate() / at[kBare].Rate();
    const double p7_rate = at[kScript].Rate() / at[kStored].Rate();
    if (c == max_callers) {
      std::printf("  P2 stored commands/s / ping-pongs/s %.3f (>= 0.15 %s)\n", p2,
                  Verdict(p2 >= 0.15));
    } else {
      std::printf("  P2 stored commands/s / ping-pongs/s %.3f (target at %d callers)\n", p2,
                  max_callers);
    }
    std::printf("  P3 stored / no-store commands/s %.3f (>= 0.8 %s)\n", p3, Verdict(p3 >= 0.8));
    std::printf(
        "  floor: chains without commits/s / ping-pongs/s %.3f; stored commands/s / those "
        "chains/s %.3f\n",
        at[kTrips].Rate() / at[kPing].Rate(), at[kStored].Rate() / at[kTrips].Rate());
    std::printf("  P7 script / no-script commands/s %.2f, p50 %.2f\n", p7_rate,
                at[kScript].P50() / at[kStored].P50());
    std::printf("  metrics on / off commands/s %.3f, p50 %.3f\n",
                at[kStored].Rate() / at[kUncounted].Rate(),
                at[kStored].P50() / at[kUncounted].P50());
  }

  // A large asynchronous batch on the stored copy.
  if (batch > 0) {
    std::printf("\nasynchronous batch starting\n");
    std::fflush(stdout);
    json ids = json::array();
    for (int i = 0; i < batch; ++i) ids.push_back("b" + std::to_string(i));
    const json request = {{"tableId", "t2"},
                          {"tableDataIds", ids},
                          {"type", "async"},
                          {"command", {{"name", "plain"}, {"params", {{"a", 1}}}}}};
    HttpConn conn(stored->http_port);
    const long threads_before = StatusField("Threads");
    const long rss_before = StatusField("VmRSS");
    std::atomic<bool> done{false};
    std::atomic<long> threads_peak{threads_before}, rss_peak{rss_before};
    std::thread sampler([&] {
      while (!done) {
        threads_peak = std::max(threads_peak.load(), StatusField("Threads"));
        rss_peak = std::max(rss_peak.load(), StatusField("VmRSS"));
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto t0 = Clock::now();
    std::string body;
    if (conn.Do("POST", "/driver/driver/batchRun", headers, request.dump(), &body) != 200) {
      Die("batch: " + body);
    }
    const double answered_ms = Us(Clock::now() - t0) / 1000;
    const std::string batch_id = json::parse(body, nullptr, false).get<std::string>();
    // Done when the batch no longer counts as running: read in process, since
    // fetching its whole progress (10,000 entries) every few milliseconds
    // would load the two cores the batch runs on.
    auto running = stored->inj->Metrics->Gauge("driver_batches_running", "", {});
    while (running->Get().Value() > 0) {
      if (Clock::now() - t0 > 600s) Die("batch did not finish");
      platform->Clear();
      std::this_thread::sleep_for(5ms);
    }
    const double total_s = Us(Clock::now() - t0) / 1e6;
    if (conn.Do("GET", "/driver/driver/batchRunLog/" + batch_id, headers, "", &body) != 200) {
      Die("batch log: " + body);
    }
    const json members = json::parse(body, nullptr, false);
    done = true;
    sampler.join();
    size_t succeeded = 0;
    for (const auto& [id, outcome] : members.items()) succeeded += outcome == "指令执行成功！";
    std::printf("\nasynchronous batch of %d records (SQLite stores):\n", batch);
    std::printf("  answered in %.1f ms, every member done in %.2f s (%.0f members/s)\n",
                answered_ms, total_s, batch / total_s);
    std::printf("  members done %zu, succeeded %zu\n", members.size(), succeeded);
    std::printf("  threads %ld before, peak %ld; resident memory %ld MiB before, peak %ld MiB\n",
                threads_before, threads_peak.load(), rss_before / 1024, rss_peak.load() / 1024);
    if (succeeded != static_cast<size_t>(batch)) Die("not every batch member succeeded");
  }

  return finish();
}
