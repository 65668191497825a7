#pragma once

// One service instance as published in the registry, and its stored JSON
// text. Sibling services read the same record to find each other.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/errors/result.h"

namespace service::registry {

struct ServiceInstance {
  std::string id;
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;  // URLs such as "grpc://10.0.0.5:9000"
};

// The record with the keys "id", "name", "version", "metadata", "endpoints".
nlohmann::json ToJson(const ServiceInstance& instance);
// The stored text: compact JSON, keys sorted, with <, > and & escaped.
std::string MarshalInstance(const ServiceInstance& instance);
// Reads a stored record; missing or null members stay empty.
Result<ServiceInstance> UnmarshalInstance(std::string_view text);

// The parts of an endpoint URL that registration needs.
struct EndpointUrl {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // empty when the URL names none
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]". Fails
// with `parse "<url>": <reason>` for control characters, a missing scheme
// before ":", a malformed bracketed host or a port that is not a number.
Result<EndpointUrl> ParseEndpointUrl(std::string_view raw);

// "host:port", with a host that contains ":" written in brackets; just the
// (bracketed) host when `port` is empty.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace service::registry
