/*
 * Turns typed requests into unary gRPC calls on sibling services found through the registry. A
 * public call checks and encodes its input, then goes through Call, which reads the answer
 * envelope, or straight to Invoke, as Run does. Invoke gets a connection from Conn, builds the
 * metadata, adds a token when needed, picks a channel and hands over to UnaryCall. Two kinds of
 * state are shared between threads: one connection slot per sibling, each under its own mutex, and
 * the cached token under token_mu_. Fetching a token itself goes through Invoke, so Invoke must
 * never ask for one on the token methods.
 */
#include "apiclient/client.h"

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <ctime>

#include "apiclient/errors.h"
#include "core/core.pb.h"
#include "service/config/codec.h"
#include "service/context/trace.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/workpool/workpool.h"

namespace apiclient {

namespace {

// Method paths have gRPC's wire form, "/package.Service/Method". Invoke compares against the two
// GetToken paths to decide whether a call needs a token, so a new token method must be added to
// that check too.
constexpr char kMethodSpmGetToken[] = "/spm.UserService/GetToken";
constexpr char kMethodAppGetToken[] = "/core.AppService/GetToken";
constexpr char kMethodTableSchemaGet[] = "/core.TableSchemaService/Get";
constexpr char kMethodDeviceByDriverAndGroup[] =
    "/core.TableSchemaService/QueryDeviceByDriverAndGroup";
constexpr char kMethodTableDataGet[] = "/core.TableDataService/Get";
constexpr char kMethodTableDataQuery[] = "/core.TableDataService/Query";
constexpr char kMethodTableDataQueryByTableId[] = "/core.TableDataService/QueryByTableId";
constexpr char kMethodTableDataUpdate[] = "/core.TableDataService/Update";
constexpr char kMethodUserGet[] = "/core.UserService/Get";
constexpr char kMethodUserQuery[] = "/core.UserService/Query";
constexpr char kMethodLogCreate[] = "/core.LogService/Create";
constexpr char kMethodEngineRun[] = "/engine.EngineService/Run";
constexpr char kMethodBatchCommand[] = "/driver.DriverService/BatchCommand";
constexpr char kMethodChangeCommand[] = "/driver.DriverService/ChangeCommand";

// Accepted values of cfg_.Type; FetchToken chooses the token service by them and refuses any other
// value.
constexpr char kTokenTenant[] = "tenant";
constexpr char kTokenProject[] = "project";

// Error texts reach callers as they stand, and the tests compare them literally. Those with %s are
// formats and take exactly the arguments their use passes.
constexpr char kErrEmptyId[] = "id为空";
constexpr char kErrEmptyGroup[] = "groupId is empty";
constexpr char kErrEmptyTable[] = "表为空";
constexpr char kErrEmptyRecordTable[] = "记录id为空";
constexpr char kErrNoUpdateData[] = "更新数据为空";
constexpr char kErrMarshalUpdateData[] = "marshal 更新数据为空";
constexpr char kErrNoInsertData[] = "插入数据为空";
constexpr char kErrMarshalInsertData[] = "marshal 插入数据为空";
constexpr char kErrMarshalVariables[] = "序列化变量错误,%s";
constexpr char kErrMarshalCommand[] = "序列化命令错误,%s";
constexpr char kErrBatchIdNotText[] = "批量命令编号不是字符串";
constexpr char kErrRun[] = "流程执行错误,%s";
constexpr char kErrMarshalQuery[] = "序列化查询参数为空, %s";
constexpr char kErrGetClient[] = "获取客户端错误,%s";
constexpr char kErrRequest[] = "请求错误, %s";
constexpr char kErrNotSuccess[] = "响应不成功, %s";
constexpr char kErrTokenNotSuccess[] = "响应不成功, %s %s";
constexpr char kErrDecodeResult[] = "解析请求结果错误, %s";
constexpr char kErrDecodeToken[] = "解析 token 请求结果错误, %s";
constexpr char kErrUnknownKeyType[] = "未知ak、sk类型";
constexpr char kErrDial[] = "grpc.Dial error: %s";
constexpr char kErrNoClient[] = "客户端是空";
constexpr char kLogGrpcClose[] = "grpc close error: %s";
constexpr char kLogGrpcClient[] = "grpc client %s, %s";

// Looks the name up by the numeric gRPC code, so the table must stay in code order: 4 gives
// "DeadlineExceeded", 14 gives "Unavailable". A number outside 0 to 16 gives "Unknown" instead of
// reading past the table.
const char* CodeName(grpc::StatusCode code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int i = static_cast<int>(code);
  return i >= 0 && i < static_cast<int>(std::size(kNames)) ? kNames[i] : "Unknown";
}

// One text form for real call failures and for the Unavailable status that Invoke builds itself
// when no channel can be picked, so callers see the same shape for both.
std::string StatusText(const grpc::Status& st) {
  return service::Sprintf("rpc error: code = %s desc = %s", CodeName(st.error_code()),
                          st.error_message());
}

// JSON text of a value; nullopt when it cannot be encoded (invalid UTF-8).
std::optional<std::string> Encode(const nlohmann::json& value, std::string* why) {
  // dump() throws on invalid UTF-8 with its default error handler. Catching it here lets callers
  // return an ordinary error before anything is sent. `why` must not be null and is written only
  // on failure.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    *why = e.what();
    return std::nullopt;
  }
}

// Used by Call only. Run goes to Invoke directly, so an empty project stays empty there.
std::string ProjectOrDefault(const std::string& project) {
  return project.empty() ? std::string(kDefaultProject) : project;
}

// The clock Token falls back to when the options carry no `now`.
int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// One unary call through gRPC's generic path: the messages travel as bytes,
// so any method of any service can be called without its generated stub.
// Blocks until the call ends (deadline and cancellation are on `call`). The
// blocking form waits on the call's own completion queue, so the answer
// reaches this thread directly instead of through gRPC's callback thread.
grpc::Status UnaryCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                       grpc::ClientContext* call, const google::protobuf::Message& request,
                       google::protobuf::Message* response) {
  std::string bytes;
  // A failed serialization is reported as a status, so Invoke formats it like any other failed
  // call.
  if (!request.SerializeToString(&bytes)) {
    return {grpc::StatusCode::INTERNAL, "Failed to serialize message"};
  }
  // The slice holds its own copy of the bytes, and the byte buffer refers to that slice.
  grpc::Slice slice(bytes);
  grpc::ByteBuffer sent(&slice, 1);
  grpc::ByteBuffer received;
  // RpcMethod keeps the pointer and not a copy of the name, so `method` has to outlive the call;
  // it does, since this function blocks.
  const grpc::internal::RpcMethod rpc(method.c_str(), nullptr,
                                      grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Status st;
  {
    // A stalled sibling holds this worker, not the pool: it gets a stand-in.
    service::BlockingScope blocking;
    // The scope around this statement covers just the wait. Parsing the answer below is this
    // worker's own work and runs after the scope has ended.
    st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.get(), rpc, call, sent, &received);
  }
  // `received` holds an answer only when the call succeeded, so the status is checked before the
  // buffer is read.
  if (!st.ok()) return st;
  grpc::ProtoBufferReader reader(&received);
  // The reader can fail on its own, for instance when the received buffer cannot be unpacked; its
  // status then stands for the call.
  if (!reader.status().ok()) return reader.status();
  if (!response->ParseFromZeroCopyStream(&reader)) {
    return {grpc::StatusCode::INTERNAL, response->InitializationErrorString()};
  }
  return st;
}

}  // namespace

