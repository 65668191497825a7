/*
 * Keeps the state of one HTTP request while its handlers run: the request, route parameters,
 * values shared between handlers, and the answer. SetRoute installs the chain and Next walks it.
 * Handlers record their answer with Data or Stream, which only fill in the response and send
 * nothing.
 */
#include "service/server/http_context.h"

#include <strings.h>

namespace service::server {

namespace {
// Lengths are compared first, so a name never matches a longer one that merely begins with it.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void HttpHeaders::Add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Set(std::string name, std::string value) {
  // Removes every entry of that name, so one value remains however often it was added. This must
  // precede the move, which empties name.
  Remove(name);
  items_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return IEquals(kv.first, name); });
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (IEquals(k, name)) return v;
  }
  return std::nullopt;
}

HttpContext::HttpContext(HttpRequest request, Context ctx)
    : request_(std::move(request)), ctx_(std::move(ctx)) {}

std::string HttpContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> HttpContext::Query(std::string_view name) const {
  // Parsed on first use and kept, so a later change to raw_query is not noticed.
  if (!query_) query_ = ParseQuery(request_.raw_query);
  for (const auto& [k, v] : *query_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> HttpContext::GetHeader(std::string_view name) const {
  return request_.headers.Get(name);
}

const std::any* HttpContext::Get(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void HttpContext::Data(int status, std::string_view content_type, std::string body) {
  response_.status = status;
  response_.headers.Set("Content-Type", std::string(content_type));
  response_.body = std::move(body);
  // Data drops the producer and Stream clears the body, so the last answer recorded replaces the
  // other kind.
  response_.stream = nullptr;
  response_.written = true;
}

void HttpContext::Stream(int status, std::string_view content_type, BodyProducer produce) {
  response_.status = status;
  response_.headers.Set("Content-Type", std::string(content_type));
  response_.body.clear();
  response_.stream = std::move(produce);
  response_.written = true;
}

// index_ is the one-based position in the chain. A handler may call Next itself to run the rest
// inside its own call: with two handlers, the inner call runs the second and leaves index_ at 3,
// so the outer loop steps to 4 and ends without running it twice.
void HttpContext::Next() {
  ++index_;
  while (index_ <= chain_.size()) {
    const HttpHandler* h = chain_[index_ - 1];
    (*h)(*this);
    if (IsAborted()) return;
    ++index_;
  }
}

void HttpContext::SetRoute(std::string full_path,
                           std::vector<std::pair<std::string, std::string>> params,
                           std::vector<const HttpHandler*> chain) {
  full_path_ = std::move(full_path);
  params_ = std::move(params);
  chain_ = std::move(chain);
  index_ = 0;
}

std::string UrlDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // "%2F" gives 2 * 16 + 15 = 47, a slash. An incomplete or non-hex escape is kept as written.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view part = raw.substr(start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      // Only the first "=" separates, so "k=a=b" gives the value "a=b". Decoding after the split
      // keeps an encoded "&" or "=" inside its name or value.
      if (eq == std::string_view::npos) {
        out.emplace_back(UrlDecode(part, true), "");
      } else {
        out.emplace_back(UrlDecode(part.substr(0, eq), true), UrlDecode(part.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  return out;
}

}  // namespace service::server
