#include "internal/app/injector.h"

#include <vector>

#include "service/logger/logger.h"

namespace internal::app {

namespace {

// Cleanups of the steps done so far, run in reverse order.
class CleanupStack {
 public:
  void Push(Cleanup c) { steps_.push_back(std::move(c)); }
  void RunAll() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      if (*it) (*it)();
    }
    steps_.clear();
  }
  Cleanup Release() {
    auto steps = std::move(steps_);
    steps_.clear();
    return [steps = std::move(steps)]() mutable {
      for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (*it) (*it)();
      }
      steps.clear();
    };
  }

 private:
  std::vector<Cleanup> steps_;
};

}  // namespace

service::Result<std::pair<std::shared_ptr<Injector>, Cleanup>> BuildInjector(
    const config::Config& cfg) {
  auto inj = std::make_shared<Injector>();
  CleanupStack done;

  auto redis = service::redis::NewClient(cfg.App.Redis);
  if (!redis.ok()) return std::move(redis).error();
  inj->Redis = redis->first;
  done.Push(redis->second);

  inj->Auth = service::auth::NewJWTAuth(cfg.App.JWTAuth, inj->Redis);

  service::etcd::Options etcd_opts;
  etcd_opts.endpoints = cfg.App.Etcd.Endpoints;
  etcd_opts.dial_timeout = std::chrono::seconds(cfg.App.Etcd.DialTimeout);
  etcd_opts.username = cfg.App.Etcd.Username;
  etcd_opts.password = cfg.App.Etcd.Password;
  auto etcd = service::etcd::Client::Connect(etcd_opts);
  if (!etcd.ok()) {
    done.RunAll();
    return std::move(etcd).error();
  }
  inj->Client = *etcd;
  done.Push([client = inj->Client] {
    if (auto st = client->Close(); !st.ok()) {
      service::logger::Errorf("etcd close error: %s", st.error().Error());
    }
  });

  auto api = apiclient::NewClient(inj->Client, cfg.App.API);
  if (!api.ok()) {
    done.RunAll();
    return std::move(api).error();
  }
  inj->APIClient = api->first;
  done.Push(api->second);

  auto db = service::database::InitDB(cfg.App.DB);
  if (!db.ok()) {
    done.RunAll();
    return std::move(db).error();
  }
  inj->DB = db->first;
  done.Push(db->second);

  const int workers = cfg.Service.Workers > 0 ? cfg.Service.Workers : 64;
  inj->Workers = std::make_shared<service::WorkerPool>(static_cast<size_t>(workers),
                                                       static_cast<size_t>(workers) * 64);
  done.Push([pool = inj->Workers] { pool->Stop(); });

  inj->HttpRouter = std::make_shared<router::Router>();
  inj->GrpcRouter = std::make_shared<router::GrpcRouter>();

  return std::make_pair(inj, done.Release());
}

}  // namespace internal::app
