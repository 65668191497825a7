/*
 * Serves several gRPC services from one JSON document held in memory. Each service class is a thin
 * adapter that names its method and passes a function to Impl::Serve, which records the call,
 * applies a configured behaviour and otherwise runs the function on the fixture; the engine's Run
 * has its own variant. The fixture, calls, behaviours and logs are shared by the handler threads
 * and the public methods under one mutex. Start brings up the server before registering in etcd,
 * because the registered address needs the bound port, and Stop goes the other way round.
 */
#include "tools/platform-sim/platform_sim.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/api.pb.h"
#include "core/core.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "flow/flow.grpc.pb.h"
#include "report/report.grpc.pb.h"
#include "service/json/json.h"
#include "service/registry/uuid.h"
#include "spm/spm.grpc.pb.h"
#include "tools/platform-sim/data_query.h"
#include "warning/warning.grpc.pb.h"

namespace platformsim {

namespace gp = google::protobuf;

std::vector<std::string> DefaultServices() { return {"core", "spm", "flow", "flow-engine"}; }

// An absent key and an empty value both give an empty string. gRPC metadata keys are lower case,
// so the key has to be given that way.
std::string ReceivedCall::Header(const std::string& key) const {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : it->second;
}

namespace {

// Seconds; used when neither the options nor the fixture set a lifetime.
constexpr int64_t kDefaultTokenLifetime = 3600;

// Request fields by name; bytes holding JSON are decoded so tests can read them.
nlohmann::json RequestToJson(const gp::Message& msg) {
  nlohmann::json out = nlohmann::json::object();
  const gp::Descriptor* d = msg.GetDescriptor();
  const gp::Reflection* r = msg.GetReflection();
  // Walks the message type's declared fields, not just those that were set, so an unset field
  // shows up with its default, such as "" or 0.
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_STRING: {
        std::string v = r->GetString(msg, f);
        if (f->type() == gp::FieldDescriptor::TYPE_BYTES) {
          nlohmann::json parsed;
          // Bytes holding {"n":1} become an object with a number in it; bytes that do not parse
          // are kept as a plain string.
          out[f->name()] =
              service::ParseJSON(v, &parsed, nullptr) ? std::move(parsed) : nlohmann::json(v);
        } else {
          out[f->name()] = v;
        }
        break;
      }
      case gp::FieldDescriptor::CPPTYPE_INT32:
        out[f->name()] = r->GetInt32(msg, f);
        break;
      case gp::FieldDescriptor::CPPTYPE_INT64:
        out[f->name()] = r->GetInt64(msg, f);
        break;
      case gp::FieldDescriptor::CPPTYPE_BOOL:
        out[f->name()] = r->GetBool(msg, f);
        break;
      // Fields of other kinds, such as enums, doubles and nested messages, are left out of the
      // record.
      default:
        break;
    }
  }
  return out;
}

// Malformed text never raises an error here; the caller picks a fallback it can recognise, such as
// null or the text itself.
nlohmann::json ParseOr(const std::string& text, nlohmann::json fallback) {
  nlohmann::json parsed;
  return service::ParseJSON(text, &parsed, nullptr) ? parsed : fallback;
}

// An answer computed from the fixture.
struct Answer {
  bool ok = true;
  nlohmann::json result;
  // Kept apart from the result because a paged query returns fewer items than it matched.
  int64_t count = 0;
  std::string info;
  std::string detail;

  static Answer Of(nlohmann::json result, int64_t count = 0) {
    Answer a;
    a.result = std::move(result);
    a.count = count;
    return a;
  }
  static Answer Fail(std::string info, std::string detail) {
    Answer a;
    a.ok = false;
    a.info = std::move(info);
    a.detail = std::move(detail);
    return a;
  }
};

}  // namespace

// Holds all state of the simulator and the logic behind the service classes. Members are public
// because those classes and PlatformSim work on them directly; whoever touches the shared state
// outside Serve has to take mu_ first.
class PlatformSim::Impl {
 public:
  Impl(Options options, nlohmann::json fixture)
      : options_(std::move(options)), fixture_(std::move(fixture)) {
    // Later lookups use operator[] with a member name, which throws on an array or a number, so
    // anything but an object is replaced by an empty one.
    if (!fixture_.is_object()) fixture_ = nlohmann::json::object();
  }

