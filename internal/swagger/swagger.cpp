/*
 * Turns a list of route descriptions into an OpenAPI 2.0 document and serves it beside the
 * embedded page files. Document takes each operation through DocumentPath, which rewrites the path
 * and yields its parameter names, and ParamJSON, then files the result under path and method.
 * Mount builds that document once, stores its text with the page files in one map and registers a
 * single GET route that answers from the map. The map is complete before the route is added and
 * the handler only reads it, so the document stays as it was at mount time.
 */
#include "internal/swagger/swagger.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "internal/swagger/embedded_files.h"
#include "service/errors/errors.h"
#include "service/response/response.h"

namespace internal::swagger {

namespace {

constexpr char kTitle[] = "驱动管理管理服务";
constexpr char kDescription[] = "驱动管理接口文档";
constexpr char kVersion[] = "1.0";
constexpr char kProjectHeader[] = "x-request-project";
constexpr char kProjectHeaderDescription[] = "项目ID, 默认default";
// Used both as the key under "securityDefinitions" and in each operation's "security" list; the
// two must agree or the requirement refers to no scheme.
constexpr char kSecurityScheme[] = "ApiKeyAuth";
constexpr char kAuthHeader[] = "Authorization";
constexpr char kJSON[] = "application/json";

constexpr char kPageName[] = "index.html";
// Put into the map after the embedded files, so it would replace an embedded file of the same
// name.
constexpr char kDocName[] = "doc.json";

// The path relative to the base path, with ":x" and "*x" segments as "{x}";
// `names` receives the parameter names in order.
std::string DocumentPath(const std::string& path, std::vector<std::string>* names) {
  std::string_view rest = path;
  const std::string_view base = kBasePath;
  // The prefix is cut once, and only where a "/" follows it: "/driver/driver/:id" leaves
  // "/driver/:id", while "/driverx/a" stays whole.
  if (rest == base) {
    rest = "/";
  } else if (rest.starts_with(base) && rest.size() > base.size() && rest[base.size()] == '/') {
    rest.remove_prefix(base.size());
  }
  std::string out;
  size_t pos = 0;
  // Searching from pos + 1 steps over the segment's own slash, so every turn moves on: "/a/:x" is
  // read as "/a", then "/:x".
  while (pos < rest.size()) {
    size_t end = rest.find('/', pos + 1);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view seg = rest.substr(pos, end - pos);  // includes its leading "/"
    // seg[0] is the slash, seg[1] the marker and the rest the name, so "/:id" becomes "/{id}". A
    // marker with no name after it is copied as it stands.
    if (seg.size() > 2 && (seg[1] == ':' || seg[1] == '*')) {
      std::string name(seg.substr(2));
      out += "/{" + name + "}";
      names->push_back(std::move(name));
    } else {
      out += seg;
    }
    pos = end;
  }
  return out.empty() ? "/" : out;
}

// OpenAPI 2.0 describes a body by "schema" and other parameters by "type", so just one of the two
// is written. A named record becomes a "$ref", which resolves only because Document defines the
// same name.
nlohmann::json ParamJSON(const Param& p) {
  nlohmann::json j = {
      {"name", p.name}, {"in", p.in}, {"description", p.description}, {"required", p.required}};
  if (p.in == "body") {
    j["schema"] = p.schema.empty() ? nlohmann::json{{"type", "object"}}
                                   : nlohmann::json{{"$ref", "#/definitions/" + p.schema}};
  } else {
    j["type"] = p.type;
  }
  return j;
}

// OpenAPI keys operations by lower-case method, so "GET" is filed as "get".
std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// Endings are compared with case, and an unlisted one falls through to plain bytes.
std::string ContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "application/javascript; charset=utf-8";
  if (name.ends_with(".json")) return "application/json; charset=utf-8";
  return "application/octet-stream";
}

struct ServedFile {
  std::string content_type;
  std::string body;
};

}  // namespace

