// Configuration reload at scale over loopback gRPC: the hub (Driver,
// DriverProvider, instance store on SQLite) and simulated drivers in this
// process, the platform simulator in a child process registered in etcd.
//
//   reload-bench --etcd 127.0.0.1:2379 [--instances 1000] [--tables 10000]
//                [--devices 10] [--rounds 5]
//
// `reload`: one reload of the group, from the call to the last acknowledged
// push; the simulator's time to build its answer (from its own figure), and
// the hub's own share (the rest). Beside it, timed alone: the platform query,
// the reading of its answer (a whole tree then records, or straight into
// records), the encoding of the documents (through an ordered tree, or
// written directly) and the rest (distribution and pushes).
// Beside them, in the same rounds, the floors of the own share: a bare
// generated stub fetching the same answer, a no-op tokenizer pass over its
// text, and the same documents written by a bare bidi server to the same
// simulated drivers.
// `storm`: every instance drops and reopens its start stream within one
// second; counts the reloads that ran and checks that each table ends up
// served by exactly one connected instance.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <span>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <CLI/CLI.hpp>

#include "apiclient/client.h"
#include "bench/platform_process.h"
#include "core/core.grpc.pb.h"
#include "driver/driver.grpc.pb.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_instance.h"
#include "internal/entity/decode.h"
#include "internal/entity/requests.h"
#include "internal/grpc/provider.h"
#include "service/database/init_db.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/registry/registrar.h"
#include "service/registry/uuid.h"
#include "service/server/grpc_server.h"
#include "service/workpool/executor.h"
#include "tools/driver-sim/sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bll = internal::bll;
namespace ds = tools::driversim;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux >= 4.0).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void Die(const std::string& what) {
  std::cerr << "reload-bench: " << what << std::endl;
  std::exit(1);
}

// Does nothing with the parser's events: what any reading of a text costs
// with this library's tokenizer.
struct NoOpSax {
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

std::string HexDecode(std::string_view hex) {
  std::string out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1]));
  }
  return out;
}

// The floor of the pushes: a bidi server of its own, no hub, whose start
// streams each write one document and count the driver's acknowledgement.
class BarePushServer : public driver::DriverService::CallbackService {
 public:
  class Stream : public grpc::ServerBidiReactor<driver::StartResult, driver::StartRequest> {
   public:
    explicit Stream(BarePushServer* owner) : owner_(owner) { StartRead(&in_); }
    // One write at a time: a round writes each stream once.
    void Push(const std::string& text) {
      out_.set_request("bare");
      out_.set_config(text);
      StartWrite(&out_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status::OK);
        return;
      }
      owner_->Acknowledged();
      StartRead(&in_);
    }
    void OnWriteDone(bool) override {}
    void OnDone() override {
      owner_->Gone(this);
      delete this;
    }

