#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/result.h"

namespace service::server {

class HttpContext;
// A route handler or a middleware. Middlewares call `c.Next()` to run the
// rest of the chain and may act before and after it; `c.Abort()` stops it.
using HttpHandler = std::function<void(HttpContext&)>;

// Case-insensitive header list that keeps order and repeated names.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  std::optional<std::string> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A request's share of the server's memory for request bodies. What it takes
// is given back when the request ends (the last copy of the request goes).
class BodyShare {
 public:
  virtual ~BodyShare() = default;
  // Takes `bytes` more; false, taking nothing, when the budget has no room.
  virtual bool Take(size_t bytes) = 0;
};

struct HttpRequest {
  std::string method;  // upper case
  std::string path;    // decoded path, without the query
  std::string raw_query;
  HttpHeaders headers;
  std::string body;
  std::string remote_ip;
  // The server's body limit; a compressed body inflates to at most this.
  // 0: none set (ReadBody's own bound applies).
  size_t body_limit = 0;
  // Where a decoded copy of the body takes its memory from; empty: nowhere.
  std::shared_ptr<BodyShare> body_share;
};

// Where the pieces of an answer written in pieces go.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends `piece` after the pieces before it. Waits while the piece before
  // is still being sent, so a producer holds at most one piece beside the
  // one on the wire. False when the connection is gone: stop producing.
  virtual bool Write(std::string piece) = 0;
};

// Produces an answer's body piece by piece, on the request's worker after the
// handler chain has set the status and headers, while the request's context
// still holds. An error after the head went out cannot be answered any more:
// the body is cut (the connection closes before the body's end) and the
// error is logged.
using BodyProducer = std::function<Status(BodyWriter&)>;

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  bool written = false;
  // When set, the body is written in pieces by this producer (HTTP/1.1:
  // chunked) and `body` is not sent.
  BodyProducer stream;
};

// One request travelling through the middleware chain and its handler. Used
// by one thread at a time.
class HttpContext {
 public:
  HttpContext(HttpRequest request, Context ctx);

  HttpRequest& Request() { return request_; }
  const HttpRequest& Request() const { return request_; }
  HttpResponse& Response() { return response_; }
  const HttpResponse& Response() const { return response_; }
  // The request context handed to business calls.
  service::Context& Ctx() { return ctx_; }

  // Path parameter ":name" or "*name" of the matched route ("" when absent).
  std::string Param(std::string_view name) const;
  // First value of a query parameter.
  std::optional<std::string> Query(std::string_view name) const;
  std::optional<std::string> GetHeader(std::string_view name) const;
  const std::string& FullPath() const { return full_path_; }

  // Request-scoped values shared by middlewares and handlers.
  void Set(const std::string& key, std::any value) { keys_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;

  // Writes a whole answer; the chain goes on unless the caller aborts.
  void Data(int status, std::string_view content_type, std::string body);
  // Answers with a body that `produce` writes in pieces once the chain has
  // ended (see BodyProducer); the chain goes on unless the caller aborts.
  void Stream(int status, std::string_view content_type, BodyProducer produce);
  void Header(std::string name, std::string value) {
    response_.headers.Set(std::move(name), std::move(value));
  }

  void Next();
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }

  // Set by the engine when routing.
  void SetRoute(std::string full_path, std::vector<std::pair<std::string, std::string>> params,
                std::vector<const HttpHandler*> chain);

 private:
  static constexpr size_t kAborted = static_cast<size_t>(1) << 30;

  HttpRequest request_;
  HttpResponse response_;
  service::Context ctx_;
  std::string full_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  std::map<std::string, std::any> keys_;
  std::vector<const HttpHandler*> chain_;
  size_t index_ = 0;
};

// Percent-decoding of a URL component; `plus_as_space` for query strings.
std::string UrlDecode(std::string_view s, bool plus_as_space);
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace service::server