nlohmann::json Document(const std::vector<Operation>& ops) {
  nlohmann::json paths = nlohmann::json::object();
  nlohmann::json definitions = nlohmann::json::object();
  for (const auto& op : ops) {
    std::vector<std::string> path_names;
    std::string path = DocumentPath(op.path, &path_names);

    nlohmann::json params = nlohmann::json::array();
    params.push_back({{"name", kProjectHeader},
                      {"in", "header"},
                      {"description", kProjectHeaderDescription},
                      {"required", false},
                      {"type", "string"}});
    bool has_body = false;
    // Path parameters the caller described; only names outside this set are added after the loop.
    std::set<std::string> described;
    for (const auto& p : op.params) {
      params.push_back(ParamJSON(p));
      if (p.in == "body") {
        has_body = true;
        // Operations that name the same record share one definition, which says no more than that
        // it is an object.
        if (!p.schema.empty()) definitions[p.schema] = {{"type", "object"}};
      }
      if (p.in == "path") described.insert(p.name);
    }
    // Every path template segment must be documented for the page to send it.
    for (const auto& name : path_names) {
      if (described.count(name) == 0) {
        // For "/driver/event/:id" with no description this adds "id" with an empty description and
        // Param's default type "string".
        params.push_back(ParamJSON(Param{.name = name, .in = "path", .required = true}));
      }
    }

    nlohmann::json entry = {
        {"summary", op.summary},
        {"produces", {op.produces.empty() ? std::string(kJSON) : op.produces}},
        {"parameters", std::move(params)},
        {"responses", {{"200", {{"description", "OK"}}}}},
        {"security", nlohmann::json::array({{{kSecurityScheme, nlohmann::json::array()}}})},
    };
    if (!op.tag.empty()) entry["tags"] = {op.tag};
    if (has_body) entry["consumes"] = {kJSON};
    // Indexing creates the path's object on first use, so GET and PUT of one path sit side by
    // side; a repeated path and method replaces the earlier entry.
    paths[path][Lower(op.method)] = std::move(entry);
  }

  nlohmann::json doc = {
      {"swagger", "2.0"},
      {"info", {{"title", kTitle}, {"description", kDescription}, {"version", kVersion}}},
      {"basePath", kBasePath},
      {"paths", std::move(paths)},
      {"securityDefinitions",
       {{kSecurityScheme, {{"type", "apiKey"}, {"in", "header"}, {"name", kAuthHeader}}}}},
  };
  // Body records are named objects; the page hides the section that lists them.
  if (!definitions.empty()) doc["definitions"] = std::move(definitions);
  return doc;
}

void Mount(service::server::HttpEngine& engine, std::vector<Operation> ops) {
  // The handler's copy of this pointer keeps the map alive after Mount returns. Keys carry a
  // leading "/", as in "/index.html".
  auto files = std::make_shared<std::map<std::string, ServedFile, std::less<>>>();
  for (const auto& f : EmbeddedFiles()) {
    std::string path = "/";
    path += f.name;
    (*files)[std::move(path)] = {ContentType(f.name), std::string(f.data)};
  }
  (*files)[std::string("/") + kDocName] = {ContentType(kDocName), Document(ops).dump()};

  const std::string root = std::string(kBasePath) + "/swagger";
  const std::string page = root + "/" + kPageName;
  engine.AddBare("GET", root + "/*any", [files, page](service::server::HttpContext& c) {
    std::string name = c.Param("any");
    if (name.empty() || name == "/") {
      c.Header("Location", page);
      c.Data(301, "text/plain; charset=utf-8", "");
      c.Abort();
      return;
    }
    // The whole rest of the path must equal a key, so "/index.html/x" is not found.
    auto it = files->find(name);
    if (it == files->end()) {
      service::response::ResError(c, service::ErrRouteNotFound());
      return;
    }
    c.Data(200, it->second.content_type, it->second.body);
    c.Abort();
  });
}

}  // namespace internal::swagger
