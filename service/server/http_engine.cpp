/*
 * Matches a request's method and path against the registered routes and runs the handlers that
 * belong to it. Paths are split at "/" both at registration and at lookup, and among the matching
 * routes the highest rank wins. Handle joins middlewares, the route's own wrappers and its handler
 * into a chain of raw pointers, hands that to the context and starts it with Next. Without a match
 * it tries a trailing-slash redirect, then the no-route handler. No lock guards the lists, so
 * registration must be over before serving starts.
 */
#include "service/server/http_engine.h"

#include "service/errors/errors.h"

namespace service::server {

namespace {

// A trailing slash yields a last empty segment: "/a/" gives "a" and "", "/a" just "a". MatchRoute
// can thus tell the two forms apart, and the redirect in Handle depends on that.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 1;  // paths begin with "/"
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Rank of a matched route: per segment 2 static, 1 parameter, 0 rest.
using Rank = std::vector<int>;

bool MatchRoute(const std::vector<std::string>& pattern, const std::vector<std::string>& parts,
                std::string_view path, Rank* rank,
                std::vector<std::pair<std::string, std::string>>* params) {
  params->clear();
  rank->clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    const std::string& seg = pattern[i];
    if (!seg.empty() && seg[0] == '*') {
      // The rest of the path including its leading "/".
      size_t offset = 0;
      for (size_t k = 0; k < i; ++k) offset += 1 + parts[k].size();
      if (i >= parts.size() && offset != path.size()) return false;
      params->emplace_back(seg.substr(1), std::string(path.substr(offset)));
      rank->push_back(0);
      return true;
    }
    if (i >= parts.size()) return false;
    if (!seg.empty() && seg[0] == ':') {
      // A parameter needs at least one character, so "/driver/driver//schema" does not match ":id"
      // with an empty id.
      if (parts[i].empty()) return false;
      params->emplace_back(seg.substr(1), parts[i]);
      rank->push_back(1);
    } else if (seg == parts[i]) {
      rank->push_back(2);
    } else {
      return false;
    }
  }
  return pattern.size() == parts.size();
}

// `in` with every byte for which `plain` is false percent-encoded.
template <class Plain>
std::string PercentEncode(std::string_view in, Plain plain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  // Unsigned, because a negative char from a byte of 0x80 or more would index outside kHex.
  for (unsigned char c : in) {
    if (plain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// `path` (decoded) as it may stand in a Location header: bytes outside the
// characters a path may carry unencoded are percent-encoded, so a decoded
// line break or quote goes back on the wire as %0D%0A, never raw.
std::string EncodePath(std::string_view path) {
  return PercentEncode(path, [](unsigned char c) {
    // "%", "?" and "#" are not in the list: a decoded one must be encoded again, or the client
    // would read it as an escape, a query or a fragment.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
               std::string_view::npos;
  });
}

// The raw query as received, with any byte that may not stand in a header
// value percent-encoded.
std::string EncodeQuery(std::string_view query) {
  // "%" passes unchanged, since the query was never decoded: "%0d" stays "%0d" instead of becoming
  // "%250d".
  return PercentEncode(query, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

HttpEngine::HttpEngine()
    : no_route_(std::make_shared<HttpHandler>([](HttpContext& c) {
        const auto& e = service::ErrRouteNotFound();
        nlohmann::json body = {
            {"code", e.Code}, {"message", e.Message}, {"field", ""}, {"detail", e.Error()}};
        c.Data(e.StatusCode, "application/json; charset=utf-8", body.dump());
      })) {}

void HttpEngine::Use(HttpHandler middleware) {
  // Held by pointer so that the handler's address, which the chains use, stays the same when the
  // vector grows.
  middlewares_.push_back(std::make_shared<const HttpHandler>(std::move(middleware)));
}

void HttpEngine::UseForPrefix(std::string prefix, HttpHandler middleware) {
  Use([prefix = std::move(prefix), mw = std::move(middleware)](HttpContext& c) {
    if (c.Request().path.starts_with(prefix)) {
      mw(c);
    } else {
      c.Next();
    }
  });
}

void HttpEngine::Add(std::string method, std::string path, HttpHandler handler) {
  routes_.push_back(Route{method,
                          path,
                          SplitPath(path),
                          std::make_shared<const HttpHandler>(std::move(handler)),
                          false,
                          {}});
}

void HttpEngine::AddBare(std::string method, std::string path, HttpHandler handler,
                         std::vector<HttpHandler> own) {
  Route r{method, path, SplitPath(path), std::make_shared<const HttpHandler>(std::move(handler)),
          true,   {}};
  for (auto& h : own) r.own.push_back(std::make_shared<const HttpHandler>(std::move(h)));
  routes_.push_back(std::move(r));
}

void HttpEngine::NoRoute(HttpHandler handler) {
  no_route_ = std::make_shared<const HttpHandler>(std::move(handler));
}

const HttpEngine::Route* HttpEngine::Find(
    std::string_view method, std::string_view path,
    std::vector<std::pair<std::string, std::string>>* params) const {
  if (path.empty() || path[0] != '/') return nullptr;
  auto parts = SplitPath(path);
  const Route* best = nullptr;
  Rank best_rank, rank;
  std::vector<std::pair<std::string, std::string>> p;
  for (const auto& r : routes_) {
    if (r.method != method) continue;
    if (!MatchRoute(r.segments, parts, path, &rank, &p)) continue;
    if (best == nullptr || rank > best_rank) {
      best = &r;
      best_rank = rank;
      *params = p;
    }
  }
  return best;
}

bool HttpEngine::HasRoute(std::string_view method, std::string_view path) const {
  std::vector<std::pair<std::string, std::string>> params;
  return Find(method, path, &params) != nullptr;
}

void HttpEngine::Run(HttpContext& c, const HttpHandler* last, bool bare) const {
  std::vector<const HttpHandler*> chain;
  if (!bare) {
    chain.reserve(middlewares_.size() + 1);
    for (const auto& m : middlewares_) chain.push_back(m.get());
  }
  chain.push_back(last);
  // Copied first because SetRoute replaces the path. For a request without a route it is still
  // empty, which marks it as such to the middlewares.
  std::string full_path = c.FullPath();
  c.SetRoute(std::move(full_path), {}, std::move(chain));
  c.Next();
}

void HttpEngine::Handle(HttpContext& c) const {
  std::vector<std::pair<std::string, std::string>> params;
  const std::string& path = c.Request().path;
  const std::string& method = c.Request().method;
  if (const Route* r = Find(method, path, &params)) {
    std::vector<const HttpHandler*> chain;
    if (!r->bare) {
      // The list is read per request, so a middleware wraps the non-bare routes registered before
      // it as well.
      for (const auto& m : middlewares_) chain.push_back(m.get());
    }
    for (const auto& m : r->own) chain.push_back(m.get());
    chain.push_back(r->handler.get());
    c.SetRoute(r->path, std::move(params), std::move(chain));
    c.Next();
    return;
  }
  // A path that differs from a route only by a trailing slash is redirected.
  if (path.size() > 1) {
    std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    if (Find(method, other, &params) != nullptr) {
      std::string location = EncodePath(other);
      if (!c.Request().raw_query.empty()) {
        location += '?';
        location += EncodeQuery(c.Request().raw_query);
      }
      // Clients may turn a redirected POST into a GET on 301; 307 makes them repeat the same
      // method and body.
      c.Response().status = method == "GET" ? 301 : 307;
      c.Response().headers.Set("Location", location);
      c.Response().written = true;
      return;
    }
  }
  Run(c, no_route_.get(), false);
}

}  // namespace service::server
