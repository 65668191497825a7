/*
 * Reads project, token and body from a request and writes the answer as one JSON text, as a
 * streamed array or as an error body. Apostrophes in parsed request JSON are stored as a
 * plain-text mark, which AnswerText turns back on the way out, so both sides must use the same
 * mark. Errors go through ResJSON and ResText like ordinary answers. Whole and streamed answers
 * both abort the context, but only whole ones leave their text under kResBodyKey.
 */
#include "service/response/response.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "service/compress/compress.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace service::response {

namespace {

constexpr char kParseFirst[] = "解析请求参数发生错误 - %s";
constexpr char kParseEncode[] = "替换图片项目标识时序列化请求参数发生错误 - %s";
constexpr char kParseSecond[] = "替换特殊符号时解序列化请求参数发生错误 - %s";
// It has no backslash, so a JSON parser keeps it as six ordinary characters instead of decoding
// it.
constexpr char kApostropheMark[] = "u+0027";
constexpr char kProjectPlaceholder[] = "__project_id__";
constexpr char kDefaultProject[] = "default";
constexpr char kBusy[] = "服务器繁忙，请稍后重试";

// A header that is present wins even when it is empty; the query is then not consulted.
std::string HeaderOrQuery(const HttpContext& c, const char* name) {
  if (auto h = c.GetHeader(name)) return *h;
  if (auto q = c.Query(name)) return *q;
  return {};
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains `from` is not replaced
    // again.
    pos += to.size();
  }
}

// The prefix match is case-sensitive. "Bearer abc" gives "abc"; a bare "abc" gives an empty string
// when the prefix is required and "abc" otherwise.
std::string StripBearer(const std::string& v, bool required) {
  constexpr std::string_view kBearer = "Bearer ";
  if (v.starts_with(kBearer)) return v.substr(kBearer.size());
  return required ? std::string() : v;
}

}  // namespace

std::string GetProjectID(const HttpContext& c) {
  std::string p = HeaderOrQuery(c, "x-request-project");
  return p.empty() ? kDefaultProject : p;
}

std::string GetProjectName(const HttpContext& c) { return GetProjectID(c); }

std::string GetToken(const HttpContext& c) {
  // An Authorization header without the prefix yields an empty token and does not fall back to the
  // query.
  if (auto h = c.GetHeader("Authorization")) return StripBearer(*h, true);
  if (auto q = c.Query("token")) return StripBearer(*q, false);
  return {};
}

std::string GetRequestType(const HttpContext& c) {
  auto h = c.GetHeader("Request-Type");
  return h && !h->empty() ? *h : "user";
}

std::string GetClientIP(const HttpContext& c) { return c.Request().remote_ip; }

Result<std::string> ReadBody(const HttpContext& c) {
  std::string encoding = c.GetHeader("Content-Encoding").value_or("");
  // Content codings are case-insensitive. The lambda takes unsigned char because tolower is
  // undefined for negative values.
  std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  if (encoding.empty() || encoding == "identity") return c.Request().body;
  if (encoding != "gzip" && encoding != "x-gzip" && encoding != "deflate") {
    return New400Response(400, "read body: unsupported Content-Encoding \"%s\"", encoding);
  }
  const size_t limit = c.Request().body_limit > 0 ? c.Request().body_limit : kMaxInflatedBody;
  // The inflated copy takes its memory from the server's budget for bodies.
  const auto& share = c.Request().body_share;
  // A refused budget and broken data both come back as a failed result; this flag tells them
  // apart, so the first keeps its 503 and the second becomes a 400. Without a share there is no
  // budget to ask.
  bool refused = false;
  auto body = service::compress::Inflate(c.Request().body, limit, [&](size_t size) -> Status {
    if (!share || share->Take(size)) return Ok();
    refused = true;
    return NewResponse(503, 503, nlohmann::json::object(), kBusy);
  });
  if (refused) return std::move(body).error();
  if (!body.ok()) return New400Response(400, "read body: %s", body.error().Error());
  return body;
}

Status ParseJSONValue(const HttpContext& c, nlohmann::json* out) {
  auto body = ReadBody(c);
  if (!body.ok()) {
    // No room for the decoded body now: the request may be retried as it is.
    if (body.error().StatusCode == 503) return std::move(body).error();
    return New400Response(100020001, kParseFirst, body.error().Error());
  }
  nlohmann::json first;
  if (std::string err; !service::ParseJSON(*body, &first, &err)) {
    return New400Response(100020001, kParseFirst, err);
  }
  std::string encoded;
  try {
    // nlohmann's dump throws on strings that are not valid UTF-8.
    encoded = first.dump();
  } catch (const std::exception& e) {
    return New400Response(100020001, kParseEncode, e.what());
  }
  ReplaceAll(encoded, "'", kApostropheMark);
  if (std::string err; !service::ParseJSON(encoded, out, &err)) {
    return New400Response(100020001, kParseSecond, err);
  }
  return Ok();
}