  // Records the call, applies a configured behaviour, else answers with `fn`.
  template <class Fn>
  grpc::Status Serve(grpc::ServerContext* ctx, const char* method, const gp::Message& req,
                     api::Response* resp, Fn fn) {
    // The call is on record before any delay or failure applies, so a test sees it even if it
    // never gets a normal answer.
    auto behaviour = Receive(ctx, method, req);
    if (behaviour && !behaviour->wait_for.empty()) {
      // Here the delay is the longest time to wait, not a pause. Once the awaited call has come,
      // the behaviour is dropped and the normal answer follows, without its failure or raw result.
      if (!WaitForCall(ctx, behaviour->wait_for, behaviour->delay)) {
        resp->set_status(false);
        resp->set_code(1);
        resp->set_info("waited in vain for " + behaviour->wait_for);
        return grpc::Status::OK;
      }
      behaviour.reset();
    }
    if (behaviour) {
      // Waits without holding mu_, so a delayed method does not hold up the others.
      if (!Wait(ctx, behaviour->delay)) return grpc::Status(grpc::StatusCode::CANCELLED, "");
      // Such a failure travels inside the response: the RPC itself ends with OK and the caller has
      // to look at status, code, info and detail.
      if (behaviour->fail) {
        resp->set_status(false);
        resp->set_code(behaviour->code);
        resp->set_info(behaviour->info);
        resp->set_detail(behaviour->detail);
        return grpc::Status::OK;
      }
      // Sent exactly as given, without parsing, so a test can hand the caller a result that is not
      // valid JSON. The count stays unset.
      if (behaviour->raw_result) {
        resp->set_status(true);
        resp->set_result(*behaviour->raw_result);
        return grpc::Status::OK;
      }
    }
    // Starts after any configured delay, but before the lock is taken, so time spent waiting for
    // other answers is included.
    const auto build_start = std::chrono::steady_clock::now();
    Answer a;
    {
      std::lock_guard lock(mu_);
      // The function runs with mu_ held and must not lock it again, because std::mutex is not
      // recursive. It returns values of its own, so serialising them can happen after the lock is
      // released.
      a = fn();
    }
    resp->set_status(a.ok);
    if (a.ok) {
      resp->set_result(a.result.dump());
      resp->set_count(a.count);
    } else {
      resp->set_code(1);
      resp->set_info(a.info);
      resp->set_detail(a.detail);
    }
    // Freeing the answer's tree is the simulator's work too, and no small
    // part of it: a group of 100,000 devices takes over 100 ms.
    a = Answer{};
    if (options_.log_build_times) {
      // Benchmarks subtract this from what the caller saw.
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - build_start)
                          .count();
      // One write per line: answers are built on several threads at once.
      std::cout << ("platform-sim built " + std::string(method) + " in " + std::to_string(us) +
                    " us, " + std::to_string(resp->result().size()) + " bytes\n")
                << std::flush;
    }
    return grpc::Status::OK;
  }

  // Counterpart of Serve for a response without the common status fields. Of a behaviour it
  // applies the delay and the failure, and the failure is a real gRPC error, INTERNAL with info as
  // its message.
  grpc::Status Run(grpc::ServerContext* ctx, const engine::RunRequest& req,
                   engine::RunResponse* resp) {
    auto behaviour = Receive(ctx, "/engine.EngineService/Run", req);
    if (behaviour) {
      if (!Wait(ctx, behaviour->delay)) return grpc::Status(grpc::StatusCode::CANCELLED, "");
      if (behaviour->fail) return grpc::Status(grpc::StatusCode::INTERNAL, behaviour->info);
    }
    // The counter is atomic because this runs without mu_; the first job is "job-1".
    resp->set_job("job-" + std::to_string(++jobs_));
    return grpc::Status::OK;
  }

  // ---- fixture answers (called under mu_) ----

  nlohmann::json& Collection(const std::string& name) {
    // operator[] adds a null for an unknown name, which then becomes an empty array. Reading a
    // collection can therefore add it to the fixture, and a member of another type is overwritten.
    // The reference may be used while mu_ is held.
    nlohmann::json& c = fixture_[name];
    if (!c.is_array()) c = nlohmann::json::array();
    return c;
  }

  nlohmann::json& Records(const std::string& table) {
    // Records sit one level deeper, as an object from table id to array. A table without records
    // gets an empty array, not an error.
    nlohmann::json& all = fixture_["records"];
    if (!all.is_object()) all = nlohmann::json::object();
    nlohmann::json& c = all[table];
    if (!c.is_array()) c = nlohmann::json::array();
    return c;
  }

  // A linear search that gives the first match; entries that are not objects are skipped. The
  // pointer leads into the array itself, so UpdateIn can change the item in place.
  static nlohmann::json* FindById(nlohmann::json& items, const std::string& id) {
    for (auto& item : items) {
      if (item.is_object() && item.value("id", "") == id) return &item;
    }
    return nullptr;
  }

  Answer GetFrom(nlohmann::json& items, const std::string& what, const std::string& id) {
    if (auto* item = FindById(items, id)) return Answer::Of(*item);
    return Answer::Fail("记录不存在", what + " " + id + " not found");
  }

  // Takes no query, so the methods built on it answer the whole collection whatever filter or page
  // the request asks for.
  static Answer All(const nlohmann::json& items) {
    return Answer::Of(items, static_cast<int64_t>(items.size()));
  }

  // Positions of a collection's items by id, rebuilt when the collection
  // grew or shrank or an update may have changed an id.
  struct IdIndex {
    bool built = false;
    size_t size = 0;
    // The value of generation_ at build time. A patch can rename an id without changing the
    // collection's size, and this comparison notices that.
    uint64_t generation = 0;
    bool plain_ids = true;  // every id present is a string
    // Positions are in ascending order, so items sharing an id come out in the collection's order.
    std::unordered_map<std::string, std::vector<size_t>> at;
  };

  // Under mu_.
  const IdIndex& IndexOf(const nlohmann::json& items) {
    IdIndex& index = id_index_[&items];
    if (index.built && index.size == items.size() && index.generation == generation_) {
      return index;
    }
    index = IdIndex{};
    index.built = true;
    index.size = items.size();
    index.generation = generation_;
    for (size_t i = 0; i < items.size(); ++i) {
      const auto& item = items[i];
      if (!item.is_object()) continue;
      const auto it = item.find("id");
      if (it == item.end()) continue;
      // An id of another type cannot be a key here. Clearing the flag sends lookups on this
      // collection through the full query, which then decides what matches.
      if (!it->is_string()) {
        index.plain_ids = false;
        continue;
      }
      index.at[it->get<std::string>()].push_back(i);
    }
    return index;
  }

  // The items matching a query option, by the service's query language.
  // Under mu_.
  Answer Matching(const nlohmann::json& items, const std::string& query) {
    // Answering builds an in-memory database of the whole collection; a query
    // by one id runs over just the items with that id (every option applies
    // after the filter, so the answer is the same), found through an index,
    // which keeps reads of one record cheap in large fixtures: a benchmark
    // then measures the hub, not this simulator.
    nlohmann::json doc;
    // An empty or malformed query fails this test and goes to MatchingAll, so QueryDocuments is
    // what reports the error.
    if (items.is_array() && service::ParseJSON(query, &doc, nullptr) && doc.is_object()) {
      const auto filter = doc.find("filter");
      // Just the plain form qualifies, such as {"filter": {"id": "a"}}. An operator object like
      // {"$in": [...]} is not a string and takes the full path.
      if (filter != doc.end() && filter->is_object() && filter->size() == 1 &&
          filter->contains("id") && (*filter)["id"].is_string()) {
        const std::string& id = (*filter)["id"].get_ref<const std::string&>();
        const IdIndex& index = IndexOf(items);
        if (index.plain_ids) {
          nlohmann::json subset = nlohmann::json::array();
          if (auto found = index.at.find(id); found != index.at.end()) {
            for (size_t i : found->second) subset.push_back(items[i]);
          }
          // The whole query still runs on the subset, so sort, limit and projection apply as
          // usual. For an unknown id the subset is empty, but a faulty option elsewhere in the
          // query is still reported.
          return MatchingAll(subset, query);
        }
      }
    }
    return MatchingAll(items, query);
  }

  static Answer MatchingAll(const nlohmann::json& items, const std::string& query) {
    auto found = QueryDocuments(items, query);
    if (!found.ok()) return Answer::Fail("查询参数错误", found.error().Error());
    return Answer::Of(std::move(found->items), found->count);
  }

  Answer UpdateIn(nlohmann::json& items, const std::string& what, const std::string& id,
                  const std::string& data) {
    auto* item = FindById(items, id);
    if (item == nullptr) return Answer::Fail("记录不存在", what + " " + id + " not found");
    // Null is the fallback because it is not an object, so malformed text and valid JSON of
    // another type are refused by the same check.
    auto patch = ParseOr(data, nullptr);
    if (!patch.is_object()) return Answer::Fail("数据格式错误", "update data is not an object");
    // Merges the top level only: a patch {"settings": {"x": 1}} replaces the whole settings
    // object. The change lives in memory and is not written to the fixture file.
    item->update(patch);
    ++generation_;  // the patch may have changed an id
    return Answer::Of(*item);
  }

  // The tables whose driver template uses `driver` and `group`, each with its
  // records as device entries.
  Answer DevicesOf(const std::string& driver, const std::string& group) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& table : Collection("tables")) {
      const auto& dev = table.value("device", nlohmann::json::object());
      // Absent members read as "", so a table without a groupId matches a request with an empty
      // group.
      if (!dev.is_object() || dev.value("driver", "") != driver ||
          dev.value("groupId", "") != group) {
        continue;
      }
      nlohmann::json devices = nlohmann::json::array();
      for (const auto& rec : Records(table.value("id", ""))) {
        // Entries are built with defaults for whatever a record leaves out, so each has the same
        // five members.
        devices.push_back({{"id", rec.value("id", "")},
                           {"name", rec.value("name", "")},
                           {"device", rec.value("device", nlohmann::json::object())},
                           {"disable", rec.value("disable", false)},
                           {"off", rec.value("off", false)}});
      }
      out.push_back({{"id", table.value("id", "")}, {"device", dev}, {"devices", devices}});
    }
    // The count is the number of tables, not of devices.
    return Answer::Of(out, static_cast<int64_t>(out.size()));
  }

  Answer IssueToken(const api::TokenRequest& req) {
    const auto& keys = fixture_.value("accessKeys", nlohmann::json::array());
    // A fixture without access keys, or with an empty list, gives a token to any caller. Otherwise
    // ak and sk must match within the same entry.
    if (keys.is_array() && !keys.empty()) {
      bool known = false;
      for (const auto& k : keys) {
        known = known || (k.value("ak", "") == req.ak() && k.value("sk", "") == req.sk());
      }
      if (!known) return Answer::Fail("ak或sk错误", "unknown access key " + req.ak());
    }
    int64_t lifetime =
        options_.token_lifetime.value_or(fixture_.value("tokenLifetime", kDefaultTokenLifetime));
    // The counter keeps tokens distinct within a run, and the random part tells runs apart: the
    // first looks like "sim-token-1-" followed by eight characters.
    std::string token = "sim-token-" + std::to_string(++tokens_) + "-" +
                        service::registry::NewRandomUUID().substr(0, 8);
    return Answer::Of({{"tokenType", "Bearer"},
                       {"expiresAt", static_cast<int64_t>(std::time(nullptr)) + lifetime},
                       {"accessToken", token}});
  }

  Answer CreateLog(const std::string& data) {
    // Text that is not JSON is kept as a string, so no log entry is lost.
    logs_.push_back(ParseOr(data, data));
    std::ostringstream id;
    id << std::hex;
    // The id is the entry's number in hexadecimal, padded with zeros to 24 digits: the first ends
    // in 01, the 26th in 1a. The width applies to the next output only, so it is set right before
    // the number is written.
    id.width(24);
    id.fill('0');
    id << logs_.size();
    return Answer::Of({{"InsertedID", id.str()}});
  }

  // ---- recording ----

  std::optional<Behaviour> Receive(grpc::ServerContext* ctx, const std::string& method,
                                   const gp::Message& req) {
    // With neither recording nor logging the request is not turned into JSON, which leaves just
    // the behaviour lookup as the cost per call.
    if (!options_.record_calls && !options_.log_calls) {
      std::lock_guard lock(mu_);
      auto it = behaviours_.find(method);
      if (it == behaviours_.end()) return std::nullopt;
      return it->second;
    }
    ReceivedCall call;
    call.method = method;
    for (const auto& [k, v] : ctx->client_metadata()) {
      // The metadata refers to memory of the call's context and is not null-terminated, so it is
      // copied by length; the record outlives the call.
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    call.request = RequestToJson(req);
    call.arrived = std::chrono::steady_clock::now();
    auto deadline = ctx->deadline();
    // A call without a deadline reports a time at the far end of the clock's range. Anything more
    // than a year short of that end counts as a real deadline; otherwise deadline_left stays
    // unset.
    if (deadline < std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365)) {
      call.deadline_left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::system_clock::now());
    }
    if (options_.log_calls) {
      std::cout << "platform-sim call " << method << " project=" << call.Header("x-request-project")
                << " request=" << call.request.dump() << std::endl;
    }
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    // Wakes the handlers in WaitForCall, each of which then looks for its own method among the
    // recorded calls.
    arrived_.notify_all();
    auto it = behaviours_.find(method);
    if (it == behaviours_.end()) return std::nullopt;
    const std::string& matching = it->second.matching;
    // A substring search in the compact JSON of the request, so the text has to be written as dump
    // prints it, for example "id":"t1" without a space. The record is read through back() because
    // call has been moved; the lock held since then keeps it the last one.
    if (!matching.empty() && calls_.back().request.dump().find(matching) == std::string::npos) {
      return std::nullopt;
    }
    return it->second;
  }

  // True once a call to `method` has been received, within `limit`.
  bool WaitForCall(grpc::ServerContext* ctx, const std::string& method,
                   std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    // Looks at all calls on record, so a call that came before the wait began also counts, unless
    // ClearCalls has removed it.
    auto seen = [&] {
      return std::any_of(calls_.begin(), calls_.end(),
                         [&](const ReceivedCall& c) { return c.method == method; });
    };
    while (!seen()) {
      if (ctx->IsCancelled() || arrived_.wait_until(lock, end) == std::cv_status::timeout) {
        // Checks once more, because the call may have been recorded just as the time ran out.
        return seen();
      }
    }
    return true;
  }

  // Polls the context because a plain sleep would not notice a cancelled call. A delay of 25 ms
  // takes three sleeps, so at least 30 ms; a delay of zero returns true at once.
  static bool Wait(grpc::ServerContext* ctx, std::chrono::milliseconds delay) {
    auto end = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < end) {
      if (ctx->IsCancelled()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  Options options_;
  // Guards the fixture, the id indexes, the calls, the behaviours, the logs and the token lifetime
  // in options_. Handlers run on several server threads, so every access after the start needs it.
  mutable std::mutex mu_;
  std::condition_variable arrived_;  // a call was recorded
  nlohmann::json fixture_;
  std::unordered_map<const nlohmann::json*, IdIndex> id_index_;
  uint64_t generation_ = 0;
  std::vector<ReceivedCall> calls_;
  std::map<std::string, Behaviour> behaviours_;
  std::vector<nlohmann::json> logs_;
  std::atomic<int64_t> tokens_{0};
  std::atomic<int64_t> jobs_{0};

  // Declared before server_ so that it is destroyed after it: the server keeps plain pointers to
  // these objects and does not own them.
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::unique_ptr<service::registry::Registrar> registrar_;
  // Lets Stop run again from the destructor without deregistering or shutting down twice.
  bool stopped_ = false;
};

namespace {

using grpc::ServerContext;
using grpc::Status;
using Impl = PlatformSim::Impl;

// The pattern for the service classes below: the string given to Serve is the full gRPC method
// name, and it is the key for SetBehaviour, CallsTo and the fixture's "failures". The lambda may
// capture by reference because Serve runs it before returning.
class TableSchemaSvc final : public core::TableSchemaService::Service {
 public:
  explicit TableSchemaSvc(Impl* s) : s_(s) {}
  Status Get(ServerContext* c, const api::GetOrDeleteRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.TableSchemaService/Get", *r, o,
                     [&] { return s_->GetFrom(s_->Collection("tables"), "table", r->id()); });
  }
  Status Query(ServerContext* c, const api::QueryRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.TableSchemaService/Query", *r, o,
                     [&] { return Impl::All(s_->Collection("tables")); });
  }
  Status QueryDeviceByDriverAndGroup(ServerContext* c, const core::GetDeviceRequest* r,
                                     api::Response* o) override {
    return s_->Serve(c, "/core.TableSchemaService/QueryDeviceByDriverAndGroup", *r, o,
                     [&] { return s_->DevicesOf(r->driver(), r->group()); });
  }
  Status StatsQuery(ServerContext* c, const api::QueryRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.TableSchemaService/StatsQuery", *r, o,
                     [&] { return Impl::All(s_->Collection("stats")); });
  }

 private:
  // Not owned; Impl holds this object in services_ and so outlives it.
  Impl* s_;
};

