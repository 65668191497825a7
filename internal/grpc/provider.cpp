#include "internal/grpc/provider.h"

#include <malloc.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/grpc/metadata.h"
#include "service/auth/identify.h"
#include "service/json/json.h"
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
constexpr std::string_view kMsgStopping = "the service is stopping";
constexpr std::string_view kMsgSessionTaken = "the driver's session was closed on this hub";
constexpr std::string_view kMsgUnaryMemory =
    "the service is busy: memory for requests is spent, try again later";
constexpr std::string_view kMsgTooLarge =
    "request of %d bytes is larger than the %d bytes a driver accepts";
constexpr std::string_view kLogBadStreamMessage =
    "driver %s sent an undecodable message on its %s stream: %s";
constexpr std::string_view kLogBadRequest = "%s from driver %s: %s";
constexpr std::string_view kUnknownService = "(service id unknown)";

// Requests waiting behind the one being written on a stream.
constexpr size_t kMaxQueuedWrites = 4096;
// A unary call that held at least this much hands freed memory back to the
// system when it ends, so a burst of large calls does not stay resident.
constexpr size_t kTrimAfter = size_t{1} << 20;

struct KindTexts {
  std::string_view name;
  std::string_view connect;
  std::string_view cleanup;
};

KindTexts TextsOf(StreamKind kind) {
  switch (kind) {
    case StreamKind::kSchema:
      return {"schema", "schema stream连接信息: %+v", "清空schema %s 缓存流"};
    case StreamKind::kStart:
      return {"start", "start stream连接信息: %+v", "清空start %s 缓存流"};
    case StreamKind::kRun:
      return {"run", "run stream连接信息: %+v", "清空run %s 缓存流"};
    case StreamKind::kWriteTag:
      return {"writeTag", "writeTag stream连接信息: %+v", "清空writeTag %s 缓存流"};
    case StreamKind::kBatchRun:
      return {"batchRun", "batchRun stream连接信息: %+v", "清空batchRun %s 缓存流"};
    case StreamKind::kDebug:
      return {"debug", "debug stream连接信息: %+v", "清空debug %s 缓存流"};
  }
  return {"", "", ""};
}

service::ResponseError BadRequest(std::string text) {
  return service::NewResponse(400, 400, nlohmann::json::object(), "%s", text);
}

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

// ---- raw bytes to and from messages ----

// Decodes one message that gRPC handed over raw; `bytes` is consumed. The
// status names the message type, so a driver's developer sees what was wrong.
template <class M>
::grpc::Status Decode(::grpc::ByteBuffer* bytes, M* msg) {
  if (!bytes->Valid()) {
    return {::grpc::StatusCode::INVALID_ARGUMENT, msg->GetTypeName() + ": no message"};
  }
  if (!::grpc::SerializationTraits<M>::Deserialize(bytes, msg).ok()) {
    return {::grpc::StatusCode::INVALID_ARGUMENT, msg->GetTypeName() + ": message does not parse"};
  }
  return ::grpc::Status::OK;
}

template <class M>
::grpc::Status Encode(const M& msg, ::grpc::ByteBuffer* bytes) {
  bool own_buffer = false;
  return ::grpc::SerializationTraits<M>::Serialize(msg, bytes, &own_buffer);
}

}  // namespace

// What EndStreams needs of an open stream.
class StreamEnd {
 public:
  virtual ~StreamEnd() = default;
  // Finishes the call with `status` once the write in flight (if any) is done.
  virtual void End(::grpc::Status status) = 0;
};

struct DriverProvider::Shared {
  ProviderDeps deps;
  std::shared_ptr<service::WorkerPool> own_pool;

  // Open streams, for EndStreams; a stream leaves when its call is done.
  std::mutex streams_mu;
  std::unordered_map<const void*, std::weak_ptr<StreamEnd>> streams;
  bool stopping = false;  // guarded by streams_mu

  // False once the provider is stopping: the stream must not open.
  bool Track(const void* key, std::weak_ptr<StreamEnd> end) {
    std::lock_guard lock(streams_mu);
    if (stopping) return false;
    streams.emplace(key, std::move(end));
    return true;
  }
  void Untrack(const void* key) {
    std::lock_guard lock(streams_mu);
    streams.erase(key);
  }
  bool Stopping() {
    std::lock_guard lock(streams_mu);
    return stopping;
  }

