#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/server/http_engine.h"

namespace service::server {

// Process figures: threads, resident memory, open files, uptime, plus what
// `extra` adds (worker pool, sessions...).
nlohmann::json ProcessFigures();

// Mounts GET `prefix` + "/pprof" and `prefix` + "/pprof/*any" answering the
// figures as JSON, wrapped by `guard` (e.g. the token middleware; may be
// empty) and ahead of the engine's other middlewares.
void MountProfiling(HttpEngine& engine, const std::string& prefix, HttpHandler guard,
                    std::function<nlohmann::json()> extra);

}  // namespace service::server