class TableDataSvc final : public core::TableDataService::Service {
 public:
  explicit TableDataSvc(Impl* s) : s_(s) {}
  Status Get(ServerContext* c, const core::GetOrDeleteDataRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.TableDataService/Get", *r, o, [&] {
      return s_->GetFrom(s_->Records(r->table()), "record of " + r->table(), r->id());
    });
  }
  // Unlike the table schema queries, this one really runs the request's filter, sort and paging.
  Status Query(ServerContext* c, const core::QueryDataRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.TableDataService/Query", *r, o,
                     [&] { return s_->Matching(s_->Records(r->table()), r->query()); });
  }
  // Answers exactly as Query does, but is recorded and configured under its own method name.
  Status QueryByTableId(ServerContext* c, const core::QueryDataRequest* r,
                        api::Response* o) override {
    return s_->Serve(c, "/core.TableDataService/QueryByTableId", *r, o,
                     [&] { return s_->Matching(s_->Records(r->table()), r->query()); });
  }
  Status Update(ServerContext* c, const core::UpdateDataRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.TableDataService/Update", *r, o, [&] {
      return s_->UpdateIn(s_->Records(r->table()), "record of " + r->table(), r->id(), r->data());
    });
  }

 private:
  Impl* s_;
};

class CoreUserSvc final : public core::UserService::Service {
 public:
  explicit CoreUserSvc(Impl* s) : s_(s) {}
  Status Get(ServerContext* c, const api::GetOrDeleteRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.UserService/Get", *r, o,
                     [&] { return s_->GetFrom(s_->Collection("users"), "user", r->id()); });
  }
  Status Query(ServerContext* c, const api::QueryRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.UserService/Query", *r, o,
                     [&] { return Impl::All(s_->Collection("users")); });
  }

 private:
  Impl* s_;
};

