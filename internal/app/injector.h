#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "apiclient/client.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_event.h"
#include "internal/bll/driver_instance.h"
#include "internal/bll/driver_instruct.h"
#include "internal/bll/operation.h"
#include "internal/bll/operation_outbox.h"
#include "internal/config/config.h"
#include "internal/flow/flows.h"
#include "internal/router/router.h"
#include "scripting/runner.h"
#include "service/auth/auther.h"
#include "service/cron/cron.h"
#include "service/database/database.h"
#include "service/database/init_db.h"
#include "service/errors/result.h"
#include "service/etcd/client.h"
#include "service/metrics/metrics.h"
#include "service/middleware/grpc_middleware.h"
#include "service/redis/client.h"
#include "service/workpool/workpool.h"

namespace internal::app {

using Cleanup = std::function<void()>;

// The assembled object graph. Built once before any server starts and not
// changed afterwards; every member is safe for concurrent use.
struct Injector {
  std::shared_ptr<service::auth::Auther> Auth;
  std::shared_ptr<service::etcd::Client> Client;
  std::shared_ptr<router::IRouter> HttpRouter;
  std::shared_ptr<router::GrpcIRouter> GrpcRouter;
  // The central dispatch object: session registry and driver exchanges.
  std::shared_ptr<bll::Driver> DriverBll;
  // The operation service calls, and the driver instance business objects.
  std::shared_ptr<bll::Operation> Operation;
  std::shared_ptr<bll::DriverInstanceBase> InstanceBase;
  std::shared_ptr<bll::DriverInstance> Instance;
  // Instructions and their step logs.
  std::shared_ptr<bll::DriverInstruct> InstructBll;
  std::shared_ptr<bll::DriverInstructLog> InstructLogBll;
  // The scheduler of automatic reloads, running its ticks on `CronWorkers`.
  std::shared_ptr<service::cron::CustomCron> Cron;
  std::shared_ptr<service::WorkerPool> CronWorkers;
  // Driver events; their flow triggers run on `FlowWorkers`.
  std::shared_ptr<bll::DriverEvent> EventBll;
  std::shared_ptr<service::WorkerPool> FlowWorkers;
  // Starts the flows of command statuses and driver events, with the
  // platform data caches.
  std::shared_ptr<flow::Trigger> Flows;
  // Operation logs on their way to the platform, sent in the background.
  std::shared_ptr<bll::OperationOutbox> Outbox;

  // Shared clients the graph was built from.
  std::shared_ptr<service::redis::Client> Redis;
  // The platform service client: sibling services found through `Client`.
  std::shared_ptr<apiclient::Client> APIClient;
  std::shared_ptr<service::database::Database> DB;
  // Runs business calls off the I/O threads.
  std::shared_ptr<service::WorkerPool> Workers;
  // The script runner of command parameters.
  std::shared_ptr<scripting::Runner> Scripts;
  // Every metric the graph counts into; served by the metrics listener.
  // Null when the listener is off (`Service.MetricsAddress` empty).
  std::shared_ptr<service::metrics::Registry> Metrics;
  // The relay other hubs reach this hub's drivers through; only in a cluster.
  std::shared_ptr<::grpc::Service> Relay;
  // Removes this hub's keys from the cluster at once; null outside a cluster.
  std::function<void()> LeaveCluster;
};

// The middlewares of unary gRPC calls, outermost first: the token check
// (drivers' own calls skip it), recovery, and error envelopes when message
// catalogues exist. Fails when the catalogue folder cannot be read.
service::Result<service::middleware::UnaryChain> BuildUnaryChain(
    const config::Config& cfg, std::shared_ptr<service::auth::Auther> auth);

// Builds the graph in dependency order. When a step fails, the steps already
// done are undone in reverse order and the error is returned.
service::Result<std::pair<std::shared_ptr<Injector>, Cleanup>> BuildInjector(
    const config::Config& cfg);

}  // namespace internal::app
