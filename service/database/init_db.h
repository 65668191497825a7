#pragma once

// Opening the configured database: the one entry point that turns the
// service's database settings into a ready connection pool.

#include <functional>
#include <memory>
#include <utility>

#include "service/config/app_config.h"
#include "service/database/database.h"
#include "service/errors/result.h"

namespace service::database {

// Opens the database chosen by cfg.DBType ("mysql", "postgres" or "sqlite3"),
// pings it on one connection, then applies the pool limits. Returns the
// database and a cleanup that closes it (a close error is logged).
Result<std::pair<std::shared_ptr<Database>, std::function<void()>>> InitDB(
    const config::DBConfig& cfg);

}  // namespace service::database