  // Why a stream ends: a stop ends every stream, whatever the driver did.
  bll::StreamEndReason EndReason(bll::StreamEndReason seen) {
    return Stopping() ? bll::StreamEndReason::kStopping : seen;
  }

  service::WorkerPool& Workers() { return deps.workers ? *deps.workers : *own_pool; }

  // Request bytes of unary calls held now.
  std::atomic<size_t> unary_held{0};
  // Takes `n` bytes of the unary budget; false when they do not fit beside
  // what is held (a call alone always fits).
  bool HoldUnary(size_t n) {
    size_t held = unary_held.load(std::memory_order_relaxed);
    do {
      if (held != 0 && held + n > deps.unary_memory_bytes) return false;
    } while (!unary_held.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  // From a reactor callback: the trim (milliseconds) goes to a worker.
  void ReleaseUnary(size_t n) {
    unary_held.fetch_sub(n, std::memory_order_relaxed);
    if (n >= kTrimAfter) Workers().Submit([] { malloc_trim(0); });
  }

  // Background configuration push of an instance group; failures only logged.
  void StartReload(const std::string& service_id, const std::string& project,
                   const std::string& group, std::string_view log_text) {
    auto reloader = deps.reloader;
    std::string text(log_text);
    // Asynchronous: while a reload of the group runs, the request joins the
    // next one and this worker is free again.
    auto task = [reloader, service_id, project, group, text] {
      reloader->ReloadAsync(service::Context::Background(), std::string(kReloadOrigin), project,
                            group, [service_id, text](const service::Status& st) {
                              if (!st.ok()) {
                                service::logger::Errorf(text, service_id, st.error().Error());
                              }
                            });
    };
    if (!Workers().Submit(task)) {
      service::logger::Errorf(text, service_id, std::string(kMsgBusy));
    }
  }
};

namespace {

using Shared = DriverProvider::Shared;

// ---- unary calls ----

constexpr std::string_view kMethodPrefix = "/driver.DriverService/";

// The driver's service id from a call's metadata, for logs; drivers send it
// on their streams and may on other calls too.
std::string ServiceIdOf(const ::grpc::CallbackServerContext& sctx) {
  std::string hex;
  if (!FirstValue(sctx.client_metadata(), "serviceid", &hex)) return std::string(kUnknownService);
  auto id = DecodeHex(hex);
  return id.ok() ? *id : std::string(kUnknownService);
}

// Decodes the request of a unary call; one that does not decode is logged.
template <class Req>
::grpc::Status DecodeRequest(const ::grpc::CallbackServerContext& sctx, std::string_view name,
                             const ::grpc::ByteBuffer& raw, Req* request) {
  // Decoding consumes its buffer; gRPC's own stays as it is (a copy shares the bytes).
  ::grpc::ByteBuffer bytes(raw);
  auto st = Decode(&bytes, request);
  if (!st.ok()) {
    service::logger::Warnf(kLogBadRequest, std::string(kMethodPrefix) + std::string(name),
                           ServiceIdOf(sctx), st.error_message());
  }
  return st;
}

// A unary call with its decoded request and typed answer; the answer is
// encoded into gRPC's buffer when the call finishes well.
template <class Req, class Resp>
class UnaryReactor : public ::grpc::ServerUnaryReactor {
 public:
  UnaryReactor(std::shared_ptr<Shared> shared, size_t held, ::grpc::CallbackServerContext* sctx,
               std::string_view name, ::grpc::ByteBuffer* out, std::chrono::seconds timeout)
      : call(service::middleware::MakeUnaryCall(
            *sctx, std::string(kMethodPrefix) + std::string(name), &response, timeout)),
        out_(out),
        cancel_(call.ctx.CancelSource()),
        shared_(std::move(shared)),
        held_(held) {}
  // Middlewares may replace call.ctx; the cancellation is kept apart.
  void OnCancel() override {
    if (cancel_) cancel_->Cancel();
  }
  void OnDone() override {
    auto shared = std::move(shared_);
    const size_t held = held_;
    delete this;  // the request and answer go before their bytes are released
    shared->ReleaseUnary(held);
  }

  void Answer(::grpc::Status status) {
    if (status.ok()) status = Encode(response, out_);
    Finish(std::move(status));
  }

  Req request;
  Resp response;
  service::middleware::UnaryCall call;

 private:
  ::grpc::ByteBuffer* out_;
  std::shared_ptr<service::CancelState> cancel_;
  std::shared_ptr<Shared> shared_;
  const size_t held_;  // of the unary budget
};

template <class Resp>
void Succeed(Resp* resp, std::string result) {
  resp->set_status(true);
  resp->set_code(200);
  resp->set_info("");
  resp->set_result(std::move(result));
}

template <class Req>
using UnaryWork =
    std::function<service::Result<std::string>(const Req&, service::middleware::UnaryCall&)>;

// Decodes the request, runs `work` through the middleware chain on the worker
// pool and finishes the call with its outcome; a successful result is the
// reply's `result`. A request that does not decode reaches no middleware.
template <class Req, class Resp>
::grpc::ServerUnaryReactor* RunUnary(const std::shared_ptr<Shared>& shared,
                                     ::grpc::CallbackServerContext* sctx, std::string_view name,
                                     const ::grpc::ByteBuffer* in, ::grpc::ByteBuffer* out,
                                     UnaryWork<Req> work) {
  // Refused before it is decoded: decoding makes copies of the bytes.
  const size_t held = in->Length();
  if (!shared->HoldUnary(held)) {
    auto* busy = sctx->DefaultReactor();
    busy->Finish({::grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kMsgUnaryMemory)});
    return busy;
  }
  auto* reactor =
      new UnaryReactor<Req, Resp>(shared, held, sctx, name, out, shared->deps.unary_timeout);
  if (auto st = DecodeRequest(*sctx, name, *in, &reactor->request); !st.ok()) {
    reactor->Finish(std::move(st));
    return reactor;
  }
  auto task = [shared, reactor, work = std::move(work)] {
    ::grpc::Status status;
    try {
      status = service::middleware::RunUnary(
          shared->deps.chain, reactor->call,
          [&](service::middleware::UnaryCall& call) -> service::Status {
            auto result = work(reactor->request, call);
            if (!result.ok()) return std::move(result).error();
            Succeed(&reactor->response, std::move(result).value());
            return service::Ok();
          });
    } catch (const std::exception& e) {
      status = {::grpc::StatusCode::INTERNAL, e.what()};
    }
    reactor->Answer(std::move(status));
  };
  if (!shared->Workers().Submit(std::move(task))) {
    reactor->Finish({::grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kMsgBusy)});
  }
  return reactor;
}

service::Result<nlohmann::json> ParseObject(const std::string& data) {
  nlohmann::json doc;
  if (std::string err; !service::ParseJSON(data, &doc, &err)) return BadRequest(err);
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

// The sending side of one stream, stored in the session. Requests are
// encoded by the sender, outside the lock. Writes go out one at a time; later
// ones wait in a queue that is only made once a second request arrives while
// one is in flight, so an idle stream holds no queue memory. Outlives its
// reactor.
template <class In, class Out>
class Endpoint final : public model::StreamEndpoint, public StreamEnd {
 public:
  Endpoint(StreamCall<In, Out>* call, size_t max_message)
      : call_(call), max_message_(max_message) {}

  service::Status Send(model::OutboundRequest req) override {
    ::grpc::ByteBuffer bytes;
    {
      Out msg;
      Fill(std::move(req), &msg);
      // The driver would refuse it and drop its whole session.
      if (const size_t size = msg.ByteSizeLong(); size > max_message_) {
        return service::InternalError(service::Sprintf(kMsgTooLarge, size, max_message_));
      }
      if (auto st = Encode(msg, &bytes); !st.ok()) {
        return service::InternalError(st.error_message());
      }
    }
    std::lock_guard lock(mu_);
    if (!call_ || ending_ || broken_) return service::InternalError(std::string(kMsgStreamClosed));
    if (!writing_) {
      writing_ = true;
      in_flight_.Swap(&bytes);
      call_->StartWrite(&in_flight_);
      return service::Ok();
    }
    if (!waiting_) waiting_ = std::make_unique<std::deque<::grpc::ByteBuffer>>();
    if (waiting_->size() >= kMaxQueuedWrites) {
      return service::InternalError(std::string(kMsgQueueFull));
    }
    waiting_->emplace_back().Swap(&bytes);
    return service::Ok();
  }

  void WriteDone(bool ok) {
    std::lock_guard lock(mu_);
    if (!ok) {
      broken_ = true;
      if (waiting_) waiting_->clear();
    }
    if (waiting_ && !waiting_->empty() && !ending_) {
      in_flight_.Swap(&waiting_->front());
      waiting_->pop_front();
      call_->StartWrite(&in_flight_);
      return;
    }
    writing_ = false;
    in_flight_.Clear();
    if (waiting_) waiting_->clear();
    if (ending_ && !finished_ && !starting_) {
      finished_ = true;
      call_->Finish(status_);
    }
  }

  void EndStream() override {
    End({::grpc::StatusCode::UNAVAILABLE, std::string(kMsgSessionTaken)});
  }

  // Finishes the call once the write in flight (if any) and the start task
  // (if one is queued) are done.
  void End(::grpc::Status status) override {
    std::lock_guard lock(mu_);
    if (ending_ || !call_) return;
    ending_ = true;
    status_ = std::move(status);
    if (!writing_ && !starting_) {
      finished_ = true;
      call_->Finish(status_);
    }
  }

  // A task that uses the call is queued: the call is not finished (and so
  // not deleted) until ReleaseStart.
  void HoldStart() {
    std::lock_guard lock(mu_);
    starting_ = true;
  }
  // The queued task is done with the call: runs `start` (reads begin) when
  // the call has not been ended meanwhile and returns true; otherwise
  // finishes it as End asked and returns false, after which the call may be
  // gone.
  bool ReleaseStart(const std::function<void()>& start) {
    std::lock_guard lock(mu_);
    starting_ = false;
    if (!call_) return false;
    if (!ending_) {
      if (start) start();
      return true;
    }
    if (!writing_ && !finished_) {
      finished_ = true;
      call_->Finish(status_);
    }
    return false;
  }

  void Detach() {
    std::lock_guard lock(mu_);
    call_ = nullptr;
  }

 private:
  std::mutex mu_;
  StreamCall<In, Out>* call_;
  const size_t max_message_;
  ::grpc::ByteBuffer in_flight_;                             // being written while writing_
  std::unique_ptr<std::deque<::grpc::ByteBuffer>> waiting_;  // behind it, oldest first
  bool writing_ = false;
  bool ending_ = false;
  bool broken_ = false;
  bool finished_ = false;
  bool starting_ = false;  // a queued task still uses the call
  ::grpc::Status status_;
};

// One driver stream. Messages are read raw and decoded here: one that does not
// decode ends the stream with INVALID_ARGUMENT, through the same cleanup as a
// driver that closes its stream.
template <class In, class Out>
class StreamCall final : public ::grpc::ServerBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  StreamCall(std::shared_ptr<Shared> shared, ::grpc::CallbackServerContext* sctx, StreamKind kind)
      : shared_(std::move(shared)),
        sctx_(sctx),
        kind_(kind),
        endpoint_(std::make_shared<Endpoint<In, Out>>(this, shared_->deps.max_message_bytes)) {
    if (!shared_->Track(this, endpoint_)) {
      endpoint_->End({::grpc::StatusCode::UNAVAILABLE, std::string(kMsgStopping)});
      return;
    }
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
    // stays unregistered until it is done. The call is held until then, so
    // that a stop ending it meanwhile cannot delete it under the task.
    endpoint_->HoldStart();
    auto task = [this] {
      // The call may be gone once the hold is released: copies from here on.
      auto shared = shared_;
      auto endpoint = endpoint_;
      const model::MetaData meta = meta_;
      const StreamKind kind = kind_;
      auto record = shared->deps.driver->Instance(service::Context::Background(), meta.ProjectId,
                                                  meta.ServiceId);
      if (!record.ok()) {
        endpoint->End({::grpc::StatusCode::UNKNOWN,
                       service::Sprintf(kMsgInstanceRead, record.error().Error())});
        endpoint->ReleaseStart({});
        return;
      }
      const std::string group = record->group_id;
      group_id_ = group;
      session_ = shared->deps.driver->Connect(kind, meta, endpoint);
      table_ = &session_->Table(kind);
      if (!endpoint->ReleaseStart([this] { StartRead(&in_); })) {
        // Ended while the instance was read: nothing may stay registered.
        shared->deps.driver->hub().Disconnect(kind, meta, endpoint.get(),
                                              shared->EndReason(bll::StreamEndReason::kClosed));
        return;
      }
      shared->StartReload(meta.ServiceId, meta.ProjectId, group, kLogReloadAtOpen);
    };
    if (!shared_->Workers().Submit(task)) {
      endpoint_->End({::grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kMsgBusy)});
      endpoint_->ReleaseStart({});
    }
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      if (sctx_->IsCancelled()) {
        Close({::grpc::StatusCode::CANCELLED, "the driver cancelled"},
              bll::StreamEndReason::kCancelled);
      } else {
        Close(::grpc::Status::OK, bll::StreamEndReason::kClosed);
      }
      return;
    }
    In msg;
    if (auto st = Decode(&in_, &msg); !st.ok()) {
      service::logger::Warnf(kLogBadStreamMessage, meta_.ServiceId, TextsOf(kind_).name,
                             st.error_message());
      Close(std::move(st), bll::StreamEndReason::kError);
      return;
    }
    table_->Result(Take(&msg));
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override { endpoint_->WriteDone(ok); }

