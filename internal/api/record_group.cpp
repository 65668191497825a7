/*
 * Holds the parts of the record routes that do not depend on the record type, which leaves only
 * the typed calls to the template in the header. The list handler starts with ReadQuery and,
 * unless the listing is paged, ends in AnswerList; the create handler calls ReadUserID only when
 * the group's options ask for it.
 */
#include "internal/api/record_group.h"

#include "service/auth/auther.h"

namespace internal::api {

std::vector<swagger::Operation> DescribeRecordGroup(const RecordGroupOptions& options,
                                                    const std::string& record,
                                                    const std::string& title) {
  // Has to stay the same path that RegisterRecordGroup builds: "/driver/note" gives
  // "/driver/note/:id".
  const std::string one = options.prefix + "/:id";
  const swagger::Param id{"id", "path", title + "ID", "string", true};
  const swagger::Param body{"body", "body", title, "", true, record};
  const swagger::Param query{"query", "query", "查询条件(QueryOption的JSON文本)", "string", false};
  return {
      {"GET", options.prefix, "查询" + title + "列表", title, {query}},
      {"GET", one, "获取" + title, title, {id}},
      {"POST", options.prefix, "创建" + title, title, {body}},
      {"PATCH", one, "修改" + title, title, {id, body}},
      {"PUT", one, "替换" + title, title, {id, body}},
      {"DELETE", one, "删除" + title, title, {id}},
  };
}

namespace record_group {

service::Result<service::database::QueryOption> ReadQuery(const service::server::HttpContext& c,
                                                          int bad_query_code) {
  auto text = c.Query("query").value_or("");
  if (text.empty()) return service::database::QueryOption{};
  auto option = service::database::ParseQueryOption(text);
  // The parser's message is kept under the group's own code. It goes through "%s" so that a
  // percent sign in it is not read as a format.
  if (!option.ok()) return service::New400Response(bad_query_code, "%s", option.error().Message);
  return option;
}

service::Result<std::string> ReadUserID(service::server::HttpContext& c) {
  const auto& user_id = c.Ctx().Values().user_id;
  if (user_id.empty()) return service::auth::ErrInvalidTokenOrMethod();
  return user_id;
}

void AnswerList(service::server::HttpContext& c, int64_t count, const nlohmann::json& list) {
  c.Header("Count", std::to_string(count));
  service::response::ResJSON(c, 200, list);
}

}  // namespace record_group
}  // namespace internal::api