// Creates an empty slot per sibling and dials nothing, so construction itself cannot fail; New
// does the dialling. A Timeout of 0 or below selects the 120 second default. The timeout is read
// from cfg_, the already moved-into member, which works because cfg_ is declared before timeout_.
Client::Client(std::shared_ptr<service::etcd::Client> etcd, service::config::APIConfig cfg,
               ClientOptions options)
    : etcd_(std::move(etcd)),
      cfg_(std::move(cfg)),
      options_(std::move(options)),
      timeout_(cfg_.Timeout > 0 ? std::chrono::seconds(cfg_.Timeout) : kDefaultTimeout) {
  for (const char* name :
       {kSpm, kCore, kFlow, kWarning, kDriver, kDataService, kFlowEngine, kReport}) {
    // A Sibling holds a mutex and cannot be moved, so the vector stores pointers. This also keeps
    // the addresses that Find returns stable.
    auto s = std::make_unique<Sibling>();
    s->name = name;
    siblings_.push_back(std::move(s));
  }
}

// Does nothing for slots the cleanup has already emptied, so running both is fine.
Client::~Client() { CloseAll(); }

// Dials the slots in list order. On a fatal failure the connections made so far are closed before
// the error is returned, so the caller gets either a usable client with its cleanup or nothing to
// release.
service::Result<std::pair<std::shared_ptr<Client>, Cleanup>> Client::New(
    std::shared_ptr<service::etcd::Client> etcd, const service::config::APIConfig& cfg,
    ClientOptions options) {
  std::shared_ptr<Client> client(new Client(std::move(etcd), cfg, std::move(options)));
  for (auto& sibling : client->siblings_) {
    auto conn = client->Dial(sibling->name);
    if (!conn.ok()) {
      // Construction goes on without the flow engine; Run dials it again.
      if (sibling->name == kFlowEngine) continue;
      client->CloseAll();
      return std::move(conn).error();
    }
    // No other thread knows the client yet, but this keeps the rule that `conn` is read and
    // written only under the slot's mutex.
    std::lock_guard lock(sibling->mu);
    sibling->conn = std::move(*conn);
  }
  // The cleanup owns a reference, so the client lives at least as long as the cleanup function
  // does, even if the caller drops its own pointer first.
  Cleanup cleanup = [client] { client->CloseAll(); };
  return std::make_pair(client, std::move(cleanup));
}

