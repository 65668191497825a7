/*
 * Relays three driver routes to the shared operation object. Each handler takes its input from the
 * request, makes one call and answers either that call's error or JSON with status 200. Describe
 * lists the same routes by hand for the API description, so a path changed in Register has to be
 * changed there as well.
 */
#include "internal/api/operation_handler.h"

#include "service/response/response.h"

namespace internal::api {

namespace {
constexpr char kTag[] = "驱动";
}  // namespace

void OperationHandler::Register(service::server::HttpEngine& engine) {
  using service::response::GetProjectID;
  using service::response::ResError;
  using service::response::ResJSON;
  using service::server::HttpContext;
  // Handlers capture this copy of the shared pointer instead of `this`, so they stay usable after
  // the OperationHandler itself is gone.
  auto operation = operation_;

  engine.Add("GET", "/driver/driver", [operation](HttpContext& c) {
    auto found = operation->Query(c.Ctx(), GetProjectID(c));
    if (!found.ok()) return ResError(c, found.error());
    c.Header("Count", std::to_string(found->first));
    ResJSON(c, 200, found->second);
  });

  engine.Add("GET", "/driver/installInfo/:id", [operation](HttpContext& c) {
    auto info = operation->GetInstallInfo(c.Ctx(), c.Param("id"));
    if (!info.ok()) return ResError(c, info.error());
    ResJSON(c, 200, *info);
  });

  engine.Add("POST", "/driver/driver/install", [operation](HttpContext& c) {
    entity::DriverInstallParam param;
    if (auto st = service::response::ParseJSON(c, &param); !st.ok()) return ResError(c, st.error());
    // Set after parsing, so the request's project replaces whatever the body left in this field.
    param.project_id = GetProjectID(c);
    // An installation once asked for is not abandoned when the client goes
    // away; the request's own limit still bounds it.
    auto ctx = c.Ctx().Detached().WithTimeout(apiclient::operation::kRequestTimeout);
    auto id = operation->Install(ctx, param);
    if (!id.ok()) return ResError(c, id.error());
    ResJSON(c, 200, {{"id", *id}});
  });
}

std::vector<swagger::Operation> OperationHandler::Describe() {
  return {
      {"GET", "/driver/driver", "驱动列表(驱动商店)", kTag, {}},
      {"GET",
       "/driver/installInfo/:id",
       "驱动安装进度",
       kTag,
       {{"id", "path", "安装ID", "string", true}}},
      {"POST",
       "/driver/driver/install",
       "安装驱动",
       kTag,
       {{"body", "body", "安装参数(projectId取自请求的项目)", "", true, "DriverInstallParam"}}},
  };
}

}  // namespace internal::api