   private:
    BarePushServer* owner_;
    driver::StartResult in_;
    driver::StartRequest out_;
  };

  grpc::ServerBidiReactor<driver::StartResult, driver::StartRequest>* StartStream(
      grpc::CallbackServerContext* ctx) override {
    auto* s = new Stream(this);
    std::string id;
    for (const auto& [k, v] : ctx->client_metadata()) {
      if (k == "serviceid") id = HexDecode(std::string_view(v.data(), v.size()));
    }
    std::lock_guard lock(mu_);
    streams_[id] = s;
    cv_.notify_all();
    return s;
  }

  bool WaitStreams(size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return streams_.size() >= n; });
  }

  // Writes texts[i] to the stream of ids[i], all at once, and waits for
  // every acknowledgement; the time from the first write to the last one.
  std::optional<Clock::duration> PushAll(const std::vector<std::string>& ids,
                                         const std::vector<std::string>& texts) {
    std::vector<Stream*> to;
    {
      std::lock_guard lock(mu_);
      acks_ = 0;
      for (const auto& id : ids) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return std::nullopt;
        to.push_back(it->second);
      }
    }
    auto t0 = Clock::now();
    for (size_t i = 0; i < to.size(); ++i) to[i]->Push(texts[i]);
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return acks_ >= to.size(); })) return std::nullopt;
    return Clock::now() - t0;
  }

 private:
  void Acknowledged() {
    std::lock_guard lock(mu_);
    ++acks_;
    cv_.notify_all();
  }
  void Gone(Stream* s) {
    std::lock_guard lock(mu_);
    std::erase_if(streams_, [&](const auto& e) { return e.second == s; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Stream*> streams_;
  size_t acks_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Configuration reload benchmark"};
  std::string etcd_addr;
  int instances = 1000, tables = 10000, devices = 10, rounds = 5, per_channel = 50;
  app.add_option("--etcd", etcd_addr, "etcd host:port")->required();
  app.add_option("--instances", instances, "connected instances of the group");
  app.add_option("--tables", tables, "tables of the group");
  app.add_option("--devices", devices, "devices per table");
  app.add_option("--rounds", rounds, "timed reloads");
  app.add_option("--per-channel", per_channel, "simulated drivers per connection");
  CLI11_PARSE(app, argc, argv);
  service::logger::SetLevel(static_cast<int>(service::logger::Level::kError));

  // The platform: one group's tables and their devices.
  nlohmann::json fixture = {{"accessKeys", {{{"ak", "ak1"}, {"sk", "sk1"}}}},
                            {"tables", nlohmann::json::array()},
                            {"records", nlohmann::json::object()}};
  for (int t = 0; t < tables; ++t) {
    std::string id = "t" + std::to_string(t);
    fixture["tables"].push_back(
        {{"id", id},
         {"device",
          {{"driver", "modbus"},
           {"groupId", "g1"},
           {"settings", {{"port", 502}, {"interval", 5}}},
           {"tags",
            {{{"id", "speed"}, {"address", "40001"}}, {{"id", "temp"}, {"address", "40002"}}}},
           {"commands", {{{"name", "start"}, {"form", nlohmann::json::array()}}}},
           {"events", nlohmann::json::array()}}}});
    nlohmann::json recs = nlohmann::json::array();
    for (int d = 0; d < devices; ++d) {
      recs.push_back({{"id", id + "-" + std::to_string(d)},
                      {"name", "device " + std::to_string(d)},
                      {"device", {{"settings", {{"slave", d}}}}}});
    }
    fixture["records"][id] = std::move(recs);
  }
  service::etcd::Options eo;
  eo.endpoints = {etcd_addr};
  eo.dial_timeout = 5s;
  auto etcd = service::etcd::Client::Connect(eo);
  if (!etcd.ok()) Die("etcd: " + etcd.error().Error());
  const std::string ns = "/reload-bench-" + service::registry::NewRandomUUID() + "/microservices";
  auto dir = std::filesystem::temp_directory_path() / ("reload-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  benchsupport::PlatformProcess::Options po;
  po.binary = PLATFORM_SIM_BINARY;
  po.dir = dir;
  po.etcd = etcd_addr;
  po.registry_namespace = ns;
  po.services = {"core", "spm"};
  auto sim = benchsupport::PlatformProcess::Start(po, fixture);
  fixture = nullptr;
  service::config::APIConfig api;
  api.Type = "project";
  api.ProjectId = "bench";
  api.AK = "ak1";
  api.SK = "sk1";
  api.Timeout = 60;
  apiclient::ClientOptions co;
  co.registry_namespace = ns;
  auto platform = apiclient::NewClient(*etcd, api, co);
  if (!platform.ok()) Die("platform client: " + platform.error().Error());

  // The group's instances on SQLite.
  service::config::DBConfig dbc;
  dbc.DBType = "sqlite3";
  dbc.Sqlite3.Path = (dir / "records.db").string();
  auto db = service::database::InitDB(dbc);
  if (!db.ok()) Die("database: " + db.error().Error());
  auto records = std::make_shared<service::database::Client>(db->first);
  auto store = std::make_shared<internal::store::DriverInstance>(records, platform->first);
  auto base = std::make_shared<bll::DriverInstanceBase>(
      store, std::make_shared<bll::Operation>(
                 std::make_shared<apiclient::operation::Client>(apiclient::operation::Options{})));
  const std::string project = "bench";
  const auto ctx = service::Context::Background();
  std::vector<std::string> ids;
  for (int i = 0; i < instances; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "64f0000000000000000%05d", i);
    internal::entity::DriverInstanceSchema rec;
    rec.id = id;
    rec.name = std::string("inst-") + id;
    rec.group_id = "g1";
    rec.driver_type = "modbus";
    rec.run_mode = i == 0 ? "cluster" : "node";
    rec.distributed = "average";
    auto created = base->Create(ctx, project, "u1", rec);
    if (!created.ok()) Die("instance: " + created.error().Error());
    ids.push_back(id);
  }

  // As the service wires it: the pushes of a reload go side by side through
  // the executor on the request workers.
  auto workers = std::make_shared<service::WorkerPool>(64, 64 * 64);
  bll::DriverDeps deps;
  deps.instances = base;
  deps.platform = platform->first;
  deps.executor = std::make_shared<service::Executor>(workers);
  auto driver = std::make_shared<bll::Driver>(bll::DriverOptions{30s, 0},
                                              bll::StoredInstanceLookup(base), std::move(deps));
  internal::grpc::ProviderDeps pd;
  pd.driver = driver;
  pd.workers = workers;
  pd.reloader = driver;
  auto provider = std::make_unique<internal::grpc::DriverProvider>(std::move(pd));
  service::server::GrpcServerOptions so;
  so.host = "127.0.0.1";
  service::server::GrpcServer server(std::move(so));
  server.RegisterService(provider.get());
  if (auto st = server.Start(); !st.ok()) Die("server: " + st.error().Error());
  const std::string target = "127.0.0.1:" + std::to_string(server.Port());

  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<ds::SimDriver>> sims;
  for (int i = 0; i < instances; ++i) {
    if (i % per_channel == 0) channels.push_back(ds::MakeChannel(target, i / per_channel));
    ds::Identity ident;
    ident.project = project;
    ident.driver_id = "modbus";
    ident.service_id = ids[static_cast<size_t>(i)];
    sims.push_back(std::make_unique<ds::SimDriver>(channels.back(), ident));
  }
  // Until no reload has run or waited for a while (stream-set-off reloads
  // are requested from worker threads shortly after each connection).
  auto settle = [&] {
    for (int quiet = 0; quiet < 25;) {
      std::this_thread::sleep_for(20ms);
      quiet = driver->ReloadsIdle() ? quiet + 1 : 0;
    }
  };
  for (auto& s : sims) s->Open(ds::Kind::kStart);
  while (driver->Sessions() < static_cast<size_t>(instances)) std::this_thread::sleep_for(10ms);
  settle();

  // The floors' parties: a bare stub on the simulator, and a bare push
  // server with the same simulated drivers connected the same way.
  grpc::ChannelArguments bare_args;
  bare_args.SetMaxReceiveMessageSize(128 << 20);
  core::TableSchemaService::Stub bare_stub(
      grpc::CreateCustomChannel(sim->Address(), grpc::InsecureChannelCredentials(), bare_args));
  BarePushServer bare_pushes;
  int bare_port = 0;
  grpc::ServerBuilder bare_builder;
  bare_builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &bare_port);
  bare_builder.RegisterService(&bare_pushes);
  auto bare_server = bare_builder.BuildAndStart();
  if (!bare_server || bare_port == 0) Die("bare push server");
  std::vector<std::shared_ptr<grpc::Channel>> bare_channels;
  std::vector<std::unique_ptr<ds::SimDriver>> bare_sims;
  for (int i = 0; i < instances; ++i) {
    if (i % per_channel == 0) {
      bare_channels.push_back(
          ds::MakeChannel("127.0.0.1:" + std::to_string(bare_port), i / per_channel));
    }
    bare_sims.push_back(std::make_unique<ds::SimDriver>(bare_channels.back(),
                                                        sims[static_cast<size_t>(i)]->identity()));
    bare_sims.back()->Open(ds::Kind::kStart);
  }
  if (!bare_pushes.WaitStreams(static_cast<size_t>(instances), 30s)) Die("bare streams");

  std::cout << "setup: " << instances << " instances connected, " << tables << " tables of "
            << devices << " devices; reloads run while connecting: " << driver->ReloadRuns()
            << std::endl;

  // ---- one reload, timed whole and in parts ----
  constexpr char kQuery[] = "/core.TableSchemaService/QueryDeviceByDriverAndGroup";
  std::vector<double> whole, built, own, query, fetch, transfer, tree_parse, tree_decode, direct,
      encode, encode_tree, bare_transfer, bare_sax, bare_accept, bare_push;
  size_t answer_bytes = 0;
  long peak_delta = 0;
  for (int r = 0; r < rounds; ++r) {
    auto q0 = Clock::now();
    auto got = driver->QueryTables(ctx, project, "modbus", "g1");
    auto q1 = Clock::now();
    if (!got.ok()) Die("query: " + got.error().Error());
    query.push_back(Ms(q1 - q0));

    // The answer's text, then read two ways, in turns first (a reading
    // that runs while the other's records are held pays for fresh pages).
    sim->Clear();
    auto f0 = Clock::now();
    auto text =
        platform->first->QueryTableSchemaDeviceByDriverAndGroupText(ctx, project, "modbus", "g1");
    auto f1 = Clock::now();
    if (!text.ok()) Die("query text: " + text.error().Error());
    fetch.push_back(Ms(f1 - f0));
    answer_bytes = text->size();
    {
      std::vector<internal::entity::TableSchema> from_tree;
      service::Result<std::vector<internal::entity::TableSchema>> straight =
          std::vector<internal::entity::TableSchema>{};
      auto read_tree = [&] {
        auto t0 = Clock::now();
        nlohmann::json tree;
        if (!service::ParseJSON(*text, &tree, nullptr)) Die("answer is not JSON");
        auto t1 = Clock::now();
        from_tree.reserve(tree.size());
        for (const auto& item : tree) {
          auto one = internal::entity::Decode<internal::entity::TableSchema>(item);
          if (!one.ok()) Die("answer item: " + one.error().Error());
          from_tree.push_back(std::move(*one));
        }
        tree_parse.push_back(Ms(t1 - t0));
        tree_decode.push_back(Ms(Clock::now() - t1));
      };
      auto read_straight = [&] {
        auto d0 = Clock::now();
        straight = internal::entity::DecodeTableList(*text);
        direct.push_back(Ms(Clock::now() - d0));
      };
      if (r % 2 == 0) {
        read_straight();
        read_tree();
      } else {
        read_tree();
        read_straight();
      }
      if (!straight.ok() || *straight != from_tree) Die("the two readings of the answer differ");
    }
    std::vector<double> text_built;
    for (int wait = 0; wait < 100 && (text_built = sim->BuildTimes(kQuery)).empty(); ++wait) {
      std::this_thread::sleep_for(10ms);
    }
    if (text_built.size() != 1) Die("expected one platform query for the text");
    transfer.push_back(fetch.back() - text_built[0] / 1000);

    // The same call by a bare generated stub, straight into its message.
    {
      sim->Clear();
      core::GetDeviceRequest req;
      req.set_driver("modbus");
      req.set_group("g1");
      api::Response resp;
      grpc::ClientContext call;
      call.AddMetadata("x-request-project", project);
      call.set_deadline(std::chrono::system_clock::now() + 60s);
      auto b0 = Clock::now();
      auto st = bare_stub.QueryDeviceByDriverAndGroup(&call, req, &resp);
      auto b1 = Clock::now();
      if (!st.ok() || !resp.status()) Die("bare query: " + st.error_message());
      if (resp.result() != *text) Die("the bare stub's answer differs");
      std::vector<double> bare_built;
      for (int wait = 0; wait < 100 && (bare_built = sim->BuildTimes(kQuery)).empty(); ++wait) {
        std::this_thread::sleep_for(10ms);
      }
      if (bare_built.size() != 1) Die("expected one platform query for the bare stub");
      bare_transfer.push_back(Ms(b1 - b0) - bare_built[0] / 1000);
    }
    // A tokenizer pass that keeps nothing, two ways.
    {
      NoOpSax noop;
      auto s0 = Clock::now();
      if (!nlohmann::json::sax_parse(text->begin(), text->end(), &noop)) Die("no-op pass failed");
      auto s1 = Clock::now();
      if (!nlohmann::json::accept(*text)) Die("answer not accepted");
      auto s2 = Clock::now();
      bare_sax.push_back(Ms(s1 - s0));
      bare_accept.push_back(Ms(s2 - s1));
    }

    // The documents' encoding, the same work the reload does per instance:
    // each written from its share of the list, as the reload does; from a
    // copy of its share; and through the ordered tree it replaced.
    const size_t n = static_cast<size_t>(instances), m = got->size();
    std::vector<internal::entity::DriverInstanceConfig> docs(n);
    std::vector<std::span<const internal::entity::TableSchema>> shares(n);
    for (size_t i = 0, a = 0; i < n; ++i) {
      docs[i].id = ids[i];
      docs[i].name = "inst-" + ids[i];
      docs[i].driver_type = "modbus";
      size_t take = n >= m ? (i < m ? 1 : 0) : (i + 1 == n ? m - a : m / n);
      shares[i] = std::span<const internal::entity::TableSchema>(*got).subspan(a, take);
      docs[i].tables.assign(shares[i].begin(), shares[i].end());
      a += take;
    }
    std::vector<std::string> texts(n), copy_texts(n), tree_texts(n);
    auto e0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      texts[i] = internal::entity::ConfigDocumentText(
          {docs[i].id, docs[i].name, docs[i].driver_type, nullptr, shares[i]});
    }
    auto e1 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      tree_texts[i] = service::ToJSONKeepingOrder(internal::entity::ToOrderedJSON(docs[i]));
    }
    auto e2 = Clock::now();
    for (size_t i = 0; i < n; ++i) copy_texts[i] = internal::entity::ConfigDocumentText(docs[i]);
    encode.push_back(Ms(e1 - e0));
    encode_tree.push_back(Ms(e2 - e1));
    if (texts != tree_texts || texts != copy_texts) {
      Die("the encodings of the documents differ");
    }
    // The same documents to the same drivers, with no hub in between.
    auto pushed = bare_pushes.PushAll(ids, texts);
    if (!pushed) Die("bare pushes did not complete");
    bare_push.push_back(Ms(*pushed));
    size_t bytes = 0;
    for (const auto& t : texts) bytes += t.size();
    copy_texts.clear();
    tree_texts.clear();
    shares.clear();
    docs.clear();
    got->clear();
    got->shrink_to_fit();

    const long rss_before = RssKiB();
    ResetPeak();
    sim->Clear();
    auto t0 = Clock::now();
    auto st = driver->Reload(ctx, "", project, "g1");
    auto t1 = Clock::now();
    if (!st.ok()) Die("reload: " + st.error().Error());
    peak_delta = std::max(peak_delta, PeakRssKiB() - rss_before);
    whole.push_back(Ms(t1 - t0));
    // The simulator writes its figure before answering; it may arrive a
    // little after the reload ends.
    std::vector<double> times;
    for (int wait = 0; wait < 100 && (times = sim->BuildTimes(kQuery)).empty(); ++wait) {
      std::this_thread::sleep_for(10ms);
    }
    if (times.size() != 1) Die("expected one platform query per reload");
    built.push_back(times[0] / 1000);
    own.push_back(whole.back() - built.back());
    if (r == 0) std::cout << "documents: " << bytes / 1024 << " KiB in all" << std::endl;
    // The drivers got the documents written above, byte for byte.
    for (size_t i = 0; i < n; ++i) {
      auto got_docs = sims[i]->ReceivedOn(ds::Kind::kStart);
      if (got_docs.empty() || got_docs.back().body != texts[i]) {
        Die("instance " + ids[i] + " was pushed another document than the one encoded here");
      }
    }
  }
  std::cout << "reload, call to last acknowledgement: p50 " << Percentile(whole, 0.5) << " ms, max "
            << Percentile(whole, 1.0) << " ms over " << rounds << " rounds" << std::endl;
  std::cout << "  the simulator building its answer (its own figure): p50 "
            << Percentile(built, 0.5) << " ms" << std::endl;
  std::cout << "  the hub's own share (the rest of each reload): p50 " << Percentile(own, 0.5)
            << " ms, max " << Percentile(own, 1.0) << " ms (<= 300 "
            << (Percentile(own, 0.5) <= 300 ? "met" : "NOT met") << ")" << std::endl;
  std::cout << "timed alone in the same rounds (p50):" << std::endl;
  std::cout << "  platform query as the reload makes it: " << Percentile(query, 0.5) << " ms"
            << std::endl;
  std::cout << "  the answer's text alone (" << answer_bytes / 1024
            << " KiB): " << Percentile(fetch, 0.5) << " ms, of which not the simulator's build "
            << Percentile(transfer, 0.5) << " ms" << std::endl;
  std::cout << "  reading it as a tree: parse " << Percentile(tree_parse, 0.5) << " ms + records "
            << Percentile(tree_decode, 0.5) << " ms; straight into records "
            << Percentile(direct, 0.5) << " ms" << std::endl;
  std::cout << "  document encoding: direct " << Percentile(encode, 0.5) << " ms; through the tree "
            << Percentile(encode_tree, 0.5) << " ms" << std::endl;
  // From the hub's own share: the query's time alone carries the
  // simulator's build, which varies from one answer to the next.
  std::cout << "  distribution and pushes (own share - transfer - straight reading - direct "
               "encoding): "
            << Percentile(own, 0.5) - Percentile(transfer, 0.5) - Percentile(direct, 0.5) -
                   Percentile(encode, 0.5)
            << " ms" << std::endl;
  const double floor_transfer = Percentile(bare_transfer, 0.5),
               floor_read = std::min(Percentile(bare_sax, 0.5), Percentile(bare_accept, 0.5)),
               floor_push = Percentile(bare_push, 0.5);
  std::cout << "floors of the own share (p50):" << std::endl;
  std::cout << "  bare transfer (generated stub, same call, beyond the simulator's build): "
            << floor_transfer << " ms" << std::endl;
  std::cout << "  bare reading (no-op SAX pass " << Percentile(bare_sax, 0.5) << " ms, accept "
            << Percentile(bare_accept, 0.5) << " ms): " << floor_read << " ms" << std::endl;
  std::cout << "  bare pushes (bidi server, no hub, same drivers and connections): " << floor_push
            << " ms" << std::endl;
  std::cout << "  sum, the floor of the own share: " << floor_transfer + floor_read + floor_push
            << " ms; own share above it: "
            << Percentile(own, 0.5) - floor_transfer - floor_read - floor_push << " ms"
            << std::endl;
  std::cout << "  peak resident memory above the start of a reload: " << peak_delta / 1024
            << " MiB (hub and simulated drivers)" << std::endl;

  // ---- storm: every instance reconnects within one second ----
  // Reloads requested while instances are away fail and say so; quiet here.
  service::logger::SetLevel(static_cast<int>(service::logger::Level::kFatal));
  const uint64_t runs_before = driver->ReloadRuns();
  auto s0 = Clock::now();
  const auto spacing = std::chrono::microseconds(1000000 / std::max(instances, 1));
  for (int i = 0; i < instances; ++i) {
    sims[static_cast<size_t>(i)]->CancelStream(ds::Kind::kStart);
    sims[static_cast<size_t>(i)]->Open(ds::Kind::kStart);
    std::this_thread::sleep_until(s0 + spacing * (i + 1));
  }
  while (driver->Sessions() < static_cast<size_t>(instances)) std::this_thread::sleep_for(10ms);
  settle();
  const uint64_t storm_runs = driver->ReloadRuns() - runs_before;
  // Each table served by exactly one connected instance: the last documents.
  std::map<std::string, int> served;
  for (auto& s : sims) {
    auto got = s->ReceivedOn(ds::Kind::kStart);
    if (got.empty()) continue;
    nlohmann::json doc;
    if (!service::ParseJSON(got.back().body, &doc, nullptr)) Die("undecodable document");
    for (const auto& t : doc["tables"]) served[t["id"].get<std::string>()]++;
  }
  int twice = 0, missing = tables - static_cast<int>(served.size());
  for (const auto& [t, k] : served) twice += k > 1 ? 1 : 0;
  int misrouted = 0;
  for (auto& s : sims) {
    auto got = s->ReceivedOn(ds::Kind::kStart);
    if (got.empty()) continue;
    nlohmann::json doc;
    service::ParseJSON(got.back().body, &doc, nullptr);
    for (const auto& t : doc["tables"]) {
      auto route = driver->ServiceOfTable(project, t["id"].get<std::string>());
      if (!route || *route != s->identity().service_id) ++misrouted;
    }
  }
  std::cout << "storm: " << instances << " reconnections in " << Ms(Clock::now() - s0) / 1000.0
            << " s (settled); reloads run: " << storm_runs << "; tables served twice: " << twice
            << ", by none: " << missing << ", routed elsewhere: " << misrouted << std::endl;

  for (auto& s : sims) s->Shutdown();
  for (auto& s : bare_sims) s->Shutdown();
  bare_server->Shutdown(std::chrono::system_clock::now() + 200ms);
  server.Stop(200ms);
  workers->Stop();
  sim.reset();
  platform->second();
  db->second();
  std::filesystem::remove_all(dir);
  (void)(*etcd)->Close();
  return twice == 0 && missing == 0 && misrouted == 0 ? 0 : 1;
}
