/*
 * Runs a unary gRPC call through a chain of middlewares that ends in the handler, and turns the
 * outcome into a gRPC status. MakeUnaryCall gathers metadata, context and response into one
 * UnaryCall, which the links share and may change; RunUnary starts the chain. The links here
 * identify the caller, turn exceptions into errors, and write errors into the response message.
 * Their order matters: a link only sees errors and exceptions from the links after it.
 */
#include "service/middleware/grpc_middleware.h"

#include <cctype>

#include "service/auth/identify.h"
#include "service/logger/logger.h"
#include "service/server/grpc_context.h"

namespace service::middleware {

namespace {

constexpr char kNoMetadata[] = "无法获取元数据";
constexpr char kNoToken[] = "元数据中无Token认证信息";
constexpr char kNoProject[] = "元数据中无项目id信息";
constexpr char kProjectMismatch[] = "元数据中项目id与认证中项目id不一致";
constexpr char kUnknownTokenType[] = "未知token类型";

// The text goes in as an argument, not as the format, so a percent sign in it would be printed as
// it is.
ResponseError Unauthorized(const char* text) {
  return NewResponse(401, 401, nlohmann::json::object(), "%s", text);
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
  // be; hence the cast through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// For a chain {A, B}, A's `next` runs B and B's `next` runs the handler. A link that returns
// without calling `next` ends the call there. The `next` lambda borrows this frame's variables, so
// a link must not keep it after returning.
Status Step(const UnaryChain& chain, size_t i, UnaryCall& call, const UnaryHandler& handler) {
  if (i == chain.size()) return handler(call);
  return chain[i](call, [&](UnaryCall& c) { return Step(chain, i + 1, c, handler); });
}

// Sets the envelope fields of `msg` by name, whatever its message type.
void FillEnvelope(google::protobuf::Message* msg, int code, const std::string& info,
                  const std::string& detail) {
  if (msg == nullptr) return;
  const auto* d = msg->GetDescriptor();
  const auto* r = msg->GetReflection();
  // Wipes what the handler may have filled in before it failed.
  msg->Clear();
  // Both the name and the type are checked because the reflection setters abort the process on a
  // field of another type. A message without the field simply goes without it.
  if (const auto* f = d->FindFieldByName("status");
      f && f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_BOOL) {
    r->SetBool(msg, f, false);
  }
  if (const auto* f = d->FindFieldByName("code");
      f && f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT32) {
    r->SetInt32(msg, f, code);
  }
  if (const auto* f = d->FindFieldByName("info");
      f && f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
    r->SetString(msg, f, info);
  }
  if (const auto* f = d->FindFieldByName("detail");
      f && f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
    r->SetString(msg, f, detail);
  }
}

}  // namespace

// `key` must be lower case, as MakeUnaryCall stores the keys that way. An absent key and an empty
// value look the same to the caller.
std::string UnaryCall::First(const std::string& key) const {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : it->second;
}

UnaryCall MakeUnaryCall(const grpc::ServerContextBase& server_ctx, std::string method,
                        google::protobuf::Message* response, std::chrono::seconds timeout) {
  UnaryCall call;
  call.method = std::move(method);
  for (const auto& [k, v] : server_ctx.client_metadata()) {
    // gRPC's string references are not null-terminated, so the sizes are passed along.
    call.metadata.emplace(Lower(std::string(k.data(), k.size())), std::string(v.data(), v.size()));
  }
  call.ctx = service::server::CallContext(server_ctx, timeout);
  call.response = response;
  return call;
}

// Codes outside the cases below, such as 400 or 404, stay UNKNOWN. With UnaryError in the chain,
// errors from the links inside it arrive here as OK, since they already sit in the response.
grpc::Status RunUnary(const UnaryChain& chain, UnaryCall& call, const UnaryHandler& handler) {
  Status st = Step(chain, 0, call, handler);
  if (st.ok()) return grpc::Status::OK;
  const auto& err = st.error();
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  if (err.StatusCode == 401) code = grpc::StatusCode::UNAUTHENTICATED;
  if (err.StatusCode == 429) code = grpc::StatusCode::RESOURCE_EXHAUSTED;
  if (err.StatusCode >= 500) code = grpc::StatusCode::INTERNAL;
  return {code, err.Error()};
}

// A plain prefix test on the method name: "/a.B/" covers all methods of that service, and an empty
// list skips nothing.
Skipper AllowOperationSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const UnaryCall& call) {
    for (const auto& p : prefixes) {
      if (call.method.starts_with(p)) return true;
    }
    return false;
  };
}