// Entries go to logs_ and not into the fixture, so they are read back through PlatformSim::Logs.
class LogSvc final : public core::LogService::Service {
 public:
  explicit LogSvc(Impl* s) : s_(s) {}
  Status Create(ServerContext* c, const api::CreateRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.LogService/Create", *r, o, [&] { return s_->CreateLog(r->data()); });
  }

 private:
  Impl* s_;
};

// Shares IssueToken with SpmUserSvc, so both accept the same access keys and number their tokens
// from one counter.
class AppSvc final : public core::AppService::Service {
 public:
  explicit AppSvc(Impl* s) : s_(s) {}
  Status GetToken(ServerContext* c, const api::TokenRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.AppService/GetToken", *r, o, [&] { return s_->IssueToken(*r); });
  }

 private:
  Impl* s_;
};

class RoleSvc final : public core::RoleService::Service {
 public:
  explicit RoleSvc(Impl* s) : s_(s) {}
  Status Get(ServerContext* c, const api::GetOrDeleteRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.RoleService/Get", *r, o,
                     [&] { return s_->GetFrom(s_->Collection("roles"), "role", r->id()); });
  }

 private:
  Impl* s_;
};

class DeptSvc final : public core::DeptService::Service {
 public:
  explicit DeptSvc(Impl* s) : s_(s) {}
  Status Get(ServerContext* c, const api::GetOrDeleteRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.DeptService/Get", *r, o,
                     [&] { return s_->GetFrom(s_->Collection("depts"), "dept", r->id()); });
  }

 private:
  Impl* s_;
};

