/*
 * Gives each test its own namespace in etcd, where StartSim publishes simulators and MakeClient
 * builds clients that look in the same place, so runs sharing one etcd do not see each other. Both
 * may be called repeatedly, and what they create is kept by the fixture until TearDown.
 * SampleFixture is the simulators' default data, and its access key has to match the one SetUp
 * puts in cfg_. WaitFor polls for effects that show up only after a delay.
 */
#pragma once

// Shared set-up of the platform client tests: a private registry prefix in
// the test etcd, simulators registered under it, and clients reading it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "service/registry/uuid.h"
#include "tests/support/test_env.h"
#include "tools/platform-sim/platform_sim.h"

namespace apiclient::testing {

using namespace std::chrono_literals;

// The last check after the loop gives the condition one more look when a sleep ran past the end,
// and makes a zero timeout test it once. `pred` runs many times, so it must be repeatable.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

inline std::vector<std::string> AllSiblings() {
  return {"core", "spm", "flow", "flow-engine", "warning", "report"};
}

// Tables overlap by design of the data: driver modbus matches t1 and t2, group g1 matches t1 and
// t3, and both together match t1 alone. Of the records, only r2 is disabled.
inline nlohmann::json SampleFixture() {
  return nlohmann::json::parse(R"({
    "tokenLifetime": 3600,
    "accessKeys": [{"ak": "ak1", "sk": "sk1"}],
    "tables": [
      {"id": "t1", "name": "pump", "device": {"driver": "modbus", "groupId": "g1",
       "settings": {"port": 502}, "tags": [{"id": "speed"}], "commands": [], "events": []}},
      {"id": "t2", "name": "valve", "device": {"driver": "modbus", "groupId": "g2",
       "settings": {}, "tags": [], "commands": [], "events": []}},
      {"id": "t3", "name": "meter", "device": {"driver": "opcua", "groupId": "g1",
       "settings": {}, "tags": [], "commands": [], "events": []}}
    ],
    "records": {
      "t1": [
        {"id": "r1", "name": "pump 1", "device": {"settings": {"slave": 1}}, "disable": false,
         "off": false, "location": "hall"},
        {"id": "r2", "name": "pump 2", "device": {"settings": {"slave": 2}}, "disable": true,
         "off": false}
      ]
    },
    "users": [{"id": "u1", "name": "alice"}, {"id": "u2", "name": "bob"}],
    "roles": [{"id": "ro1", "name": "admin"}],
    "depts": [{"id": "d1", "name": "ops"}],
    "settings": [{"id": "s1", "name": "site"}],
    "systemVariables": [{"id": "v1", "name": "shift", "value": 1}],
    "flows": [{"id": "f1", "name": "alarm flow"}, {"id": "f2", "name": "log flow"}],
    "flowTasks": [{"id": "ft1"}],
    "reports": [{"id": "rep1"}],
    "reportCopies": [{"id": "rc1"}, {"id": "rc2"}, {"id": "rc3"}],
    "warnings": [{"id": "w1"}],
    "rules": [{"id": "ru1"}],
    "stats": [{"online": 3}]
  })");
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string endpoint = testsupport::Env("DRIVER_TEST_ETCD");
    // A missing etcd address fails the test instead of skipping it.
    ASSERT_FALSE(endpoint.empty());
    service::etcd::Options opts;
    opts.endpoints = {endpoint};
    opts.dial_timeout = 5s;
    auto c = service::etcd::Client::Connect(opts);
    ASSERT_TRUE(c.ok()) << c.error().Error();
    etcd_ = *c;
    ns_ = "/platform-test-" + service::registry::NewRandomUUID() + "/microservices";
    cfg_.Type = "project";
    cfg_.ProjectId = "app-project";
    // Must equal the ak and sk in SampleFixture; a test passing its own fixture needs the same
    // pair there.
    cfg_.AK = "ak1";
    cfg_.SK = "sk1";
    cfg_.Timeout = 10;
  }

  // Client cleanups run first, while simulators and etcd are still up, and etcd closes last
  // because the others were given it. GoogleTest calls this even after SetUp failed, so etcd_ may
  // still be null.
  void TearDown() override {
    for (auto& cleanup : cleanups_) cleanup();
    for (auto& sim : sims_) sim->Stop();
    if (etcd_) (void)etcd_->Close();
  }

  platformsim::PlatformSim* StartSim(std::map<std::string, std::string> metadata = {},
                                     std::vector<std::string> services = AllSiblings(),
                                     nlohmann::json fixture = SampleFixture()) {
    platformsim::Options o;
    o.etcd = etcd_;
    o.registry_namespace = ns_;
    o.services = std::move(services);
    o.metadata = std::move(metadata);
    auto sim = platformsim::PlatformSim::Start(std::move(o), std::move(fixture));
    // A function returning a value cannot use ASSERT, so a failure is recorded and null returned;
    // callers must check. The returned pointer stays valid until the fixture goes, even when sims_
    // grows.
    EXPECT_TRUE(sim.ok()) << sim.error().Error();
    if (!sim.ok()) return nullptr;
    sims_.push_back(std::move(*sim));
    return sims_.back().get();
  }

  std::shared_ptr<Client> MakeClient(ClientOptions o = {}) {
    // Overwrites any namespace in `o`, since a client looking elsewhere would not find this test's
    // simulators.
    o.registry_namespace = ns_;
    auto c = NewClient(etcd_, cfg_, std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().Error();
    if (!c.ok()) return nullptr;
    cleanups_.push_back(c->second);
    return c->first;
  }

  std::shared_ptr<service::etcd::Client> etcd_;
  std::string ns_;
  service::config::APIConfig cfg_;
  std::vector<std::unique_ptr<platformsim::PlatformSim>> sims_;
  std::vector<Cleanup> cleanups_;
};

// Every text along an error's cause chain, outermost first.
inline std::vector<std::string> ChainTexts(const service::ResponseError& err) {
  std::vector<std::string> out;
  // Starts at the cause, so the text of `err` itself is not included; an error without a cause
  // gives an empty list.
  for (auto c = err.ERR; c; c = c->inner) out.push_back(c->text);
  return out;
}

}  // namespace apiclient::testing
