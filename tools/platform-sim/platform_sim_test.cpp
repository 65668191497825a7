// The platform-sim program with the sample fixture, as scripts/run.sh starts it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "apiclient/client.h"
#include "service/registry/uuid.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace platformsim {
namespace {

using namespace std::chrono_literals;

TEST(PlatformSimProgramTest, ServesTheSampleFixtureWhileRegistered) {
  const std::string endpoint = testsupport::Env("DRIVER_TEST_ETCD");
  ASSERT_FALSE(endpoint.empty());
  service::etcd::Options opts;
  opts.endpoints = {endpoint};
  opts.dial_timeout = 5s;
  auto etcd = service::etcd::Client::Connect(opts);
  ASSERT_TRUE(etcd.ok()) << etcd.error().Error();
  const std::string ns = "/platform-sim-test-" + service::registry::NewRandomUUID();

  testsupport::Process sim({PLATFORM_SIM_BINARY, "--fixture",
                            DRIVER_SOURCE_DIR "/configs/platform-sim.json", "--etcd", endpoint,
                            "--namespace", ns, "--metadata", "env=demo", "--token-lifetime", "60"});
  ASSERT_TRUE(sim.WaitForOutput("platform-sim listening on 127.0.0.1:", 20s)) << sim.Output();

  auto ctx = service::Context::Background().WithTimeout(5s);
  for (const char* name : {"core", "spm", "flow", "flow-engine"}) {
    auto kvs = (*etcd)->GetPrefix(ctx, ns + "/" + name + "/");
    ASSERT_TRUE(kvs.ok());
    ASSERT_EQ(kvs->size(), 1u) << name;
    auto inst = service::registry::UnmarshalInstance(kvs->at(0).value);
    ASSERT_TRUE(inst.ok());
    EXPECT_EQ(inst->name, name);
    EXPECT_EQ(inst->metadata, (std::map<std::string, std::string>{{"env", "demo"}}));
  }

  service::config::APIConfig cfg;
  cfg.Type = "project";
  cfg.ProjectId = "default";
  cfg.Metadata = {{"env", "demo"}};
  apiclient::ClientOptions o;
  o.registry_namespace = ns;
  auto client = apiclient::NewClient(*etcd, cfg, o);
  ASSERT_TRUE(client.ok()) << client.error().Error();
  nlohmann::json tables;
  auto st =
      client->first->QueryTableSchemaDeviceByDriverAndGroup({}, "", "modbus", "group-1", &tables);
  ASSERT_TRUE(st.ok()) << st.error().Error();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]["device"]["driver"], "modbus");
  EXPECT_EQ(tables[0]["devices"].size(), 3u);
  nlohmann::json user;
  ASSERT_TRUE(client->first->GetUser({}, "", "64c000000000000000000001", &user).ok());
  EXPECT_EQ(user["name"], "admin");
  client->second();

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(10s), 0);
  auto left = (*etcd)->GetPrefix(ctx, ns + "/");
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
  (void)(*etcd)->Close();
}

}  // namespace
}  // namespace platformsim
