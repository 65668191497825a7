#include "internal/grpc/provider.h"

#include <deque>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/grpc/metadata.h"
#include "service/logger/logger.h"

namespace internal::grpc {

namespace {

using model::StreamKind;

constexpr std::string_view kLogHealthBeat = "收到服务 %s 健康检查心跳";
constexpr std::string_view kLogHealthError = "健康检查服务 %s 错误 %s";
constexpr std::string_view kMsgInstanceRead = "查询实例错误,%s";
constexpr std::string_view kLogReloadAtOpen = "start steam conn %s,reload数据错误,%s";
constexpr std::string_view kLogReloadAtClose = "清空start %s 缓存流后,重载配置错误, %s";
constexpr std::string_view kMsgNoMetadata = "无法获取元数据";
constexpr std::string_view kMsgNoToken = "无Token认证信息";
constexpr std::string_view kMsgNoProject = "无项目信息";
constexpr std::string_view kMsgUnmarshal = "unmarshal req data err,%s";
constexpr std::string_view kMsgMarshal = "marshal run result err,%s";
constexpr std::string_view kReloadOrigin = "grpc";
constexpr std::string_view kTriggerService = "service";
constexpr std::string_view kKeyToken = "authorization";
constexpr std::string_view kKeyProject = "x-request-project";
constexpr std::string_view kMsgStreamClosed = "the stream is closed";
constexpr std::string_view kMsgQueueFull = "too many requests queued on the stream";
constexpr std::string_view kMsgBusy = "the service is busy";

// Requests waiting behind the one being written on a stream.
constexpr size_t kMaxQueuedWrites = 4096;

struct KindTexts {
  std::string_view connect;
  std::string_view cleanup;
};

KindTexts TextsOf(StreamKind kind) {
  switch (kind) {
    case StreamKind::kSchema:
      return {"schema stream连接信息: %+v", "清空schema %s 缓存流"};
    case StreamKind::kStart:
      return {"start stream连接信息: %+v", "清空start %s 缓存流"};
    case StreamKind::kRun:
      return {"run stream连接信息: %+v", "清空run %s 缓存流"};
    case StreamKind::kWriteTag:
      return {"writeTag stream连接信息: %+v", "清空writeTag %s 缓存流"};
    case StreamKind::kBatchRun:
      return {"batchRun stream连接信息: %+v", "清空batchRun %s 缓存流"};
    case StreamKind::kDebug:
      return {"debug stream连接信息: %+v", "清空debug %s 缓存流"};
  }
  return {"", ""};
}

service::ResponseError BadRequest(std::string text) {
  return service::NewResponse(400, 400, nlohmann::json::object(), "%s", text);
}

class UnwiredAuth : public TokenParser {
 public:
  service::Result<std::string> ParseUserID(const std::string&) override {
    return service::InternalError("token service is not available");
  }
};

// ---- messages to and from the wire ----

void Fill(model::OutboundRequest&& r, ::driver::SchemaRequest* m) {
  m->set_request(std::move(r.request));
}
void Fill(model::OutboundRequest&& r, ::driver::StartRequest* m) {
  m->set_request(std::move(r.request));
  m->set_config(std::move(r.body));
}
void Fill(model::OutboundRequest&& r, ::driver::RunRequest* m) {
  m->set_request(std::move(r.request));
  m->set_tableid(std::move(r.table_id));
  m->set_id(std::move(r.id));
  m->set_serialno(std::move(r.serial_no));
  m->set_command(std::move(r.body));
}
void Fill(model::OutboundRequest&& r, ::driver::BatchRunRequest* m) {
  m->set_request(std::move(r.request));
  m->set_tableid(std::move(r.table_id));
  for (auto& id : r.ids) m->add_id(std::move(id));
  m->set_serialno(std::move(r.serial_no));
  m->set_command(std::move(r.body));
}
void Fill(model::OutboundRequest&& r, ::driver::Debug* m) {
  m->set_request(std::move(r.request));
  m->set_data(std::move(r.body));
}

template <class M>
model::Reply Take(M* m) {
  return {std::move(*m->mutable_request()), std::move(*m->mutable_message())};
}
model::Reply Take(::driver::Debug* m) {
  return {std::move(*m->mutable_request()), std::move(*m->mutable_data())};
}

service::Context ContextOf(::grpc::CallbackServerContext* sctx,
                           std::chrono::milliseconds default_timeout) {
  auto ctx = service::Context::Background().WithCancel();
  const auto deadline = sctx->deadline();
  const auto now = std::chrono::system_clock::now();
  if (deadline < now + std::chrono::hours(24 * 365 * 10)) {
    ctx = ctx.WithDeadline(service::Clock::now() +
                           std::chrono::duration_cast<service::Clock::duration>(deadline - now));
  } else if (default_timeout.count() > 0) {
    ctx = ctx.WithTimeout(default_timeout);
  }
  return ctx;
}

}  // namespace

struct DriverProvider::Shared {
  ProviderDeps deps;
  std::shared_ptr<service::WorkerPool> own_pool;