// Empties each slot under its lock but closes the connection outside it, so a slow close does not
// hold up threads in Conn. A close error is logged and the loop goes on to the next sibling. An
// emptied slot is dialled again if Conn is called later.
void Client::CloseAll() {
  for (auto& sibling : siblings_) {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(sibling->mu);
      conn = std::move(sibling->conn);
    }
    if (!conn) continue;
    if (auto st = conn->Close(); !st.ok()) {
      service::logger::Errorf(kLogGrpcClose, st.error().Error());
    }
  }
}

// Bounded by the client's own timeout on a background context, not by the deadline of the request
// that happens to need the connection. The result is not stored; New and Conn put it into the
// slot.
service::Result<std::shared_ptr<Connection>> Client::Dial(const std::string& service) const {
  // The configuration holds the secret key, so it is logged through ToPrintable; do not log cfg_
  // directly.
  service::logger::Infof(kLogGrpcClient, service, service::config::ToPrintable(cfg_).dump());
  auto ctx = service::Context::Background().WithTimeout(timeout_);
  auto conn = Connection::Dial(ctx, etcd_, options_.registry_namespace, service,
                               FilterMetadata(cfg_, service));
  if (!conn.ok()) return NewClientError(service::Sprintf(kErrDial, conn.error().Error()));
  return conn;
}

// Needs no lock: the list is filled in the constructor and its entries are never added, removed or
// renamed afterwards. An unknown name gives null.
Client::Sibling* Client::Find(std::string_view service) {
  for (auto& s : siblings_) {
    if (s->name == service) return s.get();
  }
  return nullptr;
}

// The slot's lock is held while dialling, so threads that find the slot empty at the same time
// make one connection: the first dials, the others wait and take its result. Calls to other
// siblings are not held up.
service::Result<std::shared_ptr<Connection>> Client::Conn(std::string_view service) {
  Sibling* sibling = Find(service);
  if (sibling == nullptr) return NewClientError(kErrNoClient);
  std::lock_guard lock(sibling->mu);
  if (!sibling->conn) {
    auto conn = Dial(sibling->name);
    // The caller sees the short text, while the dial error stays reachable as its cause. A failed
    // dial leaves the slot empty, so the next call tries again.
    if (!conn.ok()) return NewClientError(kErrNoClient, service::CauseOf(conn.error()));
    sibling->conn = std::move(*conn);
  }
  return sibling->conn;
}

