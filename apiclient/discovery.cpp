/*
 * Keeps a current list of one service's instances from etcd and hands out gRPC channels to them in
 * turn. Dial starts a watch and reads a snapshot; both feed ApplyLocked, which keeps the newest
 * record per key, and RefreshLocked then rebuilds the addresses and channels that Pick draws from.
 * Watch callbacks and callers share this state under `mu_`, which must be held when a method
 * ending in Locked is called.
 */
#include "apiclient/discovery.h"

#include "service/logger/logger.h"

namespace apiclient {

namespace sr = service::registry;

StringMap FilterMetadata(const service::config::APIConfig& cfg, const std::string& service) {
  auto it = cfg.Services.find(service);
  // The maps are not merged: with {env:b} for the service and {env:a, zone:z} globally, the result
  // is {env:b} alone.
  if (it != cfg.Services.end() && !it->second.Metadata.empty()) return it->second.Metadata;
  return cfg.Metadata;
}

bool Eligible(const sr::ServiceInstance& instance, const StringMap& filter) {
  if (filter.empty()) return true;
  // Without this line the loop below would find nothing to object to and accept the instance.
  if (instance.metadata.empty()) return false;
  // The loop runs over the instance's entries, not the filter's. Filter {env:a, zone:z} accepts
  // {env:a}, while filter {env:a} refuses {env:a, zone:z}.
  for (const auto& [k, v] : instance.metadata) {
    auto it = filter.find(k);
    if (it == filter.end() || it->second != v) return false;
  }
  return true;
}

std::optional<std::string> GrpcAddress(const sr::ServiceInstance& instance) {
  for (const auto& raw : instance.endpoints) {
    auto url = sr::ParseEndpointUrl(raw);
    // An endpoint that does not parse or has no port is passed over, and a later one can still
    // supply the address.
    if (url.ok() && url->scheme == "grpc" && !url->port.empty()) {
      return sr::JoinHostPort(url->host, url->port);
    }
  }
  return std::nullopt;
}

namespace {

// Log text such as "map[env:a zone:z]", in key order; an empty map gives "map[]".
std::string MetadataText(const StringMap& md) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : md) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

}  // namespace

Connection::Connection(std::string service, std::string prefix, StringMap filter)
    : service_(std::move(service)), prefix_(std::move(prefix)), filter_(std::move(filter)) {}

Connection::~Connection() { (void)Close(); }

service::Result<std::shared_ptr<Connection>> Connection::Dial(
    const service::Context& ctx, std::shared_ptr<service::etcd::Client> etcd,
    const std::string& name_space, const std::string& service, StringMap filter) {
  if (!etcd) return service::InternalError("no etcd client");
  std::shared_ptr<Connection> conn(
      new Connection(service, name_space + "/" + service + "/", std::move(filter)));
  // Watch first, then read: a change between the two is not lost, and the
  // revisions keep an older snapshot entry from undoing a newer event.
  std::weak_ptr<Connection> weak = conn;
  // The callback holds a weak reference because the connection owns the watch handle; a shared one
  // would let the two keep each other alive.
  auto watch = etcd->WatchPrefix(conn->prefix_, [weak](const auto& events) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    // An event that arrives after Close must not fill the cleared channel list again.
    if (self->closed_) return;
    for (const auto& ev : events) {
      bool put = ev.type == service::etcd::WatchEvent::Type::kPut;
      self->ApplyLocked(ev.kv.key, put ? &ev.kv.value : nullptr, ev.kv.mod_revision);
    }
    self->RefreshLocked();
  });
  if (!watch.ok()) return std::move(watch).error();
  auto kvs = etcd->GetPrefix(ctx, conn->prefix_);
  if (!kvs.ok()) {
    (*watch)->Stop();
    return std::move(kvs).error();
  }
  // The watch is already running, so its callback may be changing the same records on another
  // thread.
  std::lock_guard lock(conn->mu_);
  conn->watch_ = std::move(*watch);
  for (const auto& kv : *kvs) conn->ApplyLocked(kv.key, &kv.value, kv.mod_revision);
  conn->RefreshLocked();
  return conn;
}

void Connection::ApplyLocked(const std::string& key, const std::string* value, int64_t revision) {
  Record& rec = records_[key];
  // A new key starts at revision 0. If the watch delivered revision 12 first, the snapshot's
  // revision 10 for that key is dropped here.
  if (revision <= rec.revision) return;
  // The revision is kept for deletions and unreadable records too; erasing the entry would let an
  // older snapshot value bring the instance back.
  rec.revision = revision;
  // Cleared before decoding, so a bad record takes the instance out instead of leaving its former
  // data in use.
  rec.instance.reset();
  if (value == nullptr) return;
  auto inst = sr::UnmarshalInstance(*value);
  if (!inst.ok()) {
    service::logger::Warnf("discovery: bad registry record %s: %s", key, inst.error().Error());
    return;
  }
  rec.instance = std::move(*inst);
}

namespace {

// The tables and devices of a large instance group come in one answer (10,000
// tables of 10 devices are about 12 MiB); gRPC's default 4 MiB would refuse
// it. Still bounded: an answer is decoded whole in memory.
constexpr int kMaxAnswerBytes = 128 << 20;

std::shared_ptr<grpc::Channel> NewChannel(const std::string& addr) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxAnswerBytes);
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

void Connection::RefreshLocked() {
  service::logger::Infof("discovery filter: service %s, filter metadata %s", service_,
                         MetadataText(filter_));
  std::vector<std::string> eligible;
  for (const auto& [key, rec] : records_) {
    if (!rec.instance) continue;
    auto addr = GrpcAddress(*rec.instance);
    service::logger::Infof("discovery candidate: scheme grpc, metadata %s, address %s",
                           MetadataText(rec.instance->metadata), addr.value_or(""));
    if (addr && Eligible(*rec.instance, filter_)) eligible.push_back(*addr);
  }
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels;
  for (const auto& addr : eligible) {
    auto it = channels_.find(addr);
    // A known address keeps its channel, so a refresh does not cut its open connection. Two
    // instances with one address share a channel but hold two places in the rotation.
    channels[addr] = it != channels_.end() ? it->second : NewChannel(addr);
  }
  // Both members change together: Pick looks up an address from the list with `at`, which throws
  // if the channel is absent.
  channels_ = std::move(channels);
  addresses_ = std::move(eligible);
}

service::Result<std::shared_ptr<grpc::Channel>> Connection::Pick() {
  std::lock_guard lock(mu_);
  if (closed_) return service::InternalError("connection to " + service_ + " is closed");
  if (addresses_.empty()) {
    return service::InternalError("no eligible instance of service " + service_);
  }
  // The counter is not reset when the list changes; the remainder keeps it in range. With three
  // addresses the picks go 0, 1, 2, 0. The empty check above also prevents a division by zero.
  const std::string& addr = addresses_[next_++ % addresses_.size()];
  return channels_.at(addr);
}

std::vector<std::string> Connection::Addresses() const {
  std::lock_guard lock(mu_);
  return addresses_;
}

service::Status Connection::Close() {
  std::unique_ptr<service::etcd::WatchHandle> watch;
  {
    std::lock_guard lock(mu_);
    if (closed_) return service::Ok();
    closed_ = true;
    // Null when Dial failed before storing the handle; the destructor still comes through here.
    watch = std::move(watch_);
    channels_.clear();
    addresses_.clear();
  }
  // Outside the lock: stopping waits for a running callback, which takes it.
  if (watch) watch->Stop();
  return service::Ok();
}

}  // namespace apiclient
