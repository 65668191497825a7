#pragma once

// The contract of a stored-record business object: what its front ends (the
// HTTP record routes among them) may ask of it. Every operation works inside
// one project.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/database/query_option.h"
#include "service/errors/result.h"

namespace internal::bll {

template <class Schema>
class RecordBll {
 public:
  virtual ~RecordBll() = default;
  // Stores `record`; answers the identifier it was given (assigned when empty).
  virtual service::Result<std::string> Create(const service::Context& ctx,
                                              const std::string& project_id,
                                              const std::string& user_id, Schema& record) = 0;
  // Writes the fields `record` carries.
  virtual service::Status Update(const service::Context& ctx, const std::string& project_id,
                                 const std::string& id, const Schema& record) = 0;
  // Writes every field of `record`.
  virtual service::Status Replace(const service::Context& ctx, const std::string& project_id,
                                  const std::string& id, const Schema& record) = 0;
  virtual service::Result<Schema> Get(const service::Context& ctx, const std::string& project_id,
                                      const std::string& id) = 0;
  // The matching records and their total (0 unless the option asks for it).
  virtual service::Result<std::pair<int64_t, std::vector<Schema>>> Query(
      const service::Context& ctx, const std::string& project_id,
      const service::database::QueryOption& option) = 0;
  virtual service::Status Delete(const service::Context& ctx, const std::string& project_id,
                                 const std::string& id) = 0;
};

}  // namespace internal::bll