UnaryMiddleware GrpcTokenMiddleware(std::shared_ptr<service::auth::Auther> auther,
                                    std::string root_user, Skipper skip) {
  // Built once here and kept in the returned middleware, so calls share the same prepared errors.
  service::auth::TokenRule rule{.no_token = Unauthorized(kNoToken),
                                .no_project = Unauthorized(kNoProject),
                                .wrong_project = Unauthorized(kProjectMismatch),
                                .unknown_kind = Unauthorized(kUnknownTokenType),
                                .spm_user = std::move(root_user)};
  return [auther = std::move(auther), rule = std::move(rule), skip = std::move(skip)](
             UnaryCall& call, const UnaryHandler& next) -> Status {
    if (skip && skip(call)) return next(call);
    if (call.metadata.empty()) return Unauthorized(kNoMetadata);
    const std::string project = call.First("x-request-project");
    const std::string token = call.First("authorization");
    if (!token.empty()) {
      // Names the method and project but leaves the token out of the log.
      service::logger::WithContext(call.ctx).Debugf("grpc call %s for project %s", call.method,
                                                    project);
    }
    auto who = service::auth::Identify(call.ctx, *auther, rule, token, project);
    if (!who.ok()) return std::move(who).error();
    // Handlers see the project token an "spm" token was exchanged for.
    if (who->issued) {
      call.metadata = {{"x-request-project", project}, {"authorization", who->token}};
    }
    // Filled in before `next`, so later links and the handler can read the caller from the
    // context. Calls let through by `skip` arrive without these being set here.
    call.ctx.Values().project_id = who->project_id;
    call.ctx.Values().token = who->token;
    call.ctx.Values().user_id = who->user_id;
    return next(call);
  };
}

UnaryMiddleware GrpcRecovery() {
  // Catches only what is thrown inside `next`; links placed before this one then see an ordinary
  // error Status.
  return [](UnaryCall& call, const UnaryHandler& next) -> Status {
    try {
      return next(call);
    } catch (const std::exception& e) {
      auto cause = MakeCause(e.what());
      service::logger::WithContext(call.ctx)
          .WithField("stack", cause->Stack())
          .Errorf("[panic]: %v", e.what());
      return InternalError(Sprintf("panic: %s", e.what()));
    } catch (...) {
      return InternalError("panic: unknown fault");
    }
  };
}

UnaryMiddleware UnaryError(std::shared_ptr<const service::i18n::Catalogues> catalogues) {
  return [catalogues = std::move(catalogues)](UnaryCall& call, const UnaryHandler& next) -> Status {
    Status st = next(call);
    if (st.ok()) return st;
    ResponseError err = st.error();
    // An error that carries only a cause would leave the client an empty message, so the cause's
    // text stands in.
    if (err.ERR && err.Message.empty()) err.Message = err.ERR->text;
    auto log = service::logger::WithContext(call.ctx);
    if (err.StatusCode >= 500) {
      log.WithField("stack", err.ERR ? err.ERR->Stack() : "").Errorf("%s", err.Error());
    } else {
      log.Errorf("%s", err.Error());
    }
    std::string lang = call.First("lang");
    if (lang.empty()) lang = service::i18n::kDefaultLanguage;
    // Without catalogues, or with a language they lack, the untranslated message is sent with the
    // fixed code 400.
    if (catalogues && catalogues->Has(lang)) {
      // The error code is the lookup key, so 401 is looked up as "401"; without a translation the
      // error's own message is used.
      std::string info = catalogues->Localize(lang, std::to_string(err.Code), err.Data);
      if (info.empty()) info = err.Message;
      FillEnvelope(call.response, err.Code, info, err.Error());
    } else {
      FillEnvelope(call.response, 400, err.Message, err.Error());
    }
    // gRPC does not deliver the response message of a unary call that ends in an error status, so
    // the call must succeed for the client to receive the envelope.
    return Ok();
  };
}

}  // namespace service::middleware