void ResText(HttpContext& c, int status, const std::string& content_type, std::string text) {
  // Has to come before the next line, which moves the text away.
  c.Set(kResBodyKey, text);
  c.Data(status, content_type, std::move(text));
  c.Abort();
}

namespace {

// The text rules of a JSON answer: "__project_id__" becomes the project id
// (GET answers only, `project` set) and "u+0027" an apostrophe.
class AnswerText {
 public:
  explicit AnswerText(const HttpContext& c) {
    if (c.Request().method == "GET") {
      // The project id lands inside JSON strings: write it escaped so that a
      // header value can neither break nor add to the answer.
      std::string escaped = service::ToJSON(nlohmann::json(GetProjectID(c)));
      // Drops the surrounding quotes and keeps the escapes: the id a"b is inserted as a\"b.
      project_ = escaped.substr(1, escaped.size() - 2);
    }
  }

  std::string operator()(const nlohmann::json& value) const {
    std::string text = service::ToJSON(value);
    if (project_) ReplaceAll(text, kProjectPlaceholder, *project_);
    // Runs after the project id has gone in, so a mark inside the id is turned into an apostrophe
    // too.
    ReplaceAll(text, kApostropheMark, "'");
    return text;
  }

 private:
  std::optional<std::string> project_;
};

}  // namespace

void ResJSON(HttpContext& c, int status, const nlohmann::json& value) {
  ResText(c, status, kContentTypeJSON, AnswerText(c)(value));
}

void ResJSONPages(HttpContext& c, int status, nlohmann::json first, NextPage next) {
  // The rules and the first page are captured by value, so the producer holds no reference to the
  // context.
  auto produce = [text = AnswerText(c), first = std::move(first),
                  next = std::move(next)](server::BodyWriter& out) mutable -> Status {
    // "[", then each page's elements (its own text without the brackets),
    // comma-separated across pages, then "]". Elements never hold the
    // placeholder or mark across a page's edge, so the rules apply per page.
    bool any = false;
    // The bracket waits here and goes out with the first elements: pages [1,2] and [3] are written
    // as "[1,2", ",3" and "]", and no elements at all give "[]".
    std::string pending = "[";
    nlohmann::json page = std::move(first);
    for (;;) {
      if (page.is_array() && !page.empty()) {
        std::string elements = text(page);
        // Frees the parsed page before the write, so it is not held in memory beside its text.
        page = nlohmann::json();
        if (any) pending += ',';
        pending.append(elements, 1, elements.size() - 2);
        any = true;
        if (!out.Write(std::move(pending))) return Ok();
        pending.clear();
      }
      if (!next) break;
      auto more = next();
      // Earlier pages may already have been written; the closing bracket is then left out and the
      // error goes to the caller of the producer.
      if (!more.ok()) return std::move(more).error();
      // An empty page marks the end, whereas an empty first page is merely passed over and `next`
      // is still asked.
      if (!more->is_array() || more->empty()) break;
      page = std::move(*more);
    }
    pending += ']';
    out.Write(std::move(pending));
    return Ok();
  };
  c.Stream(status, kContentTypeJSON, std::move(produce));
  c.Abort();
}

std::shared_ptr<const service::i18n::Catalogues> CataloguesOf(const HttpContext& c) {
  const std::any* v = c.Get(kCataloguesKey);
  if (v == nullptr) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the value
  // must have been stored as exactly this shared_ptr type.
  auto p = std::any_cast<std::shared_ptr<const service::i18n::Catalogues>>(v);
  return p ? *p : nullptr;
}

void ResError(HttpContext& c, const ResponseError& input) {
  ResponseError err = input;
  auto log = service::logger::WithContext(c.Ctx());
  // The cause supplies the message only when none was set. It is logged with its stack from status
  // 500 up, by its text alone from 400 to 499, and not at all below that.
  if (err.ERR) {
    if (err.Message.empty()) err.Message = err.ERR->text;
    if (err.StatusCode >= 500) {
      log.WithField("stack", err.ERR->text + "\n" + err.ERR->Stack()).Errorf("%s", err.ERR->text);
    } else if (err.StatusCode >= 400) {
      log.Errorf("%s", err.ERR->text);
    }
  }
  std::string message;
  // The localized text for the code comes first, then the error's own message, and last its
  // generic text.
  if (auto cat = CataloguesOf(c)) {
    message = cat->Localize(c.Ctx().Values().language, std::to_string(err.Code), err.Data);
  }
  if (message.empty()) message = err.Message;
  if (message.empty()) message = err.Error();
  ResJSON(c, err.StatusCode, ErrorBody(err, message));
}

void ResError(HttpContext& c, const std::string& text) {
  ResponseError err;
  err.StatusCode = 400;
  err.Code = 400;
  err.ERR = MakeCause(text);
  err.Message = text;
  ResError(c, err);
}

}  // namespace service::response