  void OnDone() override {
    shared_->Untrack(this);
    endpoint_->Detach();
    delete this;
  }

 private:
  void Register() {
    session_ = shared_->deps.driver->Connect(kind_, meta_, endpoint_);
    table_ = &session_->Table(kind_);
    StartRead(&in_);
  }

  // The driver's side is done: the session lets go of the stream, which ends
  // with `status`; `reason` is what the stream metrics count.
  void Close(::grpc::Status status, bll::StreamEndReason reason) {
    service::logger::Debugf(TextsOf(kind_).cleanup, meta_.ServiceId);
    // A stream that a newer one has replaced leaves the newer session alone,
    // and the group's instances have not changed, so nothing is reloaded.
    const bool removed = shared_->deps.driver->hub().Disconnect(kind_, meta_, endpoint_.get(),
                                                                shared_->EndReason(reason));
    // While stopping, every driver is leaving: nothing to reload.
    if (removed && kind_ == StreamKind::kStart && !shared_->Stopping()) {
      shared_->StartReload(meta_.ServiceId, meta_.ProjectId, group_id_, kLogReloadAtClose);
    }
    endpoint_->End(std::move(status));
  }

  std::shared_ptr<Shared> shared_;
  ::grpc::CallbackServerContext* sctx_;
  const StreamKind kind_;
  std::shared_ptr<Endpoint<In, Out>> endpoint_;
  model::MetaData meta_;
  std::string group_id_;
  std::shared_ptr<model::Service> session_;
  model::RequestTable* table_ = nullptr;
  ::grpc::ByteBuffer in_;
};

}  // namespace

