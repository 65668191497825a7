#pragma once

// Middlewares of the HTTP API, in the order the application installs them:
// tracing, recovery, localisation, cross-origin policy, token, compression.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/auth/auther.h"
#include "service/config/app_config.h"
#include "service/i18n/catalogue.h"
#include "service/server/http_context.h"

namespace service::middleware {

using service::server::HttpHandler;

// For paths under `prefix`: the request's trace context goes into its
// context and its trace id into the "X-Trace-Id" answer header. A valid W3C
// "traceparent" gives the trace id; without one, "X-Request-Id" names it,
// else a new W3C trace id is made. Each request has a new span id.
HttpHandler TraceMiddleware(std::string prefix);
// A fault in a later handler is logged with its stack and answered with the
// internal-server error.
HttpHandler RecoveryMiddleware();
// Makes the catalogues and the request's language available to error answers.
HttpHandler I18nLocalize(std::shared_ptr<const service::i18n::Catalogues> catalogues);
HttpHandler CorsMiddleware(const service::config::CORSConfig& cfg);
// Gzip at the best level for clients that accept it, except excluded
// extensions and path prefixes.
HttpHandler GzipMiddleware(const service::config::GZIPConfig& cfg);

// Paths that need no token (matched as prefixes).
struct TokenRules {
  std::vector<std::string> open_prefixes;
};
// Checks the request's token: a missing token is refused (401 / 100010002)
// on routes that exist, except under `rules.open_prefixes`; an invalid one
// is answered with its error; an "spm" token is exchanged for a project
// token of `root_user`; a "project" token bound to another project than the
// request's is refused with no-permission.
HttpHandler TokenMiddleware(std::shared_ptr<service::auth::Auther> auther, std::string root_user,
                            TokenRules rules);
// The answer for requests no route accepts.
HttpHandler NoRouteHandler();

}  // namespace service::middleware
