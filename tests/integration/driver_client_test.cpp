// The platform client's calls of a driver management service, made against a
// real hub found through the registry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/testing_fixture.h"
#include "internal/grpc/hub_fixture.h"
#include "service/registry/instance.h"

namespace {

using apiclient::AppendToOutgoingContext;
using ::testing::HasSubstr;

class DriverClientTest : public apiclient::testing::PlatformTest {
 protected:
  // Publishes the hub as the "driver" service under the test's registry.
  void Publish() {
    // The key ends in the instance's name and id, /driver/hub-1, under the namespace of this test.
    // A failed ASSERT here returns from Publish only, not from the test that called it.
    service::registry::ServiceInstance hub;
    hub.id = "hub-1";
    hub.name = "driver";
    hub.endpoints = {"grpc://" + hub_.Target()};
    auto put = etcd_->Put(service::Context().WithTimeout(std::chrono::seconds(5)),
                          ns_ + "/driver/hub-1", service::registry::MarshalInstance(hub));
    ASSERT_TRUE(put.ok()) << put.error().Error();
  }

  // Puts the token in the call's outgoing metadata, from where the hub derives the caller:
  // "user:u7" arrives as user_id u7.
  static apiclient::CallContext As(const std::string& token) {
    return AppendToOutgoingContext(service::Context::Background(), {{"Authorization", token}});
  }

  // GoogleTest builds a new fixture for each test, so the recorded commands start out empty and
  // can be checked by index.
  internal::grpc::testing::Hub hub_;
};

TEST_F(DriverClientTest, CommandsRunOnTheUsersBehalf) {
  Publish();
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);

  // The apostrophe in the note checks that the payload reaches the hub unaltered; it is compared
  // whole with records[0] below.
  const nlohmann::json batch = {{"command", "start"}, {"note", "it's"}};
  auto id = client->BatchCommand(As("user:u7"), "p1", batch);
  ASSERT_TRUE(id.ok()) << id.error().Error();
  EXPECT_EQ(*id, "batch-1");

  const nlohmann::json command = {{"table", "t1"}, {"id", "r1"}, {"command", "stop"}};
  auto outcome = client->ChangeCommand(As("user:u8"), "", command);
  ASSERT_TRUE(outcome.ok()) << outcome.error().Error();
  EXPECT_EQ(*outcome, nlohmann::json({{"ok", true}}));

  // The hub shares these records with its own handlers, so the lock is held for all the checks up
  // to the end of the test.
  std::lock_guard lock(hub_.sinks->mu_);
  ASSERT_EQ(hub_.sinks->records.size(), 2u);
  EXPECT_EQ(hub_.sinks->records[0], batch);
  EXPECT_EQ(hub_.sinks->records[1], command);
  const auto& callers = hub_.sinks->callers;
  EXPECT_EQ(callers[0].trigger_type, "service");
  EXPECT_EQ(callers[0].project_id, "p1");
  EXPECT_EQ(callers[0].user_id, "u7");
  EXPECT_EQ(callers[1].project_id, "default");  // no project: the default one
  EXPECT_EQ(callers[1].user_id, "u8");
}

TEST_F(DriverClientTest, FailuresCarryTheHubsAnswer) {
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);
  // No driver service registered yet.
  auto none = client->BatchCommand(As("user:u1"), "p1", nlohmann::json::object());
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().Error(), HasSubstr("请求错误, "));

  Publish();
  std::string last;
  // The same client that just failed must now find the hub. A newly published instance may take a
  // moment to be noticed, so the call is repeated for up to five seconds, and `last` keeps the
  // latest error for the failure message.
  ASSERT_TRUE(apiclient::testing::WaitFor(
      [&] {
        auto r = client->ChangeCommand(As("user:u1"), "p1", nlohmann::json::object());
        if (!r.ok()) last = r.error().Error();
        return r.ok();
      },
      std::chrono::seconds(5)))
      << last;
  // A token the hub refuses: the envelope's failure comes back as the error.
  auto refused = client->ChangeCommand(As("not-a-user-token"), "p1", nlohmann::json::object());
  ASSERT_FALSE(refused.ok());
  // Looks through the texts of the whole error chain, so the hub's message may sit beneath errors
  // wrapped around it.
  EXPECT_THAT(apiclient::testing::ChainTexts(refused.error()),
              ::testing::Contains(HasSubstr("无效的Token")));
}

}  // namespace