DriverProvider::DriverProvider(ProviderDeps deps) : shared_(std::make_shared<Shared>()) {
  if (!deps.reloader) deps.reloader = bll::UnwiredConfigReloader();
  if (!deps.events) deps.events = bll::UnwiredEventSink();
  if (!deps.command_logs) deps.command_logs = bll::UnwiredCommandLogSink();
  if (!deps.records) deps.records = bll::UnwiredRecordUpdater();
  if (!deps.commands) deps.commands = bll::UnwiredCommandRunner();
  if (!deps.workers) shared_->own_pool = std::make_shared<service::WorkerPool>(4, 4096);
  shared_->deps = std::move(deps);
}

void DriverProvider::EndStreams() {
  std::vector<std::shared_ptr<StreamEnd>> open;
  {
    std::lock_guard lock(shared_->streams_mu);
    shared_->stopping = true;
    for (auto& [key, end] : shared_->streams) {
      if (auto e = end.lock()) open.push_back(std::move(e));
    }
  }
  for (auto& e : open) e->End({::grpc::StatusCode::UNAVAILABLE, std::string(kMsgStopping)});
}

DriverProvider::~DriverProvider() {
  if (shared_->own_pool) shared_->own_pool->Stop();
}

namespace {

void AnswerHealthCheck(bll::Driver& driver, const ::driver::HealthCheckRequest* request,
                       ::driver::HealthCheckResponse* response) {
  const std::string& key = request->service();
  service::logger::Debugf(kLogHealthBeat, key);
  auto queued = driver.Heartbeat(key);
  if (!queued.ok()) {
    service::logger::Errorf(kLogHealthError, key, queued.error().Error());
    response->set_status(::driver::HealthCheckResponse::SERVICE_UNKNOWN);
    auto* err = response->add_errors();
    err->set_code(::driver::Error::Health);
    err->set_message(queued.error().Error());
  } else {
    response->set_status(::driver::HealthCheckResponse::SERVING);
    for (auto& report : *queued) {
      auto* err = response->add_errors();
      err->set_code(static_cast<::driver::Error::ErrorCode>(static_cast<int>(report.code)));
      err->set_message(std::move(report.message));
    }
  }
}

}  // namespace

