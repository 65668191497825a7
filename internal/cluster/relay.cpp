/*
 * Carries driver exchanges between hubs over one unary gRPC call. On the calling side each
 * RelayClient method fills an ExchangeRequest, and Call sends it with the credential, a deadline
 * and a link to the caller's cancellation. On the holding side RelayServer checks the credential,
 * hands the request to a worker, and Serve runs it on the local hub. An exchange that fails there
 * still ends the call with status OK and its error inside the reply, so other gRPC statuses stand
 * for trouble with the relay itself. Both hubs must be given the same secret.
 */
#include "internal/cluster/relay.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <utility>

#include "internal/cluster/keys.h"
#include "internal/model/registry.h"
#include "service/server/grpc_context.h"
#include "service/workpool/workpool.h"

namespace internal::cluster {

namespace relay = driverhub::relay;

namespace {

// What the credential signs: naming its use keeps a secret shared with other
// purposes (the token signing key) from giving the same bytes here.
constexpr std::string_view kCredentialLabel = "driver hub relay credential v1";
// Relay calls carry configuration documents; drivers' own limit is smaller.
constexpr int kMaxRelayMessage = 64 << 20;

// Compact output. Bytes that are not valid UTF-8 are replaced, since dump would throw on them by
// default and driver data may contain them.
std::string JsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

service::ResponseError NotConnected() {
  return service::New400Response(model::kCodeServiceNotFound, model::kMsgServiceNotFound);
}

// One relay call being served; ends the exchange's context when the calling
// hub cancels.
class Call final : public ::grpc::ServerUnaryReactor {
 public:
  // The parameter shadows the member and has been moved from by the time cancel_ is set, hence
  // this->ctx. It also relies on ctx being declared before cancel_, as members are initialised in
  // declaration order.
  explicit Call(service::Context ctx) : ctx(std::move(ctx)), cancel_(this->ctx.CancelSource()) {}
  // Only signals the context: the worker may still be inside Serve and finishes the call itself
  // once the exchange gives up.
  void OnCancel() override {
    if (cancel_) cancel_->Cancel();
  }
  // gRPC's last callback for the call, so the object made with new in RelayServer::Exchange ends
  // here. Nothing may touch it after Finish.
  void OnDone() override { delete this; }

  const service::Context ctx;

 private:
  std::shared_ptr<service::CancelState> cancel_;
};

// Runs the request on the local hub: the reply's result, or its error.
void Serve(bll::Hub& hub, const service::Context& ctx, const relay::ExchangeRequest& req,
           relay::ExchangeReply* reply) {
  // The presence of the error field is what tells the caller's side that the exchange failed;
  // result stays unset.
  auto fail = [&](const service::ResponseError& err) {
    *reply->mutable_error() = EncodeError(err);
  };
  auto json_result = [&](service::Result<nlohmann::json> r) {
    if (!r.ok()) return fail(r.error());
    reply->set_result(JsonText(*r));
  };
  // Null for no id as well as for several, so a malformed request is refused rather than run on
  // its first record.
  const auto one_id = [&]() -> const std::string* {
    return req.ids_size() == 1 ? &req.ids(0) : nullptr;
  };
  switch (req.kind()) {
    case relay::SCHEMA: {
      // This hub's sessions only: a relayed call never travels on.
      auto r = hub.LocalSchema(ctx, req.project_id(), req.service_id());
      if (!r.ok()) return fail(r.error());
      reply->set_result(std::move(*r));
      return;
    }
    case relay::START: {
      auto st = hub.GrpcStart(ctx, req.service_id(), req.payload());
      // Success leaves the reply empty; the caller takes a missing error as the answer.
      if (!st.ok()) fail(st.error());
      return;
    }
    case relay::RUN:
    case relay::WRITE_TAG: {
      const std::string* id = one_id();
      if (id == nullptr) return fail(service::InternalError("relay: one record id expected"));
      if (req.kind() == relay::RUN) {
        return json_result(hub.GrpcRun(ctx, req.service_id(), req.table_id(), *id, req.serial_no(),
                                       req.payload()));
      }
      return json_result(hub.GrpcWriteTag(ctx, req.service_id(), req.table_id(), *id,
                                          req.serial_no(), req.payload()));
    }
    case relay::BATCH_RUN:
      return json_result(hub.GrpcBatchRun(ctx, req.service_id(), req.table_id(),
                                          {req.ids().begin(), req.ids().end()}, req.serial_no(),
                                          req.payload()));
    case relay::DEBUG:
      return json_result(hub.LocalDebug(ctx, req.service_id(), req.payload()));
    // Reports travel in their own repeated field instead of result, and an empty list is a valid
    // answer.
    case relay::HEARTBEAT: {
      auto reports = hub.LocalHeartbeat(req.service_id());
      if (!reports.ok()) return fail(reports.error());
      for (auto& r : *reports) {
        auto* out = reply->add_reports();
        out->set_code(static_cast<int32_t>(r.code));
        out->set_message(std::move(r.message));
      }
      return;
    }
    default:
      return fail(service::InternalError("relay: unknown exchange kind"));
  }
}

}  // namespace

// HMAC-SHA256 with the secret as key and the label as message: 32 bytes, so 64 hex characters. The
// value depends on nothing else, so hubs with the same secret compute the same credential without
// talking to each other.
std::string RelayCredential(std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(kCredentialLabel.data()), kCredentialLabel.size(),
       mac, &n);
  return LowerHex(std::string_view(reinterpret_cast<const char*>(mac), n));
}

