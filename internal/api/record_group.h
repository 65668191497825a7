#pragma once

// The six HTTP routes of a stored-record group (list, read, create, change,
// replace, delete) over the business object of that record.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bll/listing.h"
#include "internal/bll/record_bll.h"
#include "internal/swagger/swagger.h"
#include "service/context/context.h"
#include "service/database/query_option.h"
#include "service/errors/result.h"
#include "service/response/response.h"
#include "service/server/http_engine.h"

namespace internal::api {

// The routes call the record business object through its contract.
using bll::RecordBll;

struct RecordGroupOptions {
  std::string prefix;       // e.g. "/driver/driverInstance"
  int bad_query_code = 0;   // answer code of an unreadable "query" parameter
  bool reads_user = false;  // Create is given the requester's user id
};

namespace record_group {
// The "query" parameter as an option; absent or empty means no filter.
service::Result<service::database::QueryOption> ReadQuery(const service::server::HttpContext& c,
                                                          int bad_query_code);
// The requester's user id as the token middleware left it; 401 when none.
service::Result<std::string> ReadUserID(service::server::HttpContext& c);
// A list answer with its "Count" header.
void AnswerList(service::server::HttpContext& c, int64_t count, const nlohmann::json& list);
}  // namespace record_group

// Descriptions of the six routes, for the API description; `record` names
// the body record, `title` the records in the summaries.
std::vector<swagger::Operation> DescribeRecordGroup(const RecordGroupOptions& options,
                                                    const std::string& record,
                                                    const std::string& title);

// Registers GET/POST <prefix> and GET/PATCH/PUT/DELETE <prefix>/:id.
template <class Schema>
void RegisterRecordGroup(service::server::HttpEngine& engine, const RecordGroupOptions& options,
                         std::shared_ptr<RecordBll<Schema>> bll) {
  namespace rg = record_group;
  using service::response::GetProjectID;
  using service::response::ResError;
  using service::response::ResJSON;
  using service::server::HttpContext;
  const std::string one = options.prefix + "/:id";
  static const nlohmann::json kStatusOK = {{"status", "OK"}};

  engine.Add("GET", options.prefix, [bll, code = options.bad_query_code](HttpContext& c) {
    auto option = rg::ReadQuery(c, code);
    if (!option.ok()) return ResError(c, option.error());
    // Listings that read page by page answer page by page.
    if (auto* paged = dynamic_cast<bll::PagedListing*>(bll.get())) {
      auto listing = paged->List(c.Ctx(), GetProjectID(c), *option);
      if (!listing.ok()) return ResError(c, listing.error());
      c.Header("Count", std::to_string(listing->count));
      if (!listing->next) return ResJSON(c, 200, listing->first);
      return service::response::ResJSONPages(c, 200, std::move(listing->first),
                                             std::move(listing->next));
    }
    auto found = bll->Query(c.Ctx(), GetProjectID(c), *option);
    if (!found.ok()) return ResError(c, found.error());
    rg::AnswerList(c, found->first, found->second);
  });

  engine.Add("GET", one, [bll](HttpContext& c) {
    auto record = bll->Get(c.Ctx(), GetProjectID(c), c.Param("id"));
    if (!record.ok()) return ResError(c, record.error());
    ResJSON(c, 200, *record);
  });

  engine.Add("POST", options.prefix, [bll, reads_user = options.reads_user](HttpContext& c) {
    Schema record;
    if (auto st = service::response::ParseJSON(c, &record); !st.ok())
      return ResError(c, st.error());
    std::string user_id;
    if (reads_user) {
      auto user = rg::ReadUserID(c);
      if (!user.ok()) return ResError(c, user.error());
      user_id = *user;
    }
    auto id = bll->Create(c.Ctx(), GetProjectID(c), user_id, record);
    if (!id.ok()) return ResError(c, id.error());
    ResJSON(c, 200, {{"InsertedID", *id}});
  });

  // PATCH writes the fields the body carries, PUT the whole record.
  using Write = service::Status (RecordBll<Schema>::*)(const service::Context&, const std::string&,
                                                       const std::string&, const Schema&);
  auto change = [bll](Write write) {
    return [bll, write](HttpContext& c) {
      Schema record;
      if (auto st = service::response::ParseJSON(c, &record); !st.ok()) {
        return ResError(c, st.error());
      }
      auto st = ((*bll).*write)(c.Ctx(), GetProjectID(c), c.Param("id"), record);
      if (!st.ok()) return ResError(c, st.error());
      ResJSON(c, 200, kStatusOK);
    };
  };
  engine.Add("PATCH", one, change(&RecordBll<Schema>::Update));
  engine.Add("PUT", one, change(&RecordBll<Schema>::Replace));

  engine.Add("DELETE", one, [bll](HttpContext& c) {
    auto st = bll->Delete(c.Ctx(), GetProjectID(c), c.Param("id"));
    if (!st.ok()) return ResError(c, st.error());
    ResJSON(c, 200, kStatusOK);
  });
}

}  // namespace internal::api
