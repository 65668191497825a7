/*
 * Builds the handlers that surround an HTTP route. Each factory returns a closure that owns its
 * settings, while everything about one request lives in the HttpContext it is given. Work placed
 * before Next prepares the request, its context values or the answer's headers; work after Next,
 * as in compression, sees the finished response. A handler may also answer by itself, as the
 * preflight, refused-token and no-route paths do. Order matters: recovery only catches faults
 * thrown by handlers that run inside its Next.
 */
#include "service/middleware/http_middleware.h"

#include <algorithm>
#include <cctype>

#include "service/auth/identify.h"
#include "service/compress/compress.h"
#include "service/context/trace.h"
#include "service/errors/errors.h"
#include "service/logger/logger.h"
#include "service/response/response.h"

namespace service::middleware {

namespace {

using service::response::ResError;

// The value of a header sent once; empty when absent or repeated (a repeated
// trace header is ambiguous, so it is ignored like a malformed one).
std::string SingleHeader(const server::HttpHeaders& headers, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : headers.All()) {
    // The sizes are compared first because std::equal reads as many characters from name as k has.
    // The casts matter too: std::tolower is undefined for negative char values.
    if (k.size() != name.size() ||
        !std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    // A second match gives the empty result even when both values are equal.
    if (found != nullptr) return {};
    found = &v;
  }
  return found ? *found : std::string();
}

// The comparison is exact and case-sensitive, and an entry "*" matches any value. An empty list
// matches nothing.
bool Contains(const std::vector<std::string>& list, const std::string& v) {
  for (const auto& item : list) {
    if (item == v || item == "*") return true;
  }
  return false;
}

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

}  // namespace

HttpHandler TraceMiddleware(std::string prefix) {
  return [prefix = std::move(prefix)](server::HttpContext& c) {
    // This is a plain text prefix: "/driver" also covers "/driverx", and an empty prefix covers
    // every path.
    if (!c.Request().path.starts_with(prefix)) {
      c.Next();
      return;
    }
    auto& values = c.Ctx().Values();
    const std::string parent = SingleHeader(c.Request().headers, trace::kTraceparent);
    // False means that no usable parent was given. The values then hold a new trace id, which the
    // caller's own request id may replace.
    if (!trace::StartSpan(values, parent)) {
      if (auto named = c.GetHeader("X-Request-Id")) values.trace_id = *named;
    }
    c.Header("X-Trace-Id", values.trace_id);
    c.Next();
  };
}

HttpHandler RecoveryMiddleware() {
  return [](server::HttpContext& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      auto cause = MakeCause(e.what());
      service::logger::WithContext(c.Ctx())
          .WithField("stack", cause->Stack())
          .Errorf("[panic]: %v", e.what());
      // Drops whatever the failed handler had already written, so that a partial body or status
      // does not mix with the error answer. The fault's text goes to the log, while the client
      // gets the general error.
      c.Response() = server::HttpResponse{};
      ResError(c, ErrInternalServer());
    } catch (...) {
      // Anything thrown that is not a std::exception has no text to read, so a fixed one is
      // logged.
      auto cause = MakeCause("unknown fault");
      service::logger::WithContext(c.Ctx())
          .WithField("stack", cause->Stack())
          .Errorf("[panic]: %v", "unknown fault");
      c.Response() = server::HttpResponse{};
      ResError(c, ErrInternalServer());
    }
  };
}

HttpHandler I18nLocalize(std::shared_ptr<const service::i18n::Catalogues> catalogues) {
  return [catalogues = std::move(catalogues)](server::HttpContext& c) {
    // Three candidates are handed over, each empty when absent: the query parameter, the locale
    // header and the browser's language list. This has to happen before Next, since an error
    // answer further in depends on it.
    c.Ctx().Values().language = catalogues->Choose(c.Query("lang").value_or(""),
                                                   c.GetHeader("x-request-locale").value_or(""),
                                                   c.GetHeader("Accept-Language").value_or(""));
    c.Set(response::kCataloguesKey, catalogues);
    c.Next();
  };
}