relay::Error EncodeError(const service::ResponseError& err) {
  relay::Error out;
  out.set_status(err.StatusCode);
  out.set_code(err.Code);
  out.set_message(err.Message);
  out.set_text(err.Error());
  out.set_field(err.Field);
  // Null and {} are both left out and look the same to the receiver; an empty array is still sent,
  // as "[]".
  if (!err.Data.is_null() && !(err.Data.is_object() && err.Data.empty())) {
    out.set_data(JsonText(err.Data));
  }
  return out;
}

// Reverse of EncodeError, though not an exact one: the cause becomes the sender's whole Error()
// text, and absent data keeps the default of a new ResponseError.
service::ResponseError DecodeError(const relay::Error& err) {
  service::ResponseError out;
  out.StatusCode = err.status();
  out.Code = err.code();
  out.Message = service::BoundText(err.message());
  out.Field = err.field();
  if (!err.text().empty()) out.ERR = service::MakeCause(service::BoundText(err.text()));
  if (!err.data().empty()) {
    // With exceptions off, bad JSON gives a discarded value. It is dropped and the rest of the
    // error still reaches the caller.
    auto data = nlohmann::json::parse(err.data(), nullptr, false);
    if (!data.is_discarded()) out.Data = std::move(data);
  }
  return out;
}

// ---- server ----

RelayServer::RelayServer(std::shared_ptr<bll::Hub> hub,
                         std::shared_ptr<service::WorkerPool> workers, std::string_view secret,
                         std::chrono::seconds timeout)
    : hub_(std::move(hub)),
      workers_(std::move(workers)),
      credential_(RelayCredential(secret)),
      timeout_(timeout) {}

bool RelayServer::Admitted(const ::grpc::CallbackServerContext& context) const {
  const auto& md = context.client_metadata();
  auto it = md.find(kRelayCredentialKey);
  // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the bytes differ, which a plain comparison
  // would reveal.
  if (it == md.end() || it->second.size() != credential_.size()) return false;
  return CRYPTO_memcmp(it->second.data(), credential_.data(), credential_.size()) == 0;
}

::grpc::ServerUnaryReactor* RelayServer::Exchange(::grpc::CallbackServerContext* context,
                                                  const relay::ExchangeRequest* request,
                                                  relay::ExchangeReply* reply) {
  if (!Admitted(*context)) {
    // The default reactor belongs to the context, so it is not deleted here, and a refused call
    // takes no worker.
    auto* refused = context->DefaultReactor();
    refused->Finish({::grpc::StatusCode::UNAUTHENTICATED, kMsgRelayRefused});
    return refused;
  }
  auto* call = new Call(service::server::CallContext(*context, timeout_));
  // Serve blocks until the driver answers, so it runs on a worker and not on gRPC's callback
  // thread. The request and reply stay valid until the call is done; the hub is captured by shared
  // pointer to live as long as the job.
  const bool queued = workers_->Submit([hub = hub_, call, request, reply] {
    Serve(*hub, call->ctx, *request, reply);
    call->Finish(::grpc::Status::OK);
  });
  // The job was not taken, so this is the only Finish for the call. The calling hub turns this
  // status into an internal error.
  if (!queued) call->Finish({::grpc::StatusCode::RESOURCE_EXHAUSTED, "relay: the hub is busy"});
  // A worker may have finished the call already; gRPC holds the completion back until it has the
  // returned reactor, so the pointer is still valid.
  return call;
}

// ---- client ----

