#pragma once

// Reading request values and writing answers in the platform's envelope.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/errors/result.h"
#include "service/i18n/catalogue.h"
#include "service/server/http_context.h"

namespace service::response {

using service::server::HttpContext;

// Request keys.
inline constexpr char kResBodyKey[] = "service/res-body";
inline constexpr char kCataloguesKey[] = "service/i18n";

inline constexpr char kContentTypeJSON[] = "application/json; charset=utf-8";

// "x-request-project" header, else the parameter, else "default".
std::string GetProjectID(const HttpContext& c);
// The project name, read the same way.
std::string GetProjectName(const HttpContext& c);
// "Authorization: Bearer <token>", else the "token" parameter (a leading
// "Bearer " removed); a header without "Bearer " yields no token.
std::string GetToken(const HttpContext& c);
// "Request-Type" header, "user" when absent.
std::string GetRequestType(const HttpContext& c);
// The peer's IP address; forwarding headers are not consulted.
std::string GetClientIP(const HttpContext& c);

using service::ErrorBody;

// Largest body ReadBody inflates a compressed request body to when the
// request carries no body limit of its server.
inline constexpr size_t kMaxInflatedBody = 64u << 20;

// The request body as sent, decoded by its "Content-Encoding" (identity,
// gzip, deflate) to at most the server's body limit. Fails on another
// encoding, a corrupt stream or one that inflates past the limit, with a
// text that says why; answers 503 when the request's body share has no room
// for the inflated copy.
Result<std::string> ReadBody(const HttpContext& c);

// Decodes the body (read with ReadBody) into `record`, then turns every apostrophe in any text of
// the record into "u+0027". Errors: 400 / 100020001.
Status ParseJSONValue(const HttpContext& c, nlohmann::json* out);
template <class T>
Status ParseJSON(const HttpContext& c, T* record);

// Writes `value` as the JSON answer: "__project_id__" replaced by the
// request's project id on GET, "u+0027" back to an apostrophe; the body is
// remembered under kResBodyKey. Stops the chain.
void ResJSON(HttpContext& c, int status, const nlohmann::json& value);
// The pages of a JSON array answer after the first: each call gives the next
// page as an array; an empty array ends the answer.
using NextPage = std::function<Result<nlohmann::json>()>;
// Writes the JSON array `first` followed by the elements of every page `next`
// gives, as one array written page by page (a chunked body), with the same
// text rules as ResJSON; only one page is held at a time. The status and
// headers go out before the second page is read, so a later page's error
// cuts the body (the client sees an incomplete answer; the error is logged).
// The body is not remembered under kResBodyKey. Stops the chain.
void ResJSONPages(HttpContext& c, int status, nlohmann::json first, NextPage next);
// A text answer of the given content type, remembered the same way.
void ResText(HttpContext& c, int status, const std::string& content_type, std::string text);
// Writes `err` as the error body with its status (localised when the
// request carries catalogues); logs its cause. Stops the chain.
void ResError(HttpContext& c, const ResponseError& err);
// Any other error: 400 / 400 with the text as message.
void ResError(HttpContext& c, const std::string& text);

// The catalogues and language a request carries (set by the localisation
// middleware); null when none.
std::shared_ptr<const service::i18n::Catalogues> CataloguesOf(const HttpContext& c);

template <class T>
Status ParseJSON(const HttpContext& c, T* record) {
  nlohmann::json value;
  if (auto st = ParseJSONValue(c, &value); !st.ok()) return st;
  try {
    *record = value.get<T>();
  } catch (const std::exception& e) {
    return New400Response(100020001, "解析请求参数发生错误 - %s", e.what());
  }
  return Ok();
}

}  // namespace service::response