class SettingSvc final : public core::SettingService::Service {
 public:
  explicit SettingSvc(Impl* s) : s_(s) {}
  Status Query(ServerContext* c, const api::QueryRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.SettingService/Query", *r, o,
                     [&] { return Impl::All(s_->Collection("settings")); });
  }

 private:
  Impl* s_;
};

class SystemVariableSvc final : public core::SystemVariableService::Service {
 public:
  explicit SystemVariableSvc(Impl* s) : s_(s) {}
  Status Get(ServerContext* c, const api::GetOrDeleteRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.SystemVariableService/Get", *r, o, [&] {
      return s_->GetFrom(s_->Collection("systemVariables"), "system variable", r->id());
    });
  }
  Status Query(ServerContext* c, const api::QueryRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.SystemVariableService/Query", *r, o,
                     [&] { return Impl::All(s_->Collection("systemVariables")); });
  }
  // Changes the fixture in memory, so later Get and Query calls answer the new value until
  // SetFixture replaces the document.
  Status Update(ServerContext* c, const api::UpdateRequest* r, api::Response* o) override {
    return s_->Serve(c, "/core.SystemVariableService/Update", *r, o, [&] {
      return s_->UpdateIn(s_->Collection("systemVariables"), "system variable", r->id(), r->data());
    });
  }

 private:
  Impl* s_;
};