::grpc::ServerUnaryReactor* DriverProvider::HealthCheck(::grpc::CallbackServerContext* context,
                                                        const Bytes* request, Bytes* response) {
  auto* reactor = context->DefaultReactor();
  ::driver::HealthCheckRequest req;
  auto st = DecodeRequest(*context, "HealthCheck", *request, &req);
  if (!st.ok()) {
    reactor->Finish(std::move(st));
    return reactor;
  }
  const bool held_here = shared_->deps.driver->Holds(req.service());
  auto answer = [shared = shared_, reactor, response, req = std::move(req)] {
    ::driver::HealthCheckResponse resp;
    AnswerHealthCheck(*shared->deps.driver, &req, &resp);
    reactor->Finish(Encode(resp, response));
  };
  // A session held here takes only brief locks: answered on the reactor
  // thread. Any other may wait for another hub's relay, on the worker pool.
  if (held_here) {
    answer();
  } else if (!shared_->Workers().Submit(std::move(answer))) {
    reactor->Finish({::grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kMsgBusy)});
  }
  return reactor;
}

::grpc::ServerUnaryReactor* DriverProvider::Event(::grpc::CallbackServerContext* context,
                                                  const Bytes* request, Bytes* response) {
  auto shared = shared_;
  return RunUnary<::driver::Request, ::driver::Response>(
      shared_, context, "Event", request, response,
      [shared](const ::driver::Request& request,
               service::middleware::UnaryCall& call) -> service::Result<std::string> {
        const auto& ctx = call.ctx;
        auto doc = ParseObject(request.data());
        if (!doc.ok()) return std::move(doc).error();
        auto st = shared->deps.events->HandleEvent(ctx, request.project(), *doc);
        if (!st.ok()) return std::move(st).error();
        return std::string();
      });
}