  service::WorkerPool& Workers() { return deps.workers ? *deps.workers : *own_pool; }

  // Background configuration push of an instance group; failures only logged.
  void StartReload(const std::string& service_id, const std::string& project,
                   const std::string& group, std::string_view log_text) {
    auto reloader = deps.reloader;
    std::string text(log_text);
    auto task = [reloader, service_id, project, group, text] {
      auto st = reloader->Reload(service::Context::Background(), std::string(kReloadOrigin),
                                 project, group);
      if (!st.ok()) service::logger::Errorf(text, service_id, st.error().Error());
    };
    if (!Workers().Submit(task)) {
      service::logger::Errorf(text, service_id, std::string(kMsgBusy));
    }
  }
};

namespace {

using Shared = DriverProvider::Shared;

// ---- unary calls ----

class UnaryCall : public ::grpc::ServerUnaryReactor {
 public:
  UnaryCall(::grpc::CallbackServerContext* sctx, std::chrono::milliseconds timeout)
      : ctx(ContextOf(sctx, timeout)) {}
  void OnCancel() override { ctx.Cancel(); }
  void OnDone() override { delete this; }

  service::Context ctx;
};

// Fills the reply envelope for an error when the mapper asks for it;
// otherwise the gRPC status that ends the call.
template <class Resp>
::grpc::Status Fail(Shared& shared, const service::Context& ctx, const service::ResponseError& err,
                    Resp* resp) {
  if (shared.deps.error_mapper) {
    if (auto mapped = shared.deps.error_mapper(ctx, err)) {
      resp->Clear();
      resp->set_status(false);
      resp->set_code(mapped->code);
      resp->set_info(mapped->info);
      resp->set_detail(mapped->detail);
      return ::grpc::Status::OK;
    }
  }
  return {::grpc::StatusCode::UNKNOWN, err.Message.empty() ? err.Error() : err.Message};
}

template <class Resp>
void Succeed(Resp* resp, std::string result) {
  resp->set_status(true);
  resp->set_code(200);
  resp->set_info("");
  resp->set_result(std::move(result));
}

// Runs `work` on the worker pool and finishes the call with its outcome.
template <class Resp>
::grpc::ServerUnaryReactor* RunUnary(
    const std::shared_ptr<Shared>& shared, ::grpc::CallbackServerContext* sctx, Resp* resp,
    std::function<service::Result<std::string>(const service::Context&)> work) {
  auto* call = new UnaryCall(sctx, shared->deps.unary_timeout);
  auto task = [shared, call, resp, work = std::move(work)] {
    ::grpc::Status status;
    service::Result<std::string> result = service::InternalError("no result");
    try {
      result = work(call->ctx);
    } catch (const std::exception& e) {
      result = service::InternalError(e.what());
    }
    if (result.ok()) {
      Succeed(resp, std::move(result).value());
    } else {
      status = Fail(*shared, call->ctx, result.error(), resp);
    }
    call->Finish(status);
  };
  if (!shared->Workers().Submit(std::move(task))) {
    call->Finish({::grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kMsgBusy)});
  }
  return call;
}

service::Result<nlohmann::json> ParseObject(const std::string& data) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return BadRequest(e.what());
  }
  if (!doc.is_object()) {
    return BadRequest(std::string("cannot decode ") + doc.type_name() + " into an object");
  }
  return doc;
}

// Text member of a decoded document; absent or null reads as empty.
service::Result<std::string> TextMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return BadRequest(std::string("cannot decode ") + it->type_name() + " into field " + key +
                      " of type string");
  }
  return it->get<std::string>();
}

service::Result<std::string> Dump(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return BadRequest(service::Sprintf(kMsgMarshal, e.what()));
  }
}

// ---- streams ----

template <class In, class Out>
class StreamCall;

// The sending side of one stream, stored in the session. Writes go out one at
// a time; later ones wait in a queue. Outlives its reactor.
template <class In, class Out>
class Endpoint final : public model::StreamEndpoint {
 public:
  explicit Endpoint(StreamCall<In, Out>* call) : call_(call) {}

