/*
 * Binds the HTTP routes of the driver operations to one shared bll::Driver. Each handler takes the
 * project id, path id or body from the request, calls the driver and answers its result, or its
 * error through ResError. Routes acting for a user (command, tag write, batch run) read the user
 * id before the body. Describe lists the same routes by hand, so a route added, renamed or dropped
 * in Register needs the same change there.
 */
#include "internal/api/driver_handler.h"

#include "internal/api/record_group.h"
#include "internal/entity/requests.h"
#include "service/json/json.h"
#include "service/response/response.h"

namespace internal::api {

namespace {
constexpr char kSchemaContentType[] = "application/javascript; charset=UTF-8";
// Shared by both ways a debug body can fail, being unreadable or not being JSON; only the message
// tells them apart.
constexpr int kCodeDebugBodyUnreadable = 130010007;
constexpr char kTag[] = "驱动";
}  // namespace

void DriverHandler::Register(service::server::HttpEngine& engine) {
  using service::response::GetClientIP;
  using service::response::GetProjectID;
  using service::response::GetRequestType;
  using service::response::ResError;
  using service::response::ResJSON;
  using service::server::HttpContext;
  // The handlers capture this copy of the pointer rather than "this", so the engine keeps the
  // driver alive and the DriverHandler may be destroyed after registration.
  auto driver = driver_;

  // ":id" is an instance group's id here, as in the debug route; in the schema route it is a
  // driver's id.
  engine.Add("POST", "/driver/driver/:id/change/config", [driver](HttpContext& c) {
    auto st = driver->Reload(c.Ctx(), "", GetProjectID(c), c.Param("id"));
    if (!st.ok()) {
      ResError(c, st.error());
      return;
    }
    // Reload hands back nothing to show on success, so the answer is a fixed object.
    ResJSON(c, 200, nlohmann::json{{"status", "OK"}});
  });

  // The caller's user id is read first: without a token the body is never
  // read.
  engine.Add("POST", "/driver/driver/command", [driver](HttpContext& c) {
    auto user = record_group::ReadUserID(c);
    if (!user.ok()) return ResError(c, user.error());
    entity::Command cmd;
    if (auto st = service::response::ParseJSON(c, &cmd); !st.ok()) return ResError(c, st.error());
    auto result =
        driver->Run(c.Ctx(), GetRequestType(c), GetClientIP(c), GetProjectID(c), *user, cmd);
    if (!result.ok()) return ResError(c, result.error());
    ResJSON(c, 200, *result);
  });

  // ":id" is not read: the body names the tag.
  engine.Add("POST", "/driver/driver/:id/tag", [driver](HttpContext& c) {
    auto user = record_group::ReadUserID(c);
    if (!user.ok()) return ResError(c, user.error());
    entity::WriteTag write;
    if (auto st = service::response::ParseJSON(c, &write); !st.ok()) {
      return ResError(c, st.error());
    }
    auto result =
        driver->WriteTag(c.Ctx(), GetRequestType(c), GetClientIP(c), GetProjectID(c), *user, write);
    if (!result.ok()) return ResError(c, result.error());
    ResJSON(c, 200, *result);
  });

  engine.Add("POST", "/driver/driver/batchRun", [driver](HttpContext& c) {
    auto user = record_group::ReadUserID(c);
    if (!user.ok()) return ResError(c, user.error());
    entity::BatchRunConfig config;
    if (auto st = service::response::ParseJSON(c, &config); !st.ok()) {
      return ResError(c, st.error());
    }
    // BatchRun takes the user id before the project id, the reverse of Run and WriteTag. It
    // answers a batch id, which the client passes to batchRunLog to follow the progress.
    auto id = driver->BatchRun(c.Ctx(), GetRequestType(c), GetClientIP(c), *user, GetProjectID(c),
                               std::move(config));
    if (!id.ok()) return ResError(c, id.error());
    ResJSON(c, 200, *id);
  });

  engine.Add("GET", "/driver/driver/batchRunLog/:id", [driver](HttpContext& c) {
    ResJSON(c, 200, driver->GetBatchRunLog(c.Ctx(), c.Param("id")));
  });

  engine.Add("GET", "/driver/driver/list", [driver](HttpContext& c) {
    // Starting from an explicit array makes a project without running drivers answer [] instead of
    // null, which a default json value would give.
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
    // The schema is script text, so it is sent as it is under its own content type; ResJSON would
    // turn it into a quoted JSON string.
    service::response::ResText(c, 200, kSchemaContentType, std::move(schema).value());
  });

  engine.Add("POST", "/driver/driver/:id/debug", [driver](HttpContext& c) {
    auto body = service::response::ReadBody(c);
    if (!body.ok()) {
      // A 503 is passed on unchanged because it is a passing lack of room that a client may retry.
      // Other read failures become a 400 with the debug route's own code.
      ResError(c,
               body.error().StatusCode == 503  // no room to decode it now
                   ? body.error()
                   : service::New400Response(kCodeDebugBodyUnreadable, "%s", body.error().Error()));
      return;
    }
    // The driver is handed the bytes as they came, but only a JSON document.
    nlohmann::json parsed;
    if (std::string why; !service::ParseJSON(*body, &parsed, &why)) {
      ResError(c, service::New400Response(kCodeDebugBodyUnreadable, "%s", why));
      return;
    }
    // The parsed value served only as a check and is dropped. Passing *body keeps the client's
    // spacing, key order and number spelling.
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
  // The last field says whether the parameter is required; this header may be left out.
  const swagger::Param request_type{"Request-Type", "header", "触发类型, 默认 user", "string",
                                    false};
  return {
      {"POST", "/driver/driver/:id/change/config", "重载驱动实例组配置", kTag, {group_id}},
      {"POST",
       "/driver/driver/command",
       "执行指令",
       kTag,
       {request_type, {"body", "body", "指令", "", true, "Command"}}},
      {"POST",
       "/driver/driver/:id/tag",
       "写数据点",
       kTag,
       {{"id", "path", "不读取, 以请求体中的id为准", "string", true},
        request_type,
        {"body", "body", "数据点写入", "", true, "WriteTag"}}},
      {"POST",
       "/driver/driver/batchRun",
       "批量执行指令, 返回批次ID",
       kTag,
       {request_type, {"body", "body", "批量指令", "", true, "BatchRunConfig"}}},
      {"GET",
       "/driver/driver/batchRunLog/:id",
       "批量执行进度",
       kTag,
       {{"id", "path", "批次ID", "string", true}}},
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