RelayClient::RelayClient(std::string_view secret, std::chrono::milliseconds timeout)
    : credential_(RelayCredential(secret)), timeout_(timeout) {}

// One stub, and so one channel, per address, created on first use and kept for later calls.
// Creating a channel does not wait for a connection, so the lock is held briefly, and the shared
// pointer lets the call run outside it.
std::shared_ptr<relay::Relay::Stub> RelayClient::StubFor(const std::string& address) {
  std::lock_guard lock(mu_);
  auto& stub = stubs_[address];
  if (!stub) {
    ::grpc::ChannelArguments args;
    // gRPC refuses received messages above 4 MiB by default; 64 << 20 raises that to 67108864
    // bytes on this channel.
    args.SetMaxReceiveMessageSize(kMaxRelayMessage);
    args.SetMaxSendMessageSize(kMaxRelayMessage);
    stub = relay::Relay::NewStub(
        ::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), args));
  }
  return stub;
}

service::Result<std::string> RelayClient::Exchange(const service::Context& ctx,
                                                   const std::string& address,
                                                   const relay::ExchangeRequest& request) {
  relay::ExchangeReply reply;
  if (auto st = Call(ctx, address, request, &reply); !st.ok()) return std::move(st).error();
  return std::move(*reply.mutable_result());
}

// Sends one request and sorts the outcome: a transport failure is mapped by its status, an error
// in the reply is decoded, and otherwise the reply is left for the caller to read.
service::Status RelayClient::Call(const service::Context& ctx, const std::string& address,
                                  const relay::ExchangeRequest& request,
                                  relay::ExchangeReply* reply) {
  if (ctx.Done()) return service::New400Response(bll::kCodeReplyTimeout, "发送grpc请求响应超时");
  auto stub = StubFor(address);
  ::grpc::ClientContext cc;
  cc.AddMetadata(kRelayCredentialKey, credential_);
  // The time left is carried over because gRPC is given a system_clock deadline: 3 s left in the
  // context becomes system time plus 3 s. timeout_ applies only when the context has no deadline;
  // it does not shorten a longer one.
  const auto left = ctx.Deadline() ? *ctx.Deadline() - service::Clock::now()
                                   : std::chrono::duration_cast<service::Clock::duration>(timeout_);
  cc.set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  // A cancellation may run its callback on another thread after the call
  // returned: it reaches the call only while the call is still there.
  struct Link {
    std::mutex mu;
    ::grpc::ClientContext* call = nullptr;
  };
  auto link = std::make_shared<Link>();
  // Set before subscribing, so a cancellation that fires at once already finds the call.
  link->call = &cc;
  uint64_t subscription = 0;
  const auto& cancel = ctx.CancelSource();
  if (cancel) {
    // The callback owns a share of the link and not of cc, so a late run still has a valid mutex
    // to lock.
    subscription = cancel->Subscribe([link] {
      std::lock_guard lock(link->mu);
      if (link->call) link->call->TryCancel();
    });
  }
  ::grpc::Status st;
  {
    // Waits on another hub: a caller on the worker pool lets a stand-in take
    // its place meanwhile, so hubs relaying to each other never starve each
    // other's pools.
    service::BlockingScope blocking;
    st = stub->Exchange(&cc, request, reply);
  }
  if (cancel) cancel->Unsubscribe(subscription);
  {
    // Unsubscribing may not stop a callback that has already begun. Taking the lock waits for a
    // TryCancel in progress, and any later run sees null, before cc goes out of scope.
    std::lock_guard lock(link->mu);
    link->call = nullptr;
  }

  if (st.ok()) {
    if (reply->has_error()) return DecodeError(reply->error());
    return service::Ok();
  }
  switch (st.error_code()) {
    case ::grpc::StatusCode::UNAVAILABLE:
      // The hub is gone, and with it the session.
      return NotConnected();
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
    case ::grpc::StatusCode::CANCELLED:
      return service::New400Response(bll::kCodeReplyTimeout, "发送grpc请求响应超时");
    // Also where a refused credential and a busy hub end up, with the address in the text to tell
    // which hub answered so.
    default:
      return service::InternalError("relay to " + address + ": " + st.error_message());
  }
}

service::Result<nlohmann::json> RelayClient::JsonExchange(const service::Context& ctx,
                                                          const std::string& address,
                                                          const relay::ExchangeRequest& request) {
  auto text = Exchange(ctx, address, request);
  if (!text.ok()) return std::move(text).error();
  // An empty result is not valid JSON, so it is taken as null before parsing rather than reported
  // as a broken answer.
  if (text->empty()) return nlohmann::json();
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return service::InternalError("relay: the answer is not JSON");
  return value;
}