  service::Status Send(model::OutboundRequest req) override {
    std::lock_guard lock(mu_);
    if (!call_ || ending_ || broken_) return service::InternalError(std::string(kMsgStreamClosed));
    if (queue_.size() > kMaxQueuedWrites) {
      return service::InternalError(std::string(kMsgQueueFull));
    }
    queue_.emplace_back();
    Fill(std::move(req), &queue_.back());
    if (!writing_) {
      writing_ = true;
      call_->StartWrite(&queue_.front());
    }
    return service::Ok();
  }

  void WriteDone(bool ok) {
    std::lock_guard lock(mu_);
    queue_.pop_front();
    if (!ok) {
      broken_ = true;
      queue_.clear();
    }
    if (!queue_.empty() && !ending_) {
      call_->StartWrite(&queue_.front());
      return;
    }
    writing_ = false;
    queue_.clear();
    if (ending_ && !finished_) {
      finished_ = true;
      call_->Finish(status_);
    }
  }

  // Finishes the call once the write in flight (if any) completes.
  void End(::grpc::Status status) {
    std::lock_guard lock(mu_);
    if (ending_) return;
    ending_ = true;
    status_ = std::move(status);
    if (!writing_) {
      finished_ = true;
      call_->Finish(status_);
    }
  }

  void Detach() {
    std::lock_guard lock(mu_);
    call_ = nullptr;
  }

 private:
  std::mutex mu_;
  StreamCall<In, Out>* call_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool ending_ = false;
  bool broken_ = false;
  bool finished_ = false;
  ::grpc::Status status_;
};

template <class In, class Out>
class StreamCall final : public ::grpc::ServerBidiReactor<In, Out> {
 public:
  StreamCall(std::shared_ptr<Shared> shared, ::grpc::CallbackServerContext* sctx, StreamKind kind)
      : shared_(std::move(shared)),
        sctx_(sctx),
        kind_(kind),
        endpoint_(std::make_shared<Endpoint<In, Out>>(this)) {
    if (auto st = ParseMetaData(sctx->client_metadata(), &meta_); !st.ok()) {
      endpoint_->End(st);
      return;
    }
    service::logger::Debugf(TextsOf(kind_).connect, meta_);
    if (kind_ != StreamKind::kStart) {
      Register();
      return;
    }
    // The instance read may block: it runs on the worker pool, and the call
    // stays unregistered until it is done.
    auto task = [this] {
      auto record = shared_->deps.driver->Instances().GetInstance(service::Context::Background(),
                                                                  meta_.ProjectId, meta_.ServiceId);
      if (!record.ok()) {
        endpoint_->End({::grpc::StatusCode::UNKNOWN,
                        service::Sprintf(kMsgInstanceRead, record.error().Error())});
        return;
      }
      group_id_ = record->group_id;
      // The call may end as soon as it is registered: use copies afterwards.
      auto shared = shared_;
      const model::MetaData meta = meta_;
      const std::string group = group_id_;
      Register();
      shared->StartReload(meta.ServiceId, meta.ProjectId, group, kLogReloadAtOpen);
    };
    if (!shared_->Workers().Submit(task)) {
      endpoint_->End({::grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kMsgBusy)});
    }
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      table_->Result(Take(&in_));
      this->StartRead(&in_);
      return;
    }
    service::logger::Debugf(TextsOf(kind_).cleanup, meta_.ServiceId);
    shared_->deps.driver->Service().DeleteService(meta_.ServiceId);
    if (kind_ == StreamKind::kStart) {
      shared_->StartReload(meta_.ServiceId, meta_.ProjectId, group_id_, kLogReloadAtClose);
    }
    endpoint_->End(sctx_->IsCancelled()
                       ? ::grpc::Status(::grpc::StatusCode::CANCELLED, "the driver cancelled")
                       : ::grpc::Status::OK);
  }

  void OnWriteDone(bool ok) override { endpoint_->WriteDone(ok); }

  void OnDone() override {
    endpoint_->Detach();
    delete this;
  }

 private:
  void Register() {
    session_ = shared_->deps.driver->Service().AddStreamServer(kind_, meta_, endpoint_);
    table_ = &session_->Table(kind_);
    this->StartRead(&in_);
  }

  std::shared_ptr<Shared> shared_;
  ::grpc::CallbackServerContext* sctx_;
  const StreamKind kind_;
  std::shared_ptr<Endpoint<In, Out>> endpoint_;
  model::MetaData meta_;
  std::string group_id_;
  std::shared_ptr<model::Service> session_;
  model::RequestTable* table_ = nullptr;
  In in_;
};

}  // namespace