// The order of steps matters: metadata and token first, then the channel, then the deadline, so
// that time spent on the token is not taken from this call's own timeout.
service::Status Client::Invoke(const CallContext& ctx, std::string_view service, const char* method,
                               const std::optional<std::string>& project,
                               const google::protobuf::Message& request,
                               google::protobuf::Message* response) {
  auto conn = Conn(service);
  if (!conn.ok()) return WrapClientError(kErrGetClient, conn.error());

  // A local copy, so the headers set below do not leak into the caller's context or its other
  // calls.
  Metadata md = ctx.Outgoing();
  // Absent and empty differ: without a value this step sets no project header, as for the tenant
  // token call, while an empty string is set as an empty value, as Run may do.
  if (project) md.Set(kProjectKey, *project);
  // The call is a child of the request's span.
  if (auto parent = service::trace::OutgoingTraceparent(ctx.Ctx().Values()); !parent.empty()) {
    md.Set(service::trace::kTraceparent, std::move(parent));
  }
  const std::string_view m(method);
  // Token calls must go out without a token. Token holds token_mu_ while it fetches, so asking for
  // one here would lock the same mutex twice on one thread and never return.
  if (m != kMethodSpmGetToken && m != kMethodAppGetToken) {
    bool has_token = false;
    if (const auto* values = md.Values(kAuthorizationKey)) {
      // A forwarded header with only empty values counts as no token, so the client's own token
      // replaces it.
      for (const auto& v : *values) has_token = has_token || !v.empty();
    }
    if (!has_token) {
      auto token = Token(ctx);
      if (!token.ok()) return WrapClientError(kErrRequest, token.error());
      md.Set(kAuthorizationKey, *token);
    }
  }

  auto channel = (*conn)->Pick();
  if (!channel.ok()) {
    // No usable instance is reported as Unavailable in the same words as a failed call, so callers
    // need to handle just one form.
    return NewClientError(service::Sprintf(
        kErrRequest,
        StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE, channel.error().Error()))));
  }

  // Shared with the cancellation callback, which may still run after the call.
  auto call = std::make_shared<grpc::ClientContext>();
  // The earlier of two limits applies: with a client timeout of 30 s and a caller that has 500 ms
  // left, the call gets 500 ms.
  auto deadline = std::chrono::system_clock::now() + timeout_;
  if (const auto& d = ctx.Ctx().Deadline()) {
    // The context's deadline is measured on service::Clock while gRPC is given system time here,
    // so the remaining time is carried over rather than the time point. A deadline already reached
    // gives a point in the past, and the call ends with DeadlineExceeded.
    auto caller =
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - service::Clock::now());
    if (caller < deadline) deadline = caller;
  }
  call->set_deadline(deadline);
  for (const auto& [key, values] : md.All()) {
    // A key may hold several values and each is sent as its own entry. Metadata has to be added
    // before the call starts.
    for (const auto& v : values) call->AddMetadata(key, v);
  }
  uint64_t subscription = 0;
  const auto& cancel = ctx.Ctx().CancelSource();
  // Subscribed before the blocking call, so a cancellation from another thread can end the wait.
  // The callback holds a reference to the call object, not to this stack frame.
  if (cancel) subscription = cancel->Subscribe([call] { call->TryCancel(); });
  grpc::Status st = UnaryCall(*channel, method, call.get(), request, response);
  if (cancel) cancel->Unsubscribe(subscription);
  if (!st.ok()) return NewClientError(service::Sprintf(kErrRequest, StatusText(st)));
  return service::Ok();
}

