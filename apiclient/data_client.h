#pragma once

// DataAquisitionClient: reaches the platform's objects by a table name
// ("user", "flow", ...) through the platform client. Used by the flow
// triggers and the platform data caches. Thread-safe.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"

namespace apiclient {

class DataAquisitionClient {
 public:
  explicit DataAquisitionClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // The object `id` of kind `table_name`, decoded into `out` (may be null);
  // returns the raw result bytes. An unknown name gives empty bytes and no
  // error.
  service::Result<std::string> Get(const CallContext& ctx, const std::string& table_name,
                                   const std::string& project, const std::string& id,
                                   nlohmann::json* out);
  // One record of the table `table_id`.
  service::Result<std::string> GetData(const CallContext& ctx, const std::string& project,
                                       const std::string& table_id, const std::string& id,
                                       nlohmann::json* out);
  // Objects of kind `table_name` matching `query`; returns the answer's count
  // for the kinds whose service gives one, else 0. An unknown name gives 0.
  service::Result<int64_t> Query(const CallContext& ctx, const std::string& table_name,
                                 const std::string& project, const nlohmann::json& query,
                                 nlohmann::json* out);
  // Records of the table `table`.
  service::Status QueryData(const CallContext& ctx, const std::string& project,
                            const std::string& table, const nlohmann::json& query,
                            nlohmann::json* out);
  // Changes object `id` of kind `table_name` ("flow", "systemVariable");
  // other names do nothing.
  service::Status Update(const CallContext& ctx, const std::string& table_name,
                         const std::string& project, const std::string& id,
                         const nlohmann::json& data, nlohmann::json* out);

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace apiclient
