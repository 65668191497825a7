/*
 * Turns each operation-service call into one signed request and its answer into a typed value or a
 * coded failure. A public method pairs a request with its own set of codes and hands both to Call,
 * which signs, sends and sorts the outcome, returning a success body as raw text. The method then
 * decodes that text itself, so a 2xx answer can still fail, under the same undecodable code Call
 * uses for a malformed error body. Nothing is kept between calls except the shared client.
 */
#include "internal/bll/operation.h"

#include "internal/entity/decode.h"
#include "service/json/json.h"

namespace internal::bll {

namespace {

using apiclient::operation::PathEscape;
using apiclient::operation::Request;

using service::WrapCode;

// A 2xx body decoded into T; a body that does not fit fails with `code`.
template <class T>
service::Result<T> DecodeAnswer(const std::string& body, int code) {
  auto value = entity::DecodeText<T>(body);
  if (!value.ok()) return WrapCode(value.error(), code);
  return value;
}

}  // namespace

service::Result<std::string> Operation::Call(const service::Context& ctx, const Request& req,
                                             const Codes& codes) const {
  // The signature comes first: if it fails, nothing is sent and the caller sees the sign code.
  const auto& signature = client_->Signature();
  if (!signature.ok()) return WrapCode(signature.error(), codes.sign);
  auto answer = client_->Send(ctx, req, *signature);
  // A zero transport code would not name a failure, so 400 stands in: Services and DeleteContainer
  // report 400 here, Query reports 130010048.
  if (!answer.ok()) return WrapCode(answer.error(), codes.transport ? codes.transport : 400);
  if (answer->Success()) return std::move(answer->body);
  // Anything but an ErrorResult (an HTML error page, say) is undecodable.
  nlohmann::json doc;
  std::string err;
  if (!service::ParseJSON(answer->body, &doc, &err)) {
    return service::New400Response(codes.undecodable, "%s", err);
  }
  // Valid JSON can still be no error result: [] or {"error": "x"} stops here. With no remote
  // message to pass on, the HTTP status is put in the text.
  if (!doc.is_object() || !doc.contains("error") || !doc["error"].is_object()) {
    return service::New400Response(codes.undecodable, "HTTP %d: the answer is not an error result",
                                   static_cast<int>(answer->status));
  }
  auto remote = entity::Decode<entity::ErrorResult>(doc);
  if (!remote.ok()) return WrapCode(remote.error(), codes.undecodable);
  // The remote text is passed as an argument, not as the format, so a percent sign in it stays
  // literal.
  return service::New400Response(codes.remote, "%s", remote->error.message);
}

service::Result<std::pair<int64_t, std::vector<entity::DriverInfo>>> Operation::Query(
    const service::Context& ctx, const std::string& project_id) const {
  static constexpr Codes kCodes{kCodeOperationSign, kCodeOperationUndecodable, kCodeOperationRemote,
                                kCodeOperationTransport};
  auto body =
      Call(ctx, Request{"GET", "/api/backend/driver", {{"projectId", project_id}}, {}}, kCodes);
  if (!body.ok()) return std::move(body).error();
  nlohmann::json doc;
  std::string err;
  if (!service::ParseJSON(*body, &doc, &err)) {
    return service::New400Response(kCodeOperationUndecodable, "%s", err);
  }
  std::vector<entity::DriverInfo> list;
  // A null answer is an empty catalogue, giving count 0 and no entries; an object or a string is
  // refused.
  if (!doc.is_null()) {
    if (!doc.is_array()) {
      return service::New400Response(kCodeOperationUndecodable, "the catalogue is not a list");
    }
    for (const auto& item : doc) {
      auto info = entity::Decode<entity::DriverInfo>(item);
      // One entry that does not decode fails the whole query; no partial list is returned.
      if (!info.ok()) return WrapCode(info.error(), kCodeOperationUndecodable);
      list.push_back(std::move(info).value());
    }
  }
  // Taken before the list is moved into the pair, since a moved-from vector no longer tells its
  // length.
  const auto count = static_cast<int64_t>(list.size());
  return std::make_pair(count, std::move(list));
}

service::Result<std::string> Operation::Install(const service::Context& ctx,
                                                const entity::DriverInstallParam& param) const {
  static constexpr Codes kCodes{kCodeOperationSign, kCodeOperationUndecodable, kCodeOperationRemote,
                                kCodeOperationTransport};
  if (param.instance_id.empty()) {
    return service::New400Response(kCodeInstallNoInstance, kMsgInstallNoInstance);
  }
  nlohmann::json body = param;
  auto answer =
      Call(ctx, Request{"POST", "/api/backend/driver/install", {}, service::ToJSON(body)}, kCodes);
  if (!answer.ok()) return std::move(answer).error();
  auto id = DecodeAnswer<entity::IDResult>(*answer, kCodeOperationUndecodable);
  if (!id.ok()) return std::move(id).error();
  return std::move(id->id);
}

service::Result<entity::InstallInfo> Operation::GetInstallInfo(const service::Context& ctx,
                                                               const std::string& id) const {
  static constexpr Codes kCodes{kCodeOperationSign, kCodeOperationUndecodable, kCodeOperationRemote,
                                kCodeOperationTransport};
  auto answer =
      Call(ctx, Request{"GET", "/api/backend/installInfo/" + PathEscape(id), {}, {}}, kCodes);
  if (!answer.ok()) return std::move(answer).error();
  return DecodeAnswer<entity::InstallInfo>(*answer, kCodeOperationUndecodable);
}

service::Result<entity::ServiceInfo> Operation::Services(const service::Context& ctx) const {
  static constexpr Codes kCodes{kCodeStateSign, kCodeStateUndecodable, kCodeStateRemote, 0};
  auto answer = Call(ctx, Request{"GET", "/api/backend/service", {}, {}}, kCodes);
  if (!answer.ok()) return std::move(answer).error();
  return DecodeAnswer<entity::ServiceInfo>(*answer, kCodeStateUndecodable);
}

service::Status Operation::DeleteContainer(const service::Context& ctx,
                                           const std::string& name) const {
  static constexpr Codes kCodes{kCodeRemoveSign, kCodeRemoveUndecodable, kCodeRemoveRemote, 0};
  auto answer =
      Call(ctx, Request{"DELETE", "/api/backend/driver/" + PathEscape(name), {}, {}}, kCodes);
  // The success body is dropped undecoded, so an empty 204 answer counts as removed.
  if (!answer.ok()) return std::move(answer).error();
  return service::Ok();
}

}  // namespace internal::bll
