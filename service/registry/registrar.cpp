/*
 * Publishes service instances in etcd under leases and keeps them there until they are stopped.
 * Each published key has its own Keeper, whose thread sleeps until its lease is lost and then
 * binds the key again, retrying with growing pauses. Register stores one keeper for the instance
 * itself and one for each configured extra host. Deregister stops the primary keepers and deletes
 * their keys, while Stop ends all keepers and leaves the primary ones listed. The registrar's lock
 * covers only its two lists and is not held during calls to etcd.
 */
#include "service/registry/registrar.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "service/errors/format.h"
#include "service/registry/uuid.h"

namespace service::registry {

namespace {

// Namespace, service name and instance id, as in "ns/driver/42".
constexpr char kKeyFormat[] = "%s/%s/%s";
constexpr char kHttpScheme[] = "http";
constexpr char kHttpsScheme[] = "https";
constexpr char kGrpcScheme[] = "grpc";

// Bounds of one attempt to re-create a lost registration, and the pause
// between failed attempts.
constexpr auto kRebindTimeout = std::chrono::seconds(10);
constexpr auto kRetryMin = std::chrono::milliseconds(500);
constexpr auto kRetryMax = std::chrono::seconds(30);

}  // namespace

// Keeps one key registered: owns its lease and keep-alive, and on a lost
// lease grants a new one and writes the key again.
class Registrar::Keeper {
 public:
  Keeper(std::shared_ptr<etcd::Client> client, std::string key, std::string value,
         std::chrono::seconds ttl)
      : client_(std::move(client)),
        key_(std::move(key)),
        value_(std::move(value)),
        ttl_(ttl),
        run_ctx_(Context().WithCancel()) {}

  // Stop joins the thread; destroying a std::thread that is still joinable would terminate the
  // process.
  ~Keeper() { Stop(); }

  // Writes the key under a new lease and starts keeping it.
  Status Start(const Context& ctx) {
    // The first bind runs on the caller's thread and context, so its error reaches the caller and
    // no thread is started after a failure.
    if (auto st = Bind(ctx); !st.ok()) return st;
    thread_ = std::thread([this] { Run(); });
    return Ok();
  }

  // Safe from several threads at once.
  void Stop() {
    // Held throughout, so that two callers cannot join the same thread. The second one waits, then
    // finds nothing left to join.
    std::lock_guard stop_lock(stop_mu_);
    {
      // The flag is set under the lock so that Run cannot miss the wake-up between testing its
      // condition and going to sleep.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    run_ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    std::unique_ptr<etcd::KeepAliveHandle> ka;
    {
      // Taken only after the join, because until then Run could still store a new handle. It is
      // destroyed outside mu_, since the lease-lost callback locks mu_ too.
      std::lock_guard lock(mu_);
      ka = std::move(keep_alive_);
    }
    ka.reset();
  }

  const std::string& key() const { return key_; }

 private:
  // Grant, put, keep alive. A lease left without its key is revoked.
  Status Bind(const Context& ctx) {
    auto lease = client_->Grant(ctx, ttl_);
    if (!lease.ok()) return std::move(lease).error();
    auto put = client_->Put(ctx, key_, value_, *lease);
    if (!put.ok()) {
      (void)client_->Revoke(ctx, *lease);
      return std::move(put).error();
    }
    auto ka = client_->KeepAlive(*lease, [this] {
      {
        std::lock_guard lock(mu_);
        lost_ = true;
      }
      cv_.notify_all();
    });
    // The key is already written at this point; revoking the lease makes etcd delete it as well.
    if (!ka.ok()) {
      (void)client_->Revoke(ctx, *lease);
      return std::move(ka).error();
    }
    std::lock_guard lock(mu_);
    lost_ = false;
    keep_alive_ = std::move(*ka);
    return Ok();
  }

  void Run() {
    while (true) {
      std::unique_ptr<etcd::KeepAliveHandle> dead;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || lost_; });
        if (stop_) return;
        // Moving the handle out leaves keep_alive_ empty, so the next Bind does not destroy an old
        // handle while it holds mu_.
        dead = std::move(keep_alive_);
      }
      dead.reset();
      // Starts afresh for each lost lease. Failed attempts are followed by pauses of 0.5, 1, 2, 4,
      // 8 and 16 seconds, then 30 each time, as 32 is over the limit.
      Clock::duration backoff = kRetryMin;
      // Each attempt gets its own timeout, derived from run_ctx_ so that Stop can still cancel it.
      while (!Bind(run_ctx_.WithTimeout(kRebindTimeout)).ok()) {
        std::unique_lock lock(mu_);
        // True means stop was requested during the pause; a timeout gives false and leads to the
        // next attempt.
        if (cv_.wait_for(lock, backoff, [this] { return stop_; })) return;
        backoff = std::min<Clock::duration>(backoff * 2, kRetryMax);
      }
    }
  }

  const std::shared_ptr<etcd::Client> client_;
  const std::string key_;
  const std::string value_;
  const std::chrono::seconds ttl_;
  // Cancelled by Stop, so that a re-registration under way ends at once.
  const Context run_ctx_;

  // Taken before mu_ in Stop. Run and the callback use only mu_, so Stop can hold this one while
  // it joins.
  std::mutex stop_mu_;
  // Guards stop_, lost_ and keep_alive_, which the keeper's thread, the callback and Stop share.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool lost_ = false;
  std::unique_ptr<etcd::KeepAliveHandle> keep_alive_;
  std::thread thread_;
};