class SpmUserSvc final : public spm::UserService::Service {
 public:
  explicit SpmUserSvc(Impl* s) : s_(s) {}
  Status GetToken(ServerContext* c, const api::TokenRequest* r, api::Response* o) override {
    return s_->Serve(c, "/spm.UserService/GetToken", *r, o, [&] { return s_->IssueToken(*r); });
  }

 private:
  Impl* s_;
};

class FlowSvc final : public flow::FlowService::Service {
 public:
  explicit FlowSvc(Impl* s) : s_(s) {}
  Status Get(ServerContext* c, const api::GetOrDeleteRequest* r, api::Response* o) override {
    return s_->Serve(c, "/flow.FlowService/Get", *r, o,
                     [&] { return s_->GetFrom(s_->Collection("flows"), "flow", r->id()); });
  }
  // Flows go through the query language, while the flow tasks below are answered whole.
  Status Query(ServerContext* c, const api::QueryRequest* r, api::Response* o) override {
    return s_->Serve(c, "/flow.FlowService/Query", *r, o,
                     [&] { return s_->Matching(s_->Collection("flows"), r->query()); });
  }
  Status Update(ServerContext* c, const api::UpdateRequest* r, api::Response* o) override {
    return s_->Serve(c, "/flow.FlowService/Update", *r, o, [&] {
      return s_->UpdateIn(s_->Collection("flows"), "flow", r->id(), r->data());
    });
  }

 private:
  Impl* s_;
};

class FlowTaskSvc final : public flow::FlowTaskService::Service {
 public:
  explicit FlowTaskSvc(Impl* s) : s_(s) {}
  Status Get(ServerContext* c, const api::GetOrDeleteRequest* r, api::Response* o) override {
    return s_->Serve(c, "/flow.FlowTaskService/Get", *r, o, [&] {
      return s_->GetFrom(s_->Collection("flowTasks"), "flow task", r->id());
    });
  }
  Status Query(ServerContext* c, const api::QueryRequest* r, api::Response* o) override {
    return s_->Serve(c, "/flow.FlowTaskService/Query", *r, o,
                     [&] { return Impl::All(s_->Collection("flowTasks")); });
  }

 private:
  Impl* s_;
};

// Its response is not an api::Response, which is why it calls Impl::Run in place of Serve. The
// runs themselves are read back through FlowRuns.
class EngineSvc final : public engine::EngineService::Service {
 public:
  explicit EngineSvc(Impl* s) : s_(s) {}
  Status Run(ServerContext* c, const engine::RunRequest* r, engine::RunResponse* o) override {
    return s_->Run(c, *r, o);
  }

 private:
  Impl* s_;
};

class WarnSvc final : public warning::WarnService::Service {
 public:
  explicit WarnSvc(Impl* s) : s_(s) {}
  Status Get(ServerContext* c, const warning::GetRequest* r, api::Response* o) override {
    return s_->Serve(c, "/warning.WarnService/Get", *r, o,
                     [&] { return s_->GetFrom(s_->Collection("warnings"), "warning", r->id()); });
  }
  Status Query(ServerContext* c, const warning::QueryRequest* r, api::Response* o) override {
    return s_->Serve(c, "/warning.WarnService/Query", *r, o,
                     [&] { return Impl::All(s_->Collection("warnings")); });
  }

 private:
  Impl* s_;
};

class RuleSvc final : public warning::RuleService::Service {
 public:
  explicit RuleSvc(Impl* s) : s_(s) {}
  Status Query(ServerContext* c, const api::QueryRequest* r, api::Response* o) override {
    return s_->Serve(c, "/warning.RuleService/Query", *r, o,
                     [&] { return Impl::All(s_->Collection("rules")); });
  }

 private:
  Impl* s_;
};

