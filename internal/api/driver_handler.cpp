#include "internal/api/driver_handler.h"

#include "service/response/response.h"

namespace internal::api {

namespace {
constexpr char kSchemaContentType[] = "application/javascript; charset=UTF-8";
constexpr int kCodeDebugBodyUnreadable = 130010007;
constexpr char kTag[] = "驱动";
}  // namespace

void DriverHandler::Register(service::server::HttpEngine& engine) {
  using service::response::GetProjectID;
  using service::response::ResError;
  using service::response::ResJSON;
  using service::server::HttpContext;
  auto driver = driver_;

  engine.Add("POST", "/driver/driver/:id/change/config", [driver](HttpContext& c) {
    auto st = driver->Reload(c.Ctx(), "", GetProjectID(c), c.Param("id"));
    if (!st.ok()) {
      ResError(c, st.error());
      return;
    }
    ResJSON(c, 200, nlohmann::json{{"status", "OK"}});
  });

  engine.Add("GET", "/driver/driver/list", [driver](HttpContext& c) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : driver->FindDrivers(GetProjectID(c))) {
      list.push_back({{"id", d.id}, {"name", d.name}});
    }
    ResJSON(c, 200, list);
  });

  engine.Add("GET", "/driver/driver/:id/schema", [driver](HttpContext& c) {
    auto schema = driver->Schema(c.Ctx(), GetProjectID(c), c.Param("id"));
    if (!schema.ok()) {
      ResError(c, schema.error());
      return;
    }
    service::response::ResText(c, 200, kSchemaContentType, std::move(schema).value());
  });

  engine.Add("POST", "/driver/driver/:id/debug", [driver](HttpContext& c) {
    auto body = service::response::ReadBody(c);
    if (!body.ok()) {
      ResError(c,
               body.error().StatusCode == 503  // no room to decode it now
                   ? body.error()
                   : service::New400Response(kCodeDebugBodyUnreadable, "%s", body.error().Error()));
      return;
    }
    auto result = driver->Debug(c.Ctx(), GetProjectID(c), c.Param("id"), *body);
    if (!result.ok()) {
      ResError(c, result.error());
      return;
    }
    ResJSON(c, 200, *result);
  });
}

std::vector<swagger::Operation> DriverHandler::Describe() {
  const swagger::Param driver_id{"id", "path", "驱动ID", "string", true};
  const swagger::Param group_id{"id", "path", "驱动实例组ID", "string", true};
  return {
      {"POST", "/driver/driver/:id/change/config", "重载驱动实例组配置", kTag, {group_id}},
      {"GET", "/driver/driver/list", "运行中的驱动列表", kTag, {}},
      {"GET",
       "/driver/driver/:id/schema",
       "驱动配置结构(脚本文本)",
       kTag,
       {driver_id},
       "application/javascript"},
      {"POST",
       "/driver/driver/:id/debug",
       "驱动调试",
       kTag,
       {group_id, {"body", "body", "调试请求, 原样转发给驱动", "", true, "DebugRequest"}}},
  };
}

}  // namespace internal::api