// `out` and `count` are written only after the envelope reports success, so a refused answer
// leaves them as the caller had them.
service::Result<std::string> Client::Call(const CallContext& ctx, std::string_view service,
                                          const char* method, const std::string& project,
                                          const google::protobuf::Message& request,
                                          nlohmann::json* out, int64_t* count) {
  api::Response resp;
  if (auto st = Invoke(ctx, service, method, ProjectOrDefault(project), request, &resp); !st.ok()) {
    return std::move(st).error();
  }
  if (!resp.status()) {
    // A refusal has two texts: `info` is what the user sees, and the detail travels in the cause.
    return NewClientError(
        resp.info(),
        service::CauseOf(NewClientError(service::Sprintf(kErrNotSuccess, resp.detail()))));
  }
  // Without `out` the result is not parsed, so bytes that are not JSON pass through to the caller.
  // Parsing has to come before the move below, which empties the result.
  if (out != nullptr) {
    if (std::string err; !service::ParseJSON(resp.result(), out, &err)) {
      return NewClientError(service::Sprintf(kErrDecodeResult, err));
    }
  }
  if (count != nullptr) *count = resp.count();
  // Moved out: a group's answer can be many megabytes.
  return std::move(*resp.mutable_result());
}

// The lock is held through the fetch, so threads arriving with an expired token wait and then use
// the one just fetched. The expiry second itself counts as expired: with expiresAt 1000, the token
// is used at 999 and fetched again at 1000.
service::Result<std::string> Client::Token(const CallContext& ctx) {
  std::lock_guard lock(token_mu_);
  const int64_t now = options_.now ? options_.now() : UnixNow();
  if (token_ && now < token_->expiresAt) return token_->accessToken;
  auto fresh = FetchToken(ctx);
  // token_ is assigned only after success, so the next caller simply tries the fetch again.
  if (!fresh.ok()) return std::move(fresh).error();
  token_ = std::move(*fresh);
  return token_->accessToken;
}

// Called with token_mu_ held. It returns the token and leaves storing it to Token.
service::Result<AccessToken> Client::FetchToken(const CallContext& ctx) {
  api::TokenRequest req;
  req.set_ak(cfg_.AK);
  req.set_sk(cfg_.SK);
  api::Response resp;
  service::Status st;
  // A tenant key gets its token from spm without a project; a project key gets it from core under
  // the configured ProjectId, not under the project of the call that needs the token.
  if (cfg_.Type == kTokenTenant) {
    st = Invoke(ctx, kSpm, kMethodSpmGetToken, std::nullopt, req, &resp);
  } else if (cfg_.Type == kTokenProject) {
    st = Invoke(ctx, kCore, kMethodAppGetToken, cfg_.ProjectId, req, &resp);
  } else {
    return NewClientError(kErrUnknownKeyType);
  }
  if (!st.ok()) return std::move(st).error();
  if (!resp.status()) {
    return NewClientError(
        service::Sprintf(kErrTokenNotSuccess, resp.ShortDebugString(), resp.detail()));
  }
  try {
    nlohmann::json j;
    if (std::string err; !service::ParseJSON(resp.result(), &j, &err)) {
      return NewClientError(service::Sprintf(kErrDecodeToken, err));
    }
    AccessToken t;
    // at() and get() throw when a field is missing or has the wrong type. The catch turns that
    // into an error, so a partly filled token is never cached.
    t.tokenType = j.at("tokenType").get<std::string>();
    t.expiresAt = j.at("expiresAt").get<int64_t>();
    t.accessToken = j.at("accessToken").get<std::string>();
    return t;
  } catch (const nlohmann::json::exception& e) {
    return NewClientError(service::Sprintf(kErrDecodeToken, e.what()));
  }
}

// ---- calls ----

service::Result<std::string> Client::GetTableSchema(const CallContext& ctx,
                                                    const std::string& project,
                                                    const std::string& id, nlohmann::json* out) {
  // Checked before Call, so a bad argument costs neither a token fetch nor a network call. The
  // other methods follow the same pattern.
  if (id.empty()) return NewClientError(kErrEmptyId);
  api::GetOrDeleteRequest req;
  req.set_id(id);
  return Call(ctx, kCore, kMethodTableSchemaGet, project, req, out);
}

