#include <absl/synchronization/mutex.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "internal/app/app.h"
#include "service/logger/logger.h"

#ifndef DRIVER_VERSION
#define DRIVER_VERSION "v0.0.0"
#endif

int main(int argc, char** argv) {
  const std::string version = DRIVER_VERSION;
  CLI::App cli("Tamrel平台驱动管理服务", "driver");
  std::string conf = "./configs/config.yaml";
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)")->capture_default_str();
  cli.set_version_flag("-v,--version", version);
  CLI11_PARSE(cli, argc, argv);

  // The system's abseil is built with its debug checks, so every gRPC mutex
  // would keep a lock graph for deadlock detection: a few percent of the
  // CPU of each call, for a report nobody reads in production.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  // Until the configuration says otherwise, info entries go to standard error.
  service::logger::SetLevel(static_cast<int>(service::logger::Level::kInfo));
  service::logger::SetVersion(version);

  service::Context ctx;
  ctx.Values().tag = "__main__";
  internal::app::Options options{conf, version};
  auto status = internal::app::Run(ctx, [&] { return internal::app::Init(ctx, options); });
  if (!status.ok()) {
    // A failed start is a failure: exit status 1.
    std::fprintf(stderr, "%s\n", status.error().Error().c_str());
    service::logger::WithContext(ctx).Errorf("%s", status.error().Error());
    service::logger::Flush();
    return 1;
  }
  return *status;
}
