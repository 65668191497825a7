/*
 * Assembles the driver front and shuts it down. One constructor takes finished parts; the other
 * builds them from options and dependencies, hub and routing table first, because the pusher and
 * the command service are both given these two. Stop ends the commands before the pusher, and the
 * destructor runs the same sequence.
 */
#include "internal/bll/driver.h"

#include <utility>

namespace internal::bll {

Driver::Driver(std::shared_ptr<Hub> hub, std::shared_ptr<RoutingTable> routes,
               std::shared_ptr<ConfigPusher> pusher, std::shared_ptr<CommandService> commands)
    : hub_(std::move(hub)),
      routes_(std::move(routes)),
      pusher_(std::move(pusher)),
      commands_(std::move(commands)) {}

namespace {

// Keeps a table the caller passed in, so the caller can go on sharing it, and creates an empty one
// for null.
std::shared_ptr<RoutingTable> OrNew(std::shared_ptr<RoutingTable> routes) {
  return routes ? std::move(routes) : std::make_shared<RoutingTable>();
}

}  // namespace

// The hub looks instances up through `instances`, while the pusher reads them from
// `deps.instances`; the two are separate arguments and one does not stand in for the other.
Driver::Driver(DriverOptions options, std::shared_ptr<InstanceLookup> instances, DriverDeps deps)
    : hub_(std::make_shared<Hub>(HubOptions{.reply_timeout = options.reply_timeout,
                                            .max_waits = options.max_waits,
                                            .metrics = deps.metrics},
                                 std::move(instances))),
      routes_(OrNew(deps.routes)) {
  // Gets routes_, not deps.routes: the latter may be null, and the pusher, the commands and
  // ServiceOfTable must all see one table.
  pusher_ = std::make_shared<ConfigPusher>(PusherDeps{.instances = deps.instances,
                                                      .platform = deps.platform,
                                                      .cron = deps.cron,
                                                      .tick_timeout = deps.tick_timeout,
                                                      .routes = routes_,
                                                      .executor = deps.executor,
                                                      .metrics = deps.metrics},
                                           hub_);
  commands_ = std::make_shared<CommandService>(
      CommandOptions{.batch_parallel = options.batch_parallel,
                     .batch_log_ttl = options.batch_log_ttl,
                     .retry_limit = options.retry_limit},
      CommandDeps{.platform = deps.platform,
                  .flows = deps.flows,
                  .instructs = deps.instructs,
                  .instruct_logs = deps.instruct_logs,
                  .scripts = deps.scripts,
                  .journal = deps.journal,
                  .outbox = deps.outbox,
                  .routes = routes_,
                  .executor = deps.executor,
                  .close_driver_instruct = deps.close_driver_instruct,
                  .close_log_with_service = deps.close_log_with_service,
                  .metrics = deps.metrics,
                  .batch_logs = deps.batch_logs},
      hub_);
}

Driver::~Driver() { Stop(); }

void Driver::Stop() {
  // Commands first: background batches use the exchanges and the routes.
  commands_->Stop();
  // The hub has no stop call here; it is released with its last owner.
  pusher_->Stop();
}

}  // namespace internal::bll