// Only `group` is required here; an empty driver is sent as it is. The raw text from Call is
// dropped, since the caller reads `out`.
service::Status Client::QueryTableSchemaDeviceByDriverAndGroup(const CallContext& ctx,
                                                               const std::string& project,
                                                               const std::string& driver,
                                                               const std::string& group,
                                                               nlohmann::json* out) {
  if (group.empty()) return NewClientError(kErrEmptyGroup);
  core::GetDeviceRequest req;
  req.set_driver(driver);
  req.set_group(group);
  auto r = Call(ctx, kCore, kMethodDeviceByDriverAndGroup, project, req, out);
  if (!r.ok()) return std::move(r).error();
  return service::Ok();
}

service::Result<std::string> Client::QueryTableSchemaDeviceByDriverAndGroupText(
    const CallContext& ctx, const std::string& project, const std::string& driver,
    const std::string& group) {
  if (group.empty()) return NewClientError(kErrEmptyGroup);
  core::GetDeviceRequest req;
  req.set_driver(driver);
  req.set_group(group);
  // The null `out` makes Call skip parsing, so a large answer is moved to the caller without
  // building a JSON tree.
  return Call(ctx, kCore, kMethodDeviceByDriverAndGroup, project, req, nullptr);
}

service::Result<std::string> Client::GetTableData(const CallContext& ctx,
                                                  const std::string& project,
                                                  const std::string& table, const std::string& id,
                                                  nlohmann::json* out) {
  if (table.empty()) return NewClientError(kErrEmptyTable);
  if (id.empty()) return NewClientError(kErrEmptyId);
  core::GetOrDeleteDataRequest req;
  req.set_table(table);
  req.set_id(id);
  return Call(ctx, kCore, kMethodTableDataGet, project, req, out);
}

namespace {

// Shared by the three query methods so that an unencodable query gives them the same error text.
service::Result<std::string> EncodeQuery(const nlohmann::json& query) {
  std::string why;
  auto text = Encode(query, &why);
  if (!text) return NewClientError(service::Sprintf(kErrMarshalQuery, why));
  return *text;
}

}  // namespace

service::Result<int64_t> Client::QueryTableData(const CallContext& ctx, const std::string& project,
                                                const std::string& table,
                                                const nlohmann::json& query, nlohmann::json* out) {
  if (table.empty()) return NewClientError(kErrEmptyTable);
  auto q = EncodeQuery(query);
  if (!q.ok()) return std::move(q).error();
  core::QueryDataRequest req;
  req.set_table(table);
  req.set_query(*q);
  // Filled by Call from the answer's count field, which is separate from the records decoded into
  // `out`.
  int64_t count = 0;
  auto r = Call(ctx, kCore, kMethodTableDataQuery, project, req, out, &count);
  if (!r.ok()) return std::move(r).error();
  return count;
}

service::Result<int64_t> Client::QueryTableDataByTableId(const CallContext& ctx,
                                                         const std::string& project,
                                                         const std::string& table_id,
                                                         const nlohmann::json& query,
                                                         nlohmann::json* out) {
  if (table_id.empty()) return NewClientError(kErrEmptyRecordTable);
  auto q = EncodeQuery(query);
  if (!q.ok()) return std::move(q).error();
  core::QueryDataRequest req;
  // The table's id travels in the same `table` field that QueryTableData uses; the method path
  // tells the service how to read it.
  req.set_table(table_id);
  req.set_query(*q);
  int64_t count = 0;
  auto r = Call(ctx, kCore, kMethodTableDataQueryByTableId, project, req, out, &count);
  if (!r.ok()) return std::move(r).error();
  return count;
}

service::Status Client::UpdateTableData(const CallContext& ctx, const std::string& project,
                                        const std::string& table, const std::string& id,
                                        const nlohmann::json& data, nlohmann::json* out) {
  if (table.empty()) return NewClientError(kErrEmptyTable);
  // Only JSON null counts as missing; an empty object passes and is sent. When several inputs are
  // bad, the table is reported first, then the data, then the id.
  if (data.is_null()) return NewClientError(kErrNoUpdateData);
  if (id.empty()) return NewClientError(kErrEmptyId);
  std::string why;
  auto text = Encode(data, &why);
  if (!text) return NewClientError(kErrMarshalUpdateData);
  core::UpdateDataRequest req;
  req.set_table(table);
  req.set_id(id);
  req.set_data(*text);
  auto r = Call(ctx, kCore, kMethodTableDataUpdate, project, req, out);
  if (!r.ok()) return std::move(r).error();
  return service::Ok();
}

