/*
 * Stores call metadata under lower-case keys and attaches it to copies of a call context. A server
 * turns a received call into Metadata with IncomingFrom, places it with NewIncomingContext, and
 * GetMetaData then reads the project and token from it.
 */
#include "apiclient/metadata.h"

#include <algorithm>
#include <cctype>

#include "apiclient/errors.h"

namespace apiclient {

namespace {

std::string Lower(std::string_view key) {
  std::string out(key);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Metadata::Metadata(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  for (const auto& [k, v] : pairs) Append(k, v);
}

void Metadata::Append(std::string_view key, std::string value) {
  values_[Lower(key)].push_back(std::move(value));
}

void Metadata::Set(std::string_view key, std::string value) {
  values_[Lower(key)] = {std::move(value)};
}

std::string Metadata::First(std::string_view key) const {
  const auto* v = Values(key);
  return v == nullptr || v->empty() ? std::string() : v->front();
}

// The pointer leads into the stored map; null means the key is absent.
const std::vector<std::string>* Metadata::Values(std::string_view key) const {
  auto it = values_.find(Lower(key));
  return it == values_.end() ? nullptr : &it->second;
}

CallContext AppendToOutgoingContext(
    const CallContext& ctx, std::initializer_list<std::pair<std::string, std::string>> pairs) {
  CallContext out = ctx;
  // Appends, so a key already present gains a further value.
  for (const auto& [k, v] : pairs) out.outgoing_.Append(k, v);
  return out;
}

CallContext NewIncomingContext(const CallContext& ctx, Metadata incoming) {
  CallContext out = ctx;
  out.incoming_ = std::move(incoming);
  return out;
}

Metadata IncomingFrom(const grpc::ServerContextBase& call) {
  Metadata md;
  for (const auto& [k, v] : call.client_metadata()) {
    // gRPC's string references need not end in a zero byte, so the lengths are passed along.
    md.Append(std::string_view(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return md;
}

service::Result<MetaData> GetMetaData(const CallContext& ctx) {
  // Metadata that is present but empty passes this check and yields empty texts.
  if (!ctx.Incoming()) return NewClientError(kErrNoMetadata);
  return MetaData{ctx.Incoming()->First(kProjectKey), ctx.Incoming()->First(kAuthorizationKey)};
}

}  // namespace apiclient
