#pragma once

// The interactive API description: an OpenAPI 2.0 document built from route
// descriptions, and the page that shows it, served from files embedded in the
// binary.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/server/http_engine.h"

namespace internal::swagger {

// The path every described route begins with; the document's base path.
inline constexpr char kBasePath[] = "/driver";

struct Param {
  std::string name;
  std::string in;  // "path", "query", "header" or "body"
  std::string description;
  std::string type = "string";  // for non-body params
  bool required = false;
  std::string schema;  // for "body": the record name shown (an object definition)
};

struct Operation {
  std::string method;  // "GET", "POST", ...
  std::string path;    // full path as routed, e.g. "/driver/driver/:id/schema"
  std::string summary;
  std::string tag;            // group shown in the page, e.g. "驱动"
  std::vector<Param> params;  // without the project header: Document adds it
  std::string produces;       // empty: "application/json"
};

// The OpenAPI 2.0 document of `ops`. Paths are written relative to kBasePath
// with ":id" / "*id" as "{id}"; a path parameter that `ops` does not describe
// is added as a required text. Every operation documents the project header
// and requires the "Authorization" API key.
nlohmann::json Document(const std::vector<Operation>& ops);

// Serves GET kBasePath + "/swagger/*any" without the engine's middlewares (the
// page needs no token): "index.html", "doc.json" (the document of `ops`) and
// the page's script and style files; "<base>/swagger" and "<base>/swagger/"
// redirect to the page, any other name is answered with the route-not-found
// error.
void Mount(service::server::HttpEngine& engine, std::vector<Operation> ops);

}  // namespace internal::swagger
