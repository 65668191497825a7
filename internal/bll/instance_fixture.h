/*
 * Brings up everything one instance test needs and takes it down again, once per database backend
 * given as the test parameter. SetUp runs in dependency order: the platform simulator and its
 * client, the operation simulator, the database, and then the store and the instance logic built
 * on them. One key pair serves the whole suite; the operation simulator gets its public half and
 * the operation client its private half. Tests then create instances through Seed and count them
 * through CountAll, both within the project the database fixture supplied.
 */
#pragma once

// The fixture of the instance tests: the instance store on one database
// (SQLite, PostgreSQL or MariaDB from the test environment) in a project of
// its own, the platform simulator for the creators (registered in the test
// etcd) and the operation simulator for run states and container removal.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "apiclient/testing_fixture.h"
#include "internal/bll/backend_fixture.h"
#include "internal/bll/driver_instance.h"
#include "internal/entity/decode.h"
#include "tools/platform-sim/operation_sim.h"
#include "tools/platform-sim/test_keys.h"

namespace internal::bll::testing {

inline nlohmann::json UsersFixture() {
  nlohmann::json f = apiclient::testing::SampleFixture();
  // Replaces the sample's users; u1 is the creator Seed uses by default.
  f["users"] = nlohmann::json::parse(R"([
    {"id": "u1", "name": "alice", "email": "alice@example.com"},
    {"id": "u2", "name": "bob", "email": "bob@example.com"}])");
  return f;
}

class InstanceFixture : public apiclient::testing::PlatformTest,
                        public ::testing::WithParamInterface<Backend> {
 protected:
  static void SetUpTestSuite() { keys_ = new platformsim::KeyPair(platformsim::MakeKeyPair()); }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    PlatformTest::SetUp();
    // A fatal assertion returns only from the function it stands in, so a failed base SetUp must
    // be checked for here; the same holds after Open below.
    if (HasFatalFailure()) return;
    platform_sim_ = StartSim({}, {"core", "spm"}, UsersFixture());
    ASSERT_NE(platform_sim_, nullptr);
    auto platform = MakeClient();
    ASSERT_NE(platform, nullptr);

    platformsim::OperationOptions oo;
    oo.public_key = keys_->public_pem;
    auto op = platformsim::OperationSim::Start(oo, nlohmann::json::object());
    ASSERT_TRUE(op.ok()) << op.error().Error();
    op_sim_ = std::move(*op);

    database_.Open(GetParam(), "it");
    if (HasFatalFailure()) return;
    project_ = database_.project;
    auto client = std::make_shared<service::database::Client>(database_.db);
    store_ = std::make_shared<store::DriverInstance>(client, platform);
    base_ = std::make_shared<DriverInstanceBase>(store_, MakeOperation(keys_->private_pem));
  }

  void TearDown() override {
    // Users go before what they use: the instance logic shares the store, and the store's client
    // works on the database closed next.
    base_.reset();
    store_.reset();
    database_.Close();
    // Still null when SetUp stopped before the simulator started.
    if (op_sim_) op_sim_->Stop();
    PlatformTest::TearDown();
  }

  std::shared_ptr<Operation> MakeOperation(std::string key, std::string host = "") {
    apiclient::operation::Options o;
    // An empty host means the running simulator, so op_sim_ must be started before such a call.
    o.host = host.empty() ? op_sim_->Address() : host;
    o.private_key = std::move(key);
    return std::make_shared<Operation>(std::make_shared<apiclient::operation::Client>(o));
  }

  // Creates an instance from its JSON form, expected to succeed.
  std::string Seed(const std::string& form_json, const std::string& user = "u1") {
    auto form = entity::DecodeText<entity::DriverInstanceSchema>(form_json);
    EXPECT_TRUE(form.ok()) << form_json;
    // EXPECT_TRUE lets the test go on, so this return keeps a failed decode from being
    // dereferenced below.
    if (!form.ok()) return {};
    auto id = base_->Create(ctx_, project_, user, *form);
    EXPECT_TRUE(id.ok()) << form_json << ": " << (id.ok() ? "" : id.error().Error());
    return id.ok() ? *id : "";
  }

  int64_t CountAll() {
    service::database::QueryOption q;
    q.with_count = true;
    auto found = store_->Query(ctx_, project_, q);
    EXPECT_TRUE(found.ok()) << found.error().Error();
    // -1 cannot be mistaken for a real count, not even for an empty project's 0.
    return found.ok() ? found->first : -1;
  }

  const service::Context ctx_ = service::Context::Background();
  static platformsim::KeyPair* keys_;
  platformsim::PlatformSim* platform_sim_ = nullptr;
  std::unique_ptr<platformsim::OperationSim> op_sim_;
  BackendDatabase database_;
  std::string project_;
  std::shared_ptr<store::DriverInstance> store_;
  std::shared_ptr<DriverInstanceBase> base_;
};

// Inline, so that several test sources can include this header without defining the pointer twice.
inline platformsim::KeyPair* InstanceFixture::keys_ = nullptr;

}  // namespace internal::bll::testing