// Nothing here reads cfg.Enable, so installing the handler is what turns the policy on. The config
// is copied into the closure, and later changes to the caller's object have no effect.
HttpHandler CorsMiddleware(const service::config::CORSConfig& cfg) {
  return [cfg](server::HttpContext& c) {
    auto origin = c.GetHeader("Origin");
    if (!origin || origin->empty()) {
      c.Next();
      return;
    }
    if (!Contains(cfg.AllowOrigins, *origin)) {
      // Not an allowed origin: no cross-origin headers; a preflight ends here.
      if (c.Request().method == "OPTIONS") {
        c.Data(403, "text/plain; charset=utf-8", "");
        c.Abort();
        return;
      }
      c.Next();
      return;
    }
    c.Header("Access-Control-Allow-Origin", *origin);
    // The answer names one origin, so shared caches must keep a separate copy per origin.
    c.Header("Vary", "Origin");
    if (cfg.AllowCredentials) c.Header("Access-Control-Allow-Credentials", "true");
    // An OPTIONS request without Access-Control-Request-Method is no preflight and goes on to the
    // routes like any other.
    if (c.Request().method == "OPTIONS" && c.GetHeader("Access-Control-Request-Method")) {
      c.Header("Access-Control-Allow-Methods", Join(cfg.AllowMethods));
      if (!cfg.AllowHeaders.empty()) {
        c.Header("Access-Control-Allow-Headers", Join(cfg.AllowHeaders));
      }
      // With zero or less the header is left out and the browser applies its own default lifetime.
      if (cfg.MaxAge > 0) c.Header("Access-Control-Max-Age", std::to_string(cfg.MaxAge));
      c.Data(204, "text/plain; charset=utf-8", "");
      c.Abort();
      return;
    }
    c.Next();
  };
}

HttpHandler GzipMiddleware(const service::config::GZIPConfig& cfg) {
  return [cfg](server::HttpContext& c) {
    const std::string& path = c.Request().path;
    bool excluded = false;
    for (const auto& ext : cfg.ExcludedExtentions) {
      // Empty entries are skipped because every path ends with, and starts with, the empty string;
      // one blank setting would switch compression off everywhere.
      if (!ext.empty() && path.ends_with(ext)) excluded = true;
    }
    for (const auto& p : cfg.ExcludedPaths) {
      if (!p.empty() && path.starts_with(p)) excluded = true;
    }
    auto accept = c.GetHeader("Accept-Encoding").value_or("");
    if (excluded || accept.find("gzip") == std::string::npos) {
      c.Next();
      return;
    }
    // The later handlers must run first, since there is no body to compress until they return.
    c.Next();
    auto& res = c.Response();
    // A body that already has an encoding is left alone; a second pass would no longer match its
    // header.
    if (res.body.empty() || res.headers.Has("Content-Encoding")) return;
    // If compression gives no result, the plain body goes out without the encoding header.
    if (auto zipped = service::compress::Gzip(res.body)) {
      res.body = std::move(*zipped);
      res.headers.Set("Content-Encoding", "gzip");
      res.headers.Set("Vary", "Accept-Encoding");
    }
  };
}

HttpHandler TokenMiddleware(std::shared_ptr<service::auth::Auther> auther, std::string root_user,
                            TokenRules rules) {
  // Tokens of other kinds than "project" and "spm" pass as their subject.
  service::auth::TokenRule rule{.no_token = service::auth::ErrInvalidTokenOrMethod(),
                                .wrong_project = ErrNoPerm(),
                                .spm_user = std::move(root_user)};
  return [auther = std::move(auther), rule = std::move(rule),
          rules = std::move(rules)](server::HttpContext& c) {
    // Open paths are tested before the route and the token, so they pass with a missing or even an
    // invalid token, and no identity is stored for them.
    for (const auto& p : rules.open_prefixes) {
      if (c.Request().path.starts_with(p)) {
        c.Next();
        return;
      }
    }
    // A request no route accepts gets the route-not-found answer as it is.
    if (c.FullPath().empty()) {
      c.Next();
      return;
    }
    const std::string project = response::GetProjectID(c);
    auto who = service::auth::Identify(c.Ctx(), *auther, rule, response::GetToken(c), project);
    if (!who.ok()) {
      ResError(c, who.error());
      return;
    }
    // Later handlers see the project token an "spm" token was exchanged for.
    if (who->issued) {
      // Replaces the header in the request itself, so a handler that reads the token again gets
      // the issued one, with its type in front.
      c.Request().headers.Set("Authorization",
                              who->issued->token_type + " " + who->issued->access_token);
    }
    // For an exchanged token these values describe the new identity, not the sender's. They are
    // set before Next so that the handlers behind can rely on them.
    c.Ctx().Values().token = who->token;
    c.Ctx().Values().user_id = who->user_id;
    c.Ctx().Values().project_id = who->project_id;
    c.Next();
  };
}

HttpHandler NoRouteHandler() {
  return [](server::HttpContext& c) { ResError(c, ErrRouteNotFound()); };
}

}  // namespace service::middleware