std::shared_ptr<TokenParser> UnwiredTokenParser() { return std::make_shared<UnwiredAuth>(); }

DriverProvider::DriverProvider(ProviderDeps deps) : shared_(std::make_shared<Shared>()) {
  if (!deps.auth) deps.auth = UnwiredTokenParser();
  if (!deps.reloader) deps.reloader = bll::UnwiredConfigReloader();
  if (!deps.events) deps.events = bll::UnwiredEventSink();
  if (!deps.command_logs) deps.command_logs = bll::UnwiredCommandLogSink();
  if (!deps.records) deps.records = bll::UnwiredRecordUpdater();
  if (!deps.commands) deps.commands = bll::UnwiredCommandRunner();
  if (!deps.workers) shared_->own_pool = std::make_shared<service::WorkerPool>(4, 4096);
  shared_->deps = std::move(deps);
}

DriverProvider::~DriverProvider() {
  if (shared_->own_pool) shared_->own_pool->Stop();
}

::grpc::ServerUnaryReactor* DriverProvider::HealthCheck(::grpc::CallbackServerContext* context,
                                                        const ::driver::HealthCheckRequest* request,
                                                        ::driver::HealthCheckResponse* response) {
  // Only brief locks: answered on the reactor thread.
  const std::string& key = request->service();
  service::logger::Debugf(kLogHealthBeat, key);
  auto& driver = *shared_->deps.driver;
  auto session = driver.Service().GetServiceById(key);
  if (!session.ok()) {
    service::logger::Errorf(kLogHealthError, key, session.error().Error());
    response->set_status(::driver::HealthCheckResponse::SERVICE_UNKNOWN);
    auto* err = response->add_errors();
    err->set_code(::driver::Error::Health);
    err->set_message(session.error().Error());
  } else {
    response->set_status(::driver::HealthCheckResponse::SERVING);
    for (auto& report : driver.Error().Get(key)) {
      auto* err = response->add_errors();
      err->set_code(static_cast<::driver::Error::ErrorCode>(static_cast<int>(report.code)));
      err->set_message(std::move(report.message));
    }
  }
  auto* reactor = context->DefaultReactor();
  reactor->Finish(::grpc::Status::OK);
  return reactor;
}

::grpc::ServerUnaryReactor* DriverProvider::Event(::grpc::CallbackServerContext* context,
                                                  const ::driver::Request* request,
                                                  ::driver::Response* response) {
  auto shared = shared_;
  return RunUnary(shared_, context, response,
                  [shared, request](const service::Context& ctx) -> service::Result<std::string> {
                    auto doc = ParseObject(request->data());
                    if (!doc.ok()) return std::move(doc).error();
                    auto st = shared->deps.events->HandleEvent(ctx, request->project(), *doc);
                    if (!st.ok()) return std::move(st).error();
                    return std::string();
                  });
}

::grpc::ServerUnaryReactor* DriverProvider::CommandLog(::grpc::CallbackServerContext* context,
                                                       const ::driver::Request* request,
                                                       ::driver::Response* response) {
  auto shared = shared_;
  return RunUnary(shared_, context, response,
                  [shared, request](const service::Context& ctx) -> service::Result<std::string> {
                    auto doc = ParseObject(request->data());
                    if (!doc.ok()) return std::move(doc).error();
                    auto st =
                        shared->deps.command_logs->HandleCommandLog(ctx, request->project(), *doc);
                    if (!st.ok()) return std::move(st).error();
                    return std::string();
                  });
}

::grpc::ServerUnaryReactor* DriverProvider::UpdateTableData(::grpc::CallbackServerContext* context,
                                                            const ::driver::Request* request,
                                                            ::driver::Response* response) {
  auto shared = shared_;
  return RunUnary(shared_, context, response,
                  [shared, request](const service::Context& ctx) -> service::Result<std::string> {
                    auto doc = ParseObject(request->data());
                    if (!doc.ok()) return std::move(doc).error();
                    auto table = TextMember(*doc, "table");
                    if (!table.ok()) return std::move(table).error();
                    auto id = TextMember(*doc, "id");
                    if (!id.ok()) return std::move(id).error();
                    nlohmann::json data = nlohmann::json::object();
                    if (auto it = doc->find("data"); it != doc->end() && !it->is_null()) {
                      if (!it->is_object()) {
                        return BadRequest(std::string("cannot decode ") + it->type_name() +
                                          " into field data of type object");
                      }
                      data = *it;
                    }
                    auto updated = shared->deps.records->UpdateTableData(ctx, request->project(),
                                                                         *table, *id, data);
                    if (!updated.ok()) return std::move(updated).error();
                    return Dump(*updated);
                  });
}

