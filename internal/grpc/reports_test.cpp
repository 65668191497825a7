// What drivers report over gRPC reaches the record stores: instruction
// steps stored on SQLite and answered to the driver.

#include <gtest/gtest.h>

#include "internal/bll/backend_fixture.h"
#include "internal/bll/driver_instruct.h"
#include "internal/grpc/hub_fixture.h"

namespace internal::grpc {
namespace {

using testing::Hub;
using testing::HubOptions;
using testing::Ident;

// Feeds a driver's step report through a hub into a real SQLite store and reads it back with the
// same `logs_` object the hub was given. SetUp builds the layers from the database upwards,
// client, store, then log. TearDown lets go of them in the opposite order.
class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_.Open(bll::testing::Backend::kSqlite, "reports");
    // A fatal failure inside Open only returns from Open, so it is checked here before
    // `database_.db` is used.
    if (HasFatalFailure()) return;
    client_ = std::make_shared<service::database::Client>(database_.db);
    log_store_ = std::make_shared<store::DriverInstructLog>(client_);
    logs_ = std::make_shared<bll::DriverInstructLog>(log_store_);
  }
  void TearDown() override {
    // The hub is local to the test body, so it is gone before these are released and the database
    // closes.
    logs_.reset();
    log_store_.reset();
    client_.reset();
    database_.Close();
  }

  bll::testing::BackendDatabase database_;
  std::shared_ptr<service::database::Client> client_;
  std::shared_ptr<store::DriverInstructLog> log_store_;
  std::shared_ptr<bll::DriverInstructLog> logs_;
};

TEST_F(ReportsTest, ReportedStepsAreStoredInTheDriversProject) {
  HubOptions opts;
  opts.command_logs = logs_;
  Hub hub(std::move(opts));
  auto sim = hub.NewDriver(Ident("s1", "p7"));
  driver::Response resp;
  ASSERT_TRUE(
      sim->CommandLog(R"({"serialNo":"sn-1","status":"执行中","desc":"d","time":0})", &resp).ok());
  EXPECT_TRUE(resp.status());
  EXPECT_EQ(resp.code(), 200);

  service::database::QueryOption all;
  all.project = {"serialNo", "status", "desc", "time"};
  auto stored = logs_->Query(service::Context::Background(), "p7", all);
  ASSERT_TRUE(stored.ok()) << stored.error().Error();
  ASSERT_EQ(stored->second.size(), 1u);
  EXPECT_EQ(stored->second[0].serial_no, "sn-1");
  EXPECT_EQ(stored->second[0].status, "执行中");
  EXPECT_EQ(stored->second[0].desc, "d");
  EXPECT_FALSE(stored->second[0].time.empty());

  // A document that does not fit is answered with its error, nothing stored.
  resp.Clear();
  auto refused = sim->CommandLog(R"({"serialNo":["x"],"status":"bad"})", &resp);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error_message(), "");
  // With the count requested, `first` holds the number of stored steps. It is still 1, from the
  // first report, so the refused document added nothing.
  all.with_count = true;
  stored = logs_->Query(service::Context::Background(), "p7", all);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->first, 1);
}

}  // namespace
}  // namespace internal::grpc