class ReportSvc final : public report::ReportService::Service {
 public:
  explicit ReportSvc(Impl* s) : s_(s) {}
  Status Get(ServerContext* c, const api::GetOrDeleteRequest* r, api::Response* o) override {
    return s_->Serve(c, "/report.ReportService/Get", *r, o,
                     [&] { return s_->GetFrom(s_->Collection("reports"), "report", r->id()); });
  }
  Status Query(ServerContext* c, const api::QueryRequest* r, api::Response* o) override {
    return s_->Serve(c, "/report.ReportService/Query", *r, o,
                     [&] { return Impl::All(s_->Collection("reports")); });
  }

 private:
  Impl* s_;
};

class ReportCopySvc final : public report::ReportCopyService::Service {
 public:
  explicit ReportCopySvc(Impl* s) : s_(s) {}
  Status Query(ServerContext* c, const api::QueryRequest* r, api::Response* o) override {
    return s_->Serve(c, "/report.ReportCopyService/Query", *r, o,
                     [&] { return Impl::All(s_->Collection("reportCopies")); });
  }

 private:
  Impl* s_;
};

}  // namespace

service::Result<nlohmann::json> PlatformSim::LoadFixture(const std::string& path) {
  std::ifstream in(path);
  if (!in) return service::InternalError("cannot open fixture " + path);
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value and
  // is reported together with JSON that is not an object.
  auto parsed = nlohmann::json::parse(in, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return service::InternalError("fixture " + path + " is not a JSON object");
  }
  return parsed;
}

service::Result<std::unique_ptr<PlatformSim>> PlatformSim::Start(Options options,
                                                                 nlohmann::json fixture) {
  // The implementation lives on the heap, so the pointer s given to the service objects stays
  // valid when the unique_ptr is moved into the PlatformSim below.
  auto impl = std::make_unique<Impl>(std::move(options), std::move(fixture));
  Impl* s = impl.get();
  s->services_.push_back(std::make_unique<TableSchemaSvc>(s));
  s->services_.push_back(std::make_unique<TableDataSvc>(s));
  s->services_.push_back(std::make_unique<CoreUserSvc>(s));
  s->services_.push_back(std::make_unique<LogSvc>(s));
  s->services_.push_back(std::make_unique<AppSvc>(s));
  s->services_.push_back(std::make_unique<RoleSvc>(s));
  s->services_.push_back(std::make_unique<DeptSvc>(s));
  s->services_.push_back(std::make_unique<SettingSvc>(s));
  s->services_.push_back(std::make_unique<SystemVariableSvc>(s));
  s->services_.push_back(std::make_unique<SpmUserSvc>(s));
  s->services_.push_back(std::make_unique<FlowSvc>(s));
  s->services_.push_back(std::make_unique<FlowTaskSvc>(s));
  s->services_.push_back(std::make_unique<EngineSvc>(s));
  s->services_.push_back(std::make_unique<WarnSvc>(s));
  s->services_.push_back(std::make_unique<RuleSvc>(s));
  s->services_.push_back(std::make_unique<ReportSvc>(s));
  s->services_.push_back(std::make_unique<ReportCopySvc>(s));

  // Failures the fixture asks for: method -> {info, detail, code, delayMs, rawResult}.
  const auto failures = s->fixture_.value("failures", nlohmann::json::object());
  // Read once, before the server runs, so no lock is needed yet. A fixture set later does not
  // change the behaviours.
  for (const auto& [method, f] : failures.items()) {
    if (!f.is_object()) continue;
    Behaviour b;
    b.delay = std::chrono::milliseconds(f.value("delayMs", int64_t{0}));
    // An entry with just delayMs makes the method slow without failing it; code has an effect only
    // together with info or detail.
    b.fail = f.contains("info") || f.contains("detail");
    b.info = f.value("info", "");
    b.detail = f.value("detail", "");
    b.code = f.value("code", 0);
    if (f.contains("rawResult")) b.raw_result = f.value("rawResult", "");
    s->behaviours_[method] = std::move(b);
  }

  grpc::ServerBuilder builder;
  // With port 0 the system picks a free port, and gRPC writes the one it bound to port_ during
  // BuildAndStart.
  builder.AddListeningPort(s->options_.host + ":" + std::to_string(s->options_.port),
                           grpc::InsecureServerCredentials(), &s->port_);
  for (auto& svc : s->services_) builder.RegisterService(svc.get());
  // The synchronous server ends a thread once more than MAX_POLLERS wait and
  // starts one when fewer than MIN_POLLERS do; with the defaults (1 and 2)
  // every burst of concurrent calls creates and ends threads, a cost that
  // would show in the figures of whatever is measured against the simulator.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 4);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 256);
  s->server_ = builder.BuildAndStart();
  // A failed bind can leave the port at 0 even when a server object comes back, so both are
  // checked.
  if (!s->server_ || s->port_ == 0) {
    return service::InternalError("platform-sim cannot listen on " + s->options_.host + ":" +
                                  std::to_string(s->options_.port));
  }

  std::unique_ptr<PlatformSim> sim(new PlatformSim(std::move(impl)));
  if (s->options_.etcd) {
    s->registrar_ = std::make_unique<service::registry::Registrar>(s->options_.etcd,
                                                                   s->options_.registry_namespace);
    std::map<std::string, std::string> metadata = s->options_.metadata;
    // Metadata from the options replaces the fixture's as a whole; the two are not merged. Fixture
    // values that are not strings are skipped.
    if (metadata.empty()) {
      auto from_fixture = s->fixture_.value("metadata", nlohmann::json::object());
      for (auto& [k, v] : from_fixture.items()) {
        if (v.is_string()) metadata[k] = v.get<std::string>();
      }
    }
    // One limit of ten seconds covers the registration of all names together, not each of them.
    auto ctx = service::Context::Background().WithTimeout(std::chrono::seconds(10));
    for (const auto& name : s->options_.services) {
      service::registry::ServiceInstance inst;
      // Each name gets an instance id of its own, though all of them point to the same address.
      inst.id = service::registry::NewRandomUUID();
      inst.name = name;
      inst.version = "platform-sim";
      inst.metadata = metadata;
      inst.endpoints = {"grpc://" + sim->Address()};
      if (auto st = s->registrar_->Register(ctx, inst); !st.ok()) {
        // Takes back the names registered so far and shuts the server down, so a failed start
        // leaves nothing half registered.
        sim->Stop();
        return std::move(st).error();
      }
    }
  }
  return sim;
}