::grpc::ServerUnaryReactor* DriverProvider::CommandLog(::grpc::CallbackServerContext* context,
                                                       const Bytes* request, Bytes* response) {
  auto shared = shared_;
  return RunUnary<::driver::Request, ::driver::Response>(
      shared_, context, "CommandLog", request, response,
      [shared](const ::driver::Request& request,
               service::middleware::UnaryCall& call) -> service::Result<std::string> {
        const auto& ctx = call.ctx;
        auto doc = ParseObject(request.data());
        if (!doc.ok()) return std::move(doc).error();
        auto st = shared->deps.command_logs->HandleCommandLog(ctx, request.project(), *doc);
        if (!st.ok()) return std::move(st).error();
        return std::string();
      });
}

::grpc::ServerUnaryReactor* DriverProvider::UpdateTableData(::grpc::CallbackServerContext* context,
                                                            const Bytes* request, Bytes* response) {
  auto shared = shared_;
  return RunUnary<::driver::Request, ::driver::Response>(
      shared_, context, "UpdateTableData", request, response,
      [shared](const ::driver::Request& request,
               service::middleware::UnaryCall& call) -> service::Result<std::string> {
        const auto& ctx = call.ctx;
        auto doc = ParseObject(request.data());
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
        auto updated =
            shared->deps.records->UpdateTableData(ctx, request.project(), *table, *id, data);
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

// The caller of a command call. The token middleware leaves the identity on
// the context (its token set), so the token is checked once per call; a
// provider run without that middleware checks it here, with the same rule.
service::Result<service::auth::Identity> ReadCaller(Shared& shared,
                                                    const service::middleware::UnaryCall& call) {
  const auto& values = call.ctx.Values();
  if (!values.token.empty()) {
    return service::auth::Identity{values.user_id, values.project_id, values.token, std::nullopt};
  }
  if (!shared.deps.auth) return service::InternalError("token service is not available");
  // Kinds and projects are the middleware's to judge; here any valid token
  // stands for its subject.
  static const service::auth::TokenRule kRule{.no_token = BadRequest(std::string(kMsgNoToken))};
  return service::auth::Identify(call.ctx, *shared.deps.auth, kRule,
                                 call.First(std::string(kKeyToken)),
                                 call.First(std::string(kKeyProject)));
}

service::Result<CommandInput> ReadCommandInput(Shared& shared,
                                               const service::middleware::UnaryCall& call,
                                               const std::string& data) {
  if (call.metadata.empty()) return BadRequest(std::string(kMsgNoMetadata));
  auto who = ReadCaller(shared, call);
  if (!who.ok()) return std::move(who).error();
  const std::string& project = who->project_id;
  if (project.empty()) return BadRequest(std::string(kMsgNoProject));
  CommandInput in;
  if (std::string err; !service::ParseJSON(data, &in.record, &err)) {
    return BadRequest(service::Sprintf(kMsgUnmarshal, err));
  }
  if (!in.record.is_object()) {
    return BadRequest(service::Sprintf(
        kMsgUnmarshal, std::string("cannot decode ") + in.record.type_name() + " into a record"));
  }
  in.caller = {std::string(kTriggerService), "", project, who->user_id};
  return in;
}

}  // namespace

::grpc::ServerUnaryReactor* DriverProvider::BatchCommand(::grpc::CallbackServerContext* context,
                                                         const Bytes* request, Bytes* response) {
  auto shared = shared_;
  return RunUnary<::api::CreateRequest, ::api::Response>(
      shared_, context, "BatchCommand", request, response,
      [shared](const ::api::CreateRequest& request,
               service::middleware::UnaryCall& call) -> service::Result<std::string> {
        const auto& ctx = call.ctx;
        auto in = ReadCommandInput(*shared, call, request.data());
        if (!in.ok()) return std::move(in).error();
        auto id = shared->deps.commands->BatchCommand(ctx, in->caller, in->record);
        if (!id.ok()) return std::move(id).error();
        return Dump(nlohmann::json(*id));
      });
}

::grpc::ServerUnaryReactor* DriverProvider::ChangeCommand(::grpc::CallbackServerContext* context,
                                                          const Bytes* request, Bytes* response) {
  auto shared = shared_;
  return RunUnary<::api::UpdateRequest, ::api::Response>(
      shared_, context, "ChangeCommand", request, response,
      [shared](const ::api::UpdateRequest& request,
               service::middleware::UnaryCall& call) -> service::Result<std::string> {
        const auto& ctx = call.ctx;
        auto in = ReadCommandInput(*shared, call, request.data());
        if (!in.ok()) return std::move(in).error();
        auto out = shared->deps.commands->ChangeCommand(ctx, in->caller, in->record);
        if (!out.ok()) return std::move(out).error();
        return Dump(*out);
      });
}

DriverProvider::BytesReactor* DriverProvider::SchemaStream(::grpc::CallbackServerContext* context) {
  return new StreamCall<::driver::SchemaResult, ::driver::SchemaRequest>(shared_, context,
                                                                         StreamKind::kSchema);
}

DriverProvider::BytesReactor* DriverProvider::StartStream(::grpc::CallbackServerContext* context) {
  return new StreamCall<::driver::StartResult, ::driver::StartRequest>(shared_, context,
                                                                       StreamKind::kStart);
}

DriverProvider::BytesReactor* DriverProvider::RunStream(::grpc::CallbackServerContext* context) {
  return new StreamCall<::driver::RunResult, ::driver::RunRequest>(shared_, context,
                                                                   StreamKind::kRun);
}

DriverProvider::BytesReactor* DriverProvider::WriteTagStream(
    ::grpc::CallbackServerContext* context) {
  return new StreamCall<::driver::RunResult, ::driver::RunRequest>(shared_, context,
                                                                   StreamKind::kWriteTag);
}

DriverProvider::BytesReactor* DriverProvider::BatchRunStream(
    ::grpc::CallbackServerContext* context) {
  return new StreamCall<::driver::BatchRunResult, ::driver::BatchRunRequest>(shared_, context,
                                                                             StreamKind::kBatchRun);
}

DriverProvider::BytesReactor* DriverProvider::DebugStream(::grpc::CallbackServerContext* context) {
  return new StreamCall<::driver::Debug, ::driver::Debug>(shared_, context, StreamKind::kDebug);
}

}  // namespace internal::grpc