Registrar::Registrar(std::shared_ptr<etcd::Client> client, std::string name_space,
                     std::chrono::seconds ttl, std::vector<config::EndpointConfig> endpoints)
    : client_(std::move(client)),
      namespace_(std::move(name_space)),
      ttl_(ttl),
      endpoints_(std::move(endpoints)) {}

Registrar::~Registrar() { Stop(); }

std::string Registrar::Key(const ServiceInstance& instance) const {
  return Sprintf(kKeyFormat, namespace_, instance.name, instance.id);
}

Result<std::shared_ptr<Registrar::Keeper>> Registrar::Publish(const Context& ctx,
                                                              const ServiceInstance& instance) {
  auto keeper = std::make_shared<Keeper>(client_, Key(instance), MarshalInstance(instance), ttl_);
  if (auto st = keeper->Start(ctx); !st.ok()) return std::move(st).error();
  return keeper;
}

// The instance itself is published and stored first. If a later step fails, the error is returned
// and the keepers stored so far go on running until they are stopped.
Status Registrar::Register(const Context& ctx, const ServiceInstance& instance) {
  auto first = Publish(ctx, instance);
  if (!first.ok()) return std::move(first).error();
  {
    std::lock_guard lock(mu_);
    primary_.push_back(std::move(*first));
  }

  bool any_extra = std::any_of(endpoints_.begin(), endpoints_.end(),
                               [](const auto& e) { return !e.Host.empty(); });
  // With no extra host configured, the endpoint URLs are not parsed at all.
  if (!any_extra) return Ok();

  std::optional<std::string> http_port;
  std::optional<std::string> grpc_port;
  for (const auto& raw : instance.endpoints) {
    auto url = ParseEndpointUrl(raw);
    if (!url.ok()) return std::move(url).error();
    // The first matching endpoint decides the port. The optional tells "no such endpoint" from
    // "endpoint without a port", which holds an empty string and later yields an address with the
    // host alone.
    if ((url->scheme == kHttpScheme || url->scheme == kHttpsScheme) && !http_port) {
      http_port = url->port;
    } else if (url->scheme == kGrpcScheme && !grpc_port) {
      grpc_port = url->port;
    }
  }

  for (const auto& entry : endpoints_) {
    if (entry.Host.empty()) continue;
    ServiceInstance extra;
    // A fresh id gives each extra instance its own key under the shared service name.
    extra.id = NewRandomUUID();
    extra.name = instance.name;
    extra.version = instance.version;
    extra.metadata = entry.Metadata;
    if (http_port) {
      extra.endpoints.push_back(std::string(kHttpScheme) + "://" +
                                JoinHostPort(entry.Host, *http_port));
    }
    if (grpc_port) {
      extra.endpoints.push_back(std::string(kGrpcScheme) + "://" +
                                JoinHostPort(entry.Host, *grpc_port));
    }
    auto keeper = Publish(ctx, extra);
    if (!keeper.ok()) return std::move(keeper).error();
    std::lock_guard lock(mu_);
    extra_.push_back(std::move(*keeper));
  }
  return Ok();
}

Status Registrar::Deregister(const Context& ctx) {
  std::vector<std::shared_ptr<Keeper>> primary;
  {
    std::lock_guard lock(mu_);
    // The swap empties the list under the lock, so a second call finds nothing to delete.
    primary.swap(primary_);
  }
  Status result = Ok();
  for (auto& keeper : primary) {
    // Stop first, so that no re-registration writes the key again.
    keeper->Stop();
    auto deleted = client_->Delete(ctx, keeper->key());
    // Keeps the first error but goes on, so that one failed delete does not leave the remaining
    // keys untouched.
    if (!deleted.ok() && result.ok()) result = std::move(deleted).error();
  }
  return result;
}

void Registrar::Stop() {
  std::vector<std::shared_ptr<Keeper>> primary;
  std::vector<std::shared_ptr<Keeper>> extra;
  {
    std::lock_guard lock(mu_);
    // Stopped primary keepers stay listed so that Deregister can still
    // delete their keys.
    primary = primary_;
    extra.swap(extra_);
  }
  // Works on copies of the shared pointers, so a keeper stays alive here even if Deregister drops
  // it meanwhile. Stopping the same keeper twice does no harm.
  for (auto& k : primary) k->Stop();
  for (auto& k : extra) k->Stop();
}

}  // namespace service::registry
