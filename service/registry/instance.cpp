/*
 * Converts service instances to and from their stored JSON text, and takes apart and rebuilds the
 * addresses in their endpoint URLs. Writing goes from ToJson through MarshalInstance, while
 * UnmarshalInstance checks the type of each member it reads and stops at the first mismatch.
 * ParseEndpointUrl narrows a view of the input step by step, from scheme to authority to host and
 * port, and JoinHostPort is its counterpart for building an address. The functions share no state
 * and report bad input as error results.
 */
#include "service/registry/instance.h"

#include "service/json/json.h"

#include <cctype>

namespace service::registry {

namespace {

constexpr char kInvalidRecord[] = "registry: invalid instance record: %s";
constexpr char kParseError[] = "parse %s: %s";
constexpr char kControlChar[] = "net/url: invalid control character in URL";
constexpr char kMissingScheme[] = "missing protocol scheme";
constexpr char kColonInPath[] = "first path segment in URL cannot contain colon";
constexpr char kMissingBracket[] = "missing ']' in host";
constexpr char kInvalidPort[] = "invalid port %s after host";

// Escapes quotes and backslashes only; other bytes, a newline included, go into the message
// unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Takes the port with its leading colon. Nothing at all, ":" and ":80" pass, while "x" and ":abc"
// fail.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

ResponseError ParseError(std::string_view raw, std::string reason) {
  return InternalError(Sprintf(kParseError, Quote(raw), reason));
}

}  // namespace

nlohmann::json ToJson(const ServiceInstance& instance) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = instance.id;
  j["name"] = instance.name;
  j["version"] = instance.version;
  // Creating the object and the array up front makes an empty instance write {} and [] instead of
  // leaving the members out.
  j["metadata"] = nlohmann::json::object();
  for (const auto& [k, v] : instance.metadata) j["metadata"][k] = v;
  j["endpoints"] = nlohmann::json::array();
  for (const auto& e : instance.endpoints) j["endpoints"].push_back(e);
  return j;
}

std::string MarshalInstance(const ServiceInstance& instance) {
  // The replace handler substitutes invalid UTF-8, where the default handler would throw. HTML
  // escaping runs on the finished text; done before dump, its backslashes would be escaped again.
  return service::EscapeHTMLInJSON(
      ToJson(instance).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<ServiceInstance> UnmarshalInstance(std::string_view text) {
  nlohmann::json j;
  if (!service::ParseJSON(text, &j, nullptr) || !j.is_object()) {
    return InternalError(Sprintf(kInvalidRecord, "not a JSON object"));
  }
  ServiceInstance out;
  // Gives false only for a member that is present, not null and not a string. A missing or null
  // member counts as success and leaves dst empty.
  auto text_member = [&](const char* key, std::string& dst) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  for (auto [key, dst] : {std::pair{"id", &out.id}, std::pair{"name", &out.name},
                          std::pair{"version", &out.version}}) {
    if (!text_member(key, *dst)) {
      return InternalError(Sprintf(kInvalidRecord, std::string(key) + " is not a text"));
    }
  }
  if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return InternalError(Sprintf(kInvalidRecord, "metadata is not an object"));
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) {
        return InternalError(Sprintf(kInvalidRecord, "metadata value is not a text"));
      }
      out.metadata[k] = v.get<std::string>();
    }
  }
  if (auto it = j.find("endpoints"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return InternalError(Sprintf(kInvalidRecord, "endpoints is not a list"));
    for (const auto& v : *it) {
      if (!v.is_string()) return InternalError(Sprintf(kInvalidRecord, "endpoint is not a text"));
      out.endpoints.push_back(v.get<std::string>());
    }
  }
  return out;
}

Result<EndpointUrl> ParseEndpointUrl(std::string_view raw) {
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return ParseError(raw, kControlChar);
  }
  EndpointUrl url;
  std::string_view rest = raw;
  // Looks for a scheme: letters anywhere, and digits, '+', '-' or '.' after the first character,
  // up to a colon. Any other character ends the search with no scheme and leaves rest as the whole
  // input.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(raw, kMissingScheme);
      for (char s : raw.substr(0, i)) {
        url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  // Fragment and query go before the authority is read, so that an '@', ':' or '/' inside them
  // cannot be taken for part of it.
  if (auto p = rest.find('#'); p != std::string_view::npos) rest = rest.substr(0, p);
  if (auto p = rest.find('?'); p != std::string_view::npos) rest = rest.substr(0, p);
  if (url.scheme.empty()) {
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return ParseError(raw, kColonInPath);
    }
  }
  // A URL without an authority is not an error; host and port just stay empty.
  if (rest.substr(0, 2) != "//") return url;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // The last '@' ends the user info: "user:pw@h:81" leaves "h:81".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view colon_port;
  // A bracketed host has to be handled first, as the colons of an IPv6 address would mislead the
  // search for the last colon. "[::1]:9000" splits into "::1" and ":9000".
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return ParseError(raw, kMissingBracket);
    colon_port = host.substr(close + 1);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!ValidOptionalPort(colon_port)) {
    return ParseError(raw, Sprintf(kInvalidPort, Quote(colon_port)));
  }
  url.host = std::string(host);
  if (!colon_port.empty()) url.port = std::string(colon_port.substr(1));
  return url;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Appended piece by piece: GCC 12 warns (falsely) about "x" + string.
  std::string out;
  // front() is reached only after a colon was found, so the host is not empty there. A host that
  // already starts with a bracket is not wrapped twice.
  const bool bracket = host.find(':') != std::string_view::npos && host.front() != '[';
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  return out;
}

}  // namespace service::registry