namespace {

// Steps shared by the two command calls: platform metadata, token, project,
// decoded record.
struct CommandInput {
  bll::CommandCaller caller;
  nlohmann::json record;
};

service::Result<CommandInput> ReadCommandInput(Shared& shared, ::grpc::CallbackServerContext* sctx,
                                               const std::string& data) {
  const auto& md = sctx->client_metadata();
  if (md.empty()) return BadRequest(std::string(kMsgNoMetadata));
  std::string token, project;
  FirstValue(md, kKeyToken, &token);
  FirstValue(md, kKeyProject, &project);
  if (token.empty()) return BadRequest(std::string(kMsgNoToken));
  auto user = shared.deps.auth->ParseUserID(token);
  if (!user.ok()) return std::move(user).error();
  if (project.empty()) return BadRequest(std::string(kMsgNoProject));
  CommandInput in;
  try {
    in.record = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return BadRequest(service::Sprintf(kMsgUnmarshal, e.what()));
  }
  if (!in.record.is_object()) {
    return BadRequest(service::Sprintf(
        kMsgUnmarshal, std::string("cannot decode ") + in.record.type_name() + " into a record"));
  }
  in.caller = {std::string(kTriggerService), "", project, *user};
  return in;
}

}  // namespace

::grpc::ServerUnaryReactor* DriverProvider::BatchCommand(::grpc::CallbackServerContext* context,
                                                         const ::api::CreateRequest* request,
                                                         ::api::Response* response) {
  auto shared = shared_;
  return RunUnary(
      shared_, context, response,
      [shared, context, request](const service::Context& ctx) -> service::Result<std::string> {
        auto in = ReadCommandInput(*shared, context, request->data());
        if (!in.ok()) return std::move(in).error();
        auto id = shared->deps.commands->BatchCommand(ctx, in->caller, in->record);
        if (!id.ok()) return std::move(id).error();
        return Dump(nlohmann::json(*id));
      });
}

::grpc::ServerUnaryReactor* DriverProvider::ChangeCommand(::grpc::CallbackServerContext* context,
                                                          const ::api::UpdateRequest* request,
                                                          ::api::Response* response) {
  auto shared = shared_;
  return RunUnary(
      shared_, context, response,
      [shared, context, request](const service::Context& ctx) -> service::Result<std::string> {
        auto in = ReadCommandInput(*shared, context, request->data());
        if (!in.ok()) return std::move(in).error();
        auto out = shared->deps.commands->ChangeCommand(ctx, in->caller, in->record);
        if (!out.ok()) return std::move(out).error();
        return Dump(*out);
      });
}

::grpc::ServerBidiReactor<::driver::SchemaResult, ::driver::SchemaRequest>*
DriverProvider::SchemaStream(::grpc::CallbackServerContext* context) {
  return new StreamCall<::driver::SchemaResult, ::driver::SchemaRequest>(shared_, context,
                                                                         StreamKind::kSchema);
}

::grpc::ServerBidiReactor<::driver::StartResult, ::driver::StartRequest>*
DriverProvider::StartStream(::grpc::CallbackServerContext* context) {
  return new StreamCall<::driver::StartResult, ::driver::StartRequest>(shared_, context,
                                                                       StreamKind::kStart);
}

::grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* DriverProvider::RunStream(
    ::grpc::CallbackServerContext* context) {
  return new StreamCall<::driver::RunResult, ::driver::RunRequest>(shared_, context,
                                                                   StreamKind::kRun);
}

::grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>*
DriverProvider::WriteTagStream(::grpc::CallbackServerContext* context) {
  return new StreamCall<::driver::RunResult, ::driver::RunRequest>(shared_, context,
                                                                   StreamKind::kWriteTag);
}

::grpc::ServerBidiReactor<::driver::BatchRunResult, ::driver::BatchRunRequest>*
DriverProvider::BatchRunStream(::grpc::CallbackServerContext* context) {
  return new StreamCall<::driver::BatchRunResult, ::driver::BatchRunRequest>(shared_, context,
                                                                             StreamKind::kBatchRun);
}

::grpc::ServerBidiReactor<::driver::Debug, ::driver::Debug>* DriverProvider::DebugStream(
    ::grpc::CallbackServerContext* context) {
  return new StreamCall<::driver::Debug, ::driver::Debug>(shared_, context, StreamKind::kDebug);
}

}  // namespace internal::grpc
