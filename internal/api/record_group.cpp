#include "internal/api/record_group.h"

#include "service/auth/auther.h"

namespace internal::api::record_group {

service::Result<service::database::QueryOption> ReadQuery(const service::server::HttpContext& c,
                                                          int bad_query_code) {
  auto text = c.Query("query").value_or("");
  if (text.empty()) return service::database::QueryOption{};
  auto option = service::database::ParseQueryOption(text);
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

}  // namespace internal::api::record_group