service::Result<std::string> Client::GetUser(const CallContext& ctx, const std::string& project,
                                             const std::string& id, nlohmann::json* out) {
  if (id.empty()) return NewClientError(kErrEmptyId);
  api::GetOrDeleteRequest req;
  req.set_id(id);
  return Call(ctx, kCore, kMethodUserGet, project, req, out);
}

service::Result<int64_t> Client::QueryUser(const CallContext& ctx, const std::string& project,
                                           const nlohmann::json& query, nlohmann::json* out) {
  auto q = EncodeQuery(query);
  if (!q.ok()) return std::move(q).error();
  api::QueryRequest req;
  req.set_query(*q);
  int64_t count = 0;
  auto r = Call(ctx, kCore, kMethodUserQuery, project, req, out, &count);
  if (!r.ok()) return std::move(r).error();
  return count;
}

service::Status Client::CreateLog(const CallContext& ctx, const std::string& project,
                                  const nlohmann::json& log, nlohmann::json* out) {
  // As in UpdateTableData, null is refused but an empty object is sent.
  if (log.is_null()) return NewClientError(kErrNoInsertData);
  std::string why;
  auto text = Encode(log, &why);
  if (!text) return NewClientError(kErrMarshalInsertData);
  api::CreateRequest req;
  req.set_data(*text);
  auto r = Call(ctx, kCore, kMethodLogCreate, project, req, out);
  if (!r.ok()) return std::move(r).error();
  return service::Ok();
}

service::Result<std::string> Client::BatchCommand(const CallContext& ctx,
                                                  const std::string& project,
                                                  const nlohmann::json& config) {
  std::string why;
  auto text = Encode(config, &why);
  if (!text) return NewClientError(service::Sprintf(kErrMarshalCommand, why));
  api::CreateRequest req;
  req.set_data(*text);
  nlohmann::json id;
  auto r = Call(ctx, kDriver, kMethodBatchCommand, project, req, &id);
  if (!r.ok()) return std::move(r).error();
  // The answer can be valid JSON and still not be a string, such as a number. Without this check
  // get() would throw out of a method that reports failures through its result.
  if (!id.is_string()) return NewClientError(kErrBatchIdNotText);
  return id.get<std::string>();
}

// The decoded outcome is returned in whatever JSON form the driver service gave it; only a refused
// or undecodable answer is an error.
service::Result<nlohmann::json> Client::ChangeCommand(const CallContext& ctx,
                                                      const std::string& project,
                                                      const nlohmann::json& command) {
  std::string why;
  auto text = Encode(command, &why);
  if (!text) return NewClientError(service::Sprintf(kErrMarshalCommand, why));
  api::UpdateRequest req;
  req.set_data(*text);
  nlohmann::json outcome;
  auto r = Call(ctx, kDriver, kMethodChangeCommand, project, req, &outcome);
  if (!r.ok()) return std::move(r).error();
  return outcome;
}

service::Result<engine::RunResponse> Client::Run(const CallContext& ctx, const std::string& project,
                                                 const std::string& config,
                                                 const std::string& element,
                                                 const nlohmann::json& variables) {
  std::string why;
  auto vars = Encode(variables, &why);
  if (!vars) return NewClientError(service::Sprintf(kErrMarshalVariables, why));
  engine::RunRequest req;
  req.set_projectid(project);
  req.set_config(config);
  req.set_element(element);
  req.set_variables(*vars);
  engine::RunResponse resp;
  // The engine answers with its own message rather than the api::Response envelope, so Call cannot
  // be used. The project goes both into the request and into the metadata, without the "default"
  // fallback.
  if (auto st = Invoke(ctx, kFlowEngine, kMethodEngineRun, project, req, &resp); !st.ok()) {
    // Puts the run prefix in front of the text Invoke produced, so the message names both the
    // failed run and the reason.
    return WrapClientError(kErrRun, st.error());
  }
  return resp;
}

}  // namespace apiclient