PlatformSim::PlatformSim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PlatformSim::~PlatformSim() { Stop(); }

int PlatformSim::Port() const { return impl_->port_; }

std::string PlatformSim::Address() const {
  return impl_->options_.host + ":" + std::to_string(impl_->port_);
}

// Removes the names from the registry while the server goes on answering, so a test can watch a
// client lose the service without losing the connection. Without etcd there is nothing to remove
// and the result is Ok.
service::Status PlatformSim::Deregister() {
  if (!impl_->registrar_) return service::Ok();
  auto ctx = service::Context::Background().WithTimeout(std::chrono::seconds(10));
  return impl_->registrar_->Deregister(ctx);
}

void PlatformSim::Stop() {
  if (impl_->stopped_) return;
  impl_->stopped_ = true;
  // The names go first, so that clients stop finding an address that is about to close. A failed
  // deregistration is ignored, and the shutdown goes on.
  if (impl_->registrar_) {
    (void)Deregister();
    impl_->registrar_->Stop();
  }
  if (impl_->server_) {
    // Calls still running after one second are cancelled, which also ends the delays in Wait.
    impl_->server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
}

// Gives a copy, so the caller can go through it while new calls are being recorded.
std::vector<ReceivedCall> PlatformSim::Calls() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->calls_;
}

std::vector<ReceivedCall> PlatformSim::CallsTo(const std::string& method) const {
  std::lock_guard lock(impl_->mu_);
  std::vector<ReceivedCall> out;
  for (const auto& c : impl_->calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

void PlatformSim::ClearCalls() {
  // Also forgets what WaitForCall looks for: a behaviour that waits for a method needs a new call
  // to it afterwards.
  std::lock_guard lock(impl_->mu_);
  impl_->calls_.clear();
}

void PlatformSim::SetBehaviour(const std::string& method, Behaviour behaviour) {
  std::lock_guard lock(impl_->mu_);
  // There is one behaviour per method; a new one replaces the earlier one entirely, including one
  // that came from the fixture.
  impl_->behaviours_[method] = std::move(behaviour);
}

void PlatformSim::ClearBehaviours() {
  // Drops the behaviours from the fixture's "failures" as well as those set by a test.
  std::lock_guard lock(impl_->mu_);
  impl_->behaviours_.clear();
}

void PlatformSim::SetTokenLifetime(int64_t seconds) {
  std::lock_guard lock(impl_->mu_);
  impl_->options_.token_lifetime = seconds;
}

std::vector<FlowRun> PlatformSim::FlowRuns() const {
  std::vector<FlowRun> out;
  // The runs are derived from the recorded calls, so they include runs that were made to fail and
  // vanish with ClearCalls. CallsTo takes the lock itself, so this method must not hold it.
  for (const auto& call : CallsTo("/engine.EngineService/Run")) {
    FlowRun run;
    run.project = call.request.value("projectId", "");
    run.definition = ParseOr(call.request.value("config", ""), call.request.value("config", ""));
    run.element = call.request.value("element", nlohmann::json());
    run.variables = call.request.value("variables", nlohmann::json());
    run.arrived = call.arrived;
    out.push_back(std::move(run));
  }
  return out;
}

std::vector<nlohmann::json> PlatformSim::Logs() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->logs_;
}

nlohmann::json PlatformSim::Fixture() const {
  std::lock_guard lock(impl_->mu_);
  // A copy of the current state, including updates made through the services and empty collections
  // added by lookups.
  return impl_->fixture_;
}

void PlatformSim::SetFixture(nlohmann::json fixture) {
  // Keeps the rule of the constructor that the fixture is an object.
  if (!fixture.is_object()) fixture = nlohmann::json::object();
  std::lock_guard lock(impl_->mu_);
  // Replaces the whole document, so changes made through Update calls are lost. Recorded calls,
  // logs, behaviours and the registration stay as they are.
  impl_->fixture_ = std::move(fixture);
}

}  // namespace platformsim
