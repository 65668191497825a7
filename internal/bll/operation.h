#pragma once

// The business side of the platform's operation service: the driver
// catalogue, package installation and its progress, the containers' run
// states and the removal of an instance's container. Every call is one signed
// request (apiclient/operation); the operation service answers 200 to 204 on
// success and an ErrorResult body otherwise. Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/operation/client.h"
#include "internal/entity/requests.h"
#include "service/context/context.h"
#include "service/errors/result.h"

namespace internal::bll {

inline constexpr int kCodeOperationSign = 130010045;
inline constexpr int kCodeOperationUndecodable = 130010046;
inline constexpr int kCodeOperationRemote = 130010047;
inline constexpr int kCodeOperationTransport = 130010048;
inline constexpr int kCodeInstallNoInstance = 130010049;
inline constexpr char kMsgInstallNoInstance[] = "实例id为空";

inline constexpr int kCodeStateSign = 130030021;
inline constexpr int kCodeStateUndecodable = 130030022;
inline constexpr int kCodeStateRemote = 130030023;
inline constexpr int kCodeRemoveSign = 130030024;
inline constexpr int kCodeRemoveUndecodable = 130030025;
inline constexpr int kCodeRemoveRemote = 130030026;

class Operation {
 public:
  explicit Operation(std::shared_ptr<const apiclient::operation::Client> client)
      : client_(std::move(client)) {}

  // The catalogue of `project_id`: its length and its entries.
  service::Result<std::pair<int64_t, std::vector<entity::DriverInfo>>> Query(
      const service::Context& ctx, const std::string& project_id) const;
  // Starts an installation; returns its id. An empty instanceId fails with
  // 130010049 before anything is sent.
  service::Result<std::string> Install(const service::Context& ctx,
                                       const entity::DriverInstallParam& param) const;
  service::Result<entity::InstallInfo> GetInstallInfo(const service::Context& ctx,
                                                      const std::string& id) const;

  // The containers and their states, for the instance listing.
  service::Result<entity::ServiceInfo> Services(const service::Context& ctx) const;
  // Removes the container `name` of a deleted instance.
  service::Status DeleteContainer(const service::Context& ctx, const std::string& name) const;

 private:
  struct Codes {
    int sign;
    int undecodable;
    int remote;
    int transport;  // 0: the transport failure as a plain error (400, code 400)
  };
  // The success body of `req`, or the failure under `codes`.
  service::Result<std::string> Call(const service::Context& ctx,
                                    const apiclient::operation::Request& req,
                                    const Codes& codes) const;

  std::shared_ptr<const apiclient::operation::Client> client_;
};

}  // namespace internal::bll