service::Result<std::string> RelayClient::GrpcSchema(const service::Context& ctx,
                                                     const std::string& address,
                                                     const std::string& project_id,
                                                     const std::string& driver_id) {
  relay::ExchangeRequest req;
  req.set_kind(relay::SCHEMA);
  req.set_project_id(project_id);
  // A schema request carries the driver id in the service id field, and Serve hands that field to
  // LocalSchema.
  req.set_service_id(driver_id);
  return Exchange(ctx, address, req);
}

service::Status RelayClient::GrpcStart(const service::Context& ctx, const std::string& address,
                                       const std::string& service_id, std::string config) {
  relay::ExchangeRequest req;
  req.set_kind(relay::START);
  req.set_service_id(service_id);
  req.set_payload(std::move(config));
  auto r = Exchange(ctx, address, req);
  // The result text is ignored, since Serve sets none for START.
  if (!r.ok()) return std::move(r).error();
  return service::Ok();
}

namespace {

// A request for one record of a table (RUN, WRITE_TAG).
relay::ExchangeRequest RecordRequest(relay::Kind kind, const std::string& service_id,
                                     const std::string& table_id, const std::string& id,
                                     const std::string& serial_no, std::string command) {
  // Adds exactly one id, as Serve demands for these kinds.
  relay::ExchangeRequest req;
  req.set_kind(kind);
  req.set_service_id(service_id);
  req.set_table_id(table_id);
  req.add_ids(id);
  req.set_serial_no(serial_no);
  req.set_payload(std::move(command));
  return req;
}

}  // namespace

service::Result<nlohmann::json> RelayClient::GrpcRun(
    const service::Context& ctx, const std::string& address, const std::string& service_id,
    const std::string& table_id, const std::string& id, const std::string& serial_no,
    std::string command) {
  return JsonExchange(
      ctx, address,
      RecordRequest(relay::RUN, service_id, table_id, id, serial_no, std::move(command)));
}

service::Result<nlohmann::json> RelayClient::GrpcWriteTag(
    const service::Context& ctx, const std::string& address, const std::string& service_id,
    const std::string& table_id, const std::string& id, const std::string& serial_no,
    std::string command) {
  return JsonExchange(
      ctx, address,
      RecordRequest(relay::WRITE_TAG, service_id, table_id, id, serial_no, std::move(command)));
}

service::Result<nlohmann::json> RelayClient::GrpcBatchRun(
    const service::Context& ctx, const std::string& address, const std::string& service_id,
    const std::string& table_id, std::vector<std::string> ids, const std::string& serial_no,
    std::string command) {
  relay::ExchangeRequest req;
  req.set_kind(relay::BATCH_RUN);
  req.set_service_id(service_id);
  req.set_table_id(table_id);
  // Order and duplicates are kept, and an empty list is sent as it is; the holding hub decides
  // what to do with it.
  for (auto& id : ids) req.add_ids(std::move(id));
  req.set_serial_no(serial_no);
  req.set_payload(std::move(command));
  return JsonExchange(ctx, address, req);
}

service::Result<std::vector<model::ErrorReport>> RelayClient::Heartbeat(
    const service::Context& ctx, const std::string& address, const std::string& service_id) {
  relay::ExchangeRequest req;
  req.set_kind(relay::HEARTBEAT);
  req.set_service_id(service_id);
  relay::ExchangeReply reply;
  // Goes to Call directly because Exchange would return only the result text and lose the reports.
  if (auto st = Call(ctx, address, req, &reply); !st.ok()) return std::move(st).error();
  std::vector<model::ErrorReport> out;
  out.reserve(reply.reports_size());
  for (auto& r : *reply.mutable_reports()) {
    // The code crosses as a plain int32 and is cast back, so both hubs must number ErrorCode
    // alike.
    out.push_back({static_cast<model::ErrorCode>(r.code()), std::move(*r.mutable_message())});
  }
  return out;
}

service::Result<nlohmann::json> RelayClient::GrpcDebug(const service::Context& ctx,
                                                       const std::string& address,
                                                       const std::string& service_id,
                                                       std::string data) {
  relay::ExchangeRequest req;
  req.set_kind(relay::DEBUG);
  req.set_service_id(service_id);
  req.set_payload(std::move(data));
  // No table, record or serial number is set: Serve reads only the service id and payload for
  // DEBUG.
  return JsonExchange(ctx, address, req);
}

}  // namespace internal::cluster
