// The platform-sim program with the sample fixture, as scripts/run.sh starts it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "apiclient/client.h"
#include "apiclient/operation/client.h"
#include "core/core.grpc.pb.h"
#include "service/registry/uuid.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"
#include "tools/platform-sim/platform_sim.h"
#include "tools/platform-sim/test_keys.h"

namespace platformsim {
namespace {

using namespace std::chrono_literals;

// Runs the program as a child process and looks at it from two sides: the raw registry entries in
// etcd, then a real API client that finds the services through those entries. It ends with a
// signal and checks that the entries went away with the program.
TEST(PlatformSimProgramTest, ServesTheSampleFixtureWhileRegistered) {
  const std::string endpoint = testsupport::Env("DRIVER_TEST_ETCD");
  ASSERT_FALSE(endpoint.empty());
  service::etcd::Options opts;
  opts.endpoints = {endpoint};
  opts.dial_timeout = 5s;
  auto etcd = service::etcd::Client::Connect(opts);
  ASSERT_TRUE(etcd.ok()) << etcd.error().Error();
  // A fresh namespace for each run keeps other runs' keys out of the exact counts below and out of
  // the final check that nothing is left.
  const std::string ns = "/platform-sim-test-" + service::registry::NewRandomUUID();

  testsupport::Process sim({PLATFORM_SIM_BINARY, "--fixture",
                            DRIVER_SOURCE_DIR "/configs/platform-sim.json", "--etcd", endpoint,
                            "--namespace", ns, "--metadata", "env=demo", "--token-lifetime", "60"});
  // The registry is read once below, without retries, so the test relies on the registrations
  // being in place by the time this line is printed.
  ASSERT_TRUE(sim.WaitForOutput("platform-sim listening on 127.0.0.1:", 20s)) << sim.Output();

  auto ctx = service::Context::Background().WithTimeout(5s);
  for (const char* name : {"core", "spm", "flow", "flow-engine"}) {
    // The trailing slash matters: without it the prefix for "flow" would also match the keys of
    // "flow-engine" and the count of one would fail.
    auto kvs = (*etcd)->GetPrefix(ctx, ns + "/" + name + "/");
    ASSERT_TRUE(kvs.ok());
    ASSERT_EQ(kvs->size(), 1u) << name;
    auto inst = service::registry::UnmarshalInstance(kvs->at(0).value);
    ASSERT_TRUE(inst.ok());
    EXPECT_EQ(inst->name, name);
    // Compares the whole map, so an additional entry fails the test as much as a missing one.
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
  // The counts and names from here on are those of configs/platform-sim.json; a change to that
  // fixture has to be matched here.
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]["device"]["driver"], "modbus");
  EXPECT_EQ(tables[0]["devices"].size(), 3u);
  nlohmann::json user;
  ASSERT_TRUE(client->first->GetUser({}, "", "64c000000000000000000001", &user).ok());
  EXPECT_EQ(user["name"], "admin");
  // Releases the client while the program is still serving, before the signal below.
  client->second();

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(10s), 0);
  // Reads the whole namespace rather than the four names above, so a leftover entry under another
  // name is caught too.
  auto left = (*etcd)->GetPrefix(ctx, ns + "/");
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
  (void)(*etcd)->Close();
}

// Compares the size the program logs for one answer with the size of the text the client received
// for the same call.
TEST(PlatformSimProgramTest, WritesTheTimeEachAnswerTookToBuild) {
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
                            "--namespace", ns, "--log-build-times", "--forget-calls"});
  ASSERT_TRUE(sim.WaitForOutput("platform-sim listening on 127.0.0.1:", 20s)) << sim.Output();

  service::config::APIConfig cfg;
  cfg.Type = "project";
  cfg.ProjectId = "default";
  apiclient::ClientOptions o;
  o.registry_namespace = ns;
  auto client = apiclient::NewClient(*etcd, cfg, o);
  ASSERT_TRUE(client.ok()) << client.error().Error();
  // The text form of the query is used because its length can be compared with the logged byte
  // count; a parsed value would no longer have that length.
  auto text =
      client->first->QueryTableSchemaDeviceByDriverAndGroupText({}, "", "modbus", "group-1");
  ASSERT_TRUE(text.ok()) << text.error().Error();
  client->second();
  const std::string said =
      "platform-sim built /core.TableSchemaService/QueryDeviceByDriverAndGroup in ";
  // The program's output reaches the test separately from the gRPC answer, so the answer being
  // here does not mean the line is.
  ASSERT_TRUE(sim.WaitForOutput(said, 10s)) << sim.Output();
  const std::string out = sim.Output();
  // Drops everything up to and including the matched text, so that output ending in "in 120 us,
  // 4096 bytes" leaves "120 us, 4096 bytes" for the scan.
  const std::string line = out.substr(out.find(said) + said.size());
  long us = -1;
  size_t bytes = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%ld us, %zu bytes", &us, &bytes), 2) << line;
  // Zero is accepted, as a quick build can take less than a whole microsecond.
  EXPECT_GE(us, 0);
  EXPECT_EQ(bytes, text->size());

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(10s), 0);
  (void)(*etcd)->Close();
}

TEST(PlatformSimTest, KeepsNoCallsWhenToldButStillAppliesBehaviours) {
  Options o;
  o.record_calls = false;
  auto sim = PlatformSim::Start(o, nlohmann::json::parse(R"({"users":[{"id":"u1","name":"a"}]})"));
  ASSERT_TRUE(sim.ok()) << sim.error().Error();
  Behaviour refuse;
  refuse.fail = true;
  refuse.info = "refused";
  (*sim)->SetBehaviour("/core.UserService/Get", refuse);
  auto channel = grpc::CreateChannel((*sim)->Address(), grpc::InsecureChannelCredentials());
  auto users = core::UserService::NewStub(channel);
  // Only u1 is in the fixture, yet both ids must get the same refusal: the behaviour answers
  // instead of the fixture, and it is not used up by the first call.
  for (const char* id : {"u1", "u2"}) {
    // A ClientContext may be used for one call only, hence a new one in each round.
    grpc::ClientContext ctx;
    api::GetOrDeleteRequest req;
    req.set_id(id);
    api::Response resp;
    // The call itself succeeds at the gRPC level; the refusal is carried in the response's own
    // status and info.
    ASSERT_TRUE(users->Get(&ctx, req, &resp).ok());
    EXPECT_FALSE(resp.status());
    EXPECT_EQ(resp.info(), "refused");
  }
  (*sim)->ClearBehaviours();
  grpc::ClientContext ctx;
  api::GetOrDeleteRequest req;
  req.set_id("u1");
  api::Response resp;
  ASSERT_TRUE(users->Get(&ctx, req, &resp).ok());
  EXPECT_TRUE(resp.status());
  EXPECT_EQ(nlohmann::json::parse(resp.result())["name"], "a");
  // Three calls have arrived by now, two refused and one answered from the fixture, and none may
  // have been kept.
  EXPECT_TRUE((*sim)->Calls().empty());
  (*sim)->Stop();
}

// A query by one id answers every record of that id with the query's other
// options applied, and follows updates that change an id.
TEST(PlatformSimTest, QueriesByOneIdFollowTheRecords) {
  auto sim = PlatformSim::Start(Options{}, nlohmann::json::parse(R"({"records": {"t1": [
      {"id": "r1", "name": "a", "n": 1}, {"id": "r2", "name": "b", "n": 2},
      {"id": "r1", "name": "c", "n": 3}, {"name": "no id"}]}})"));
  ASSERT_TRUE(sim.ok()) << sim.error().Error();
  auto channel = grpc::CreateChannel((*sim)->Address(), grpc::InsecureChannelCredentials());
  auto data = core::TableDataService::NewStub(channel);
  // Returns the names in answer order. It uses EXPECT because a failing ASSERT does a plain
  // return, which does not compile in a lambda that returns a value.
  auto names = [&](const std::string& query) {
    grpc::ClientContext ctx;
    core::QueryDataRequest req;
    req.set_table("t1");
    req.set_query(query);
    api::Response resp;
    EXPECT_TRUE(data->QueryByTableId(&ctx, req, &resp).ok());
    EXPECT_TRUE(resp.status()) << resp.info() << " " << resp.detail();
    std::vector<std::string> out;
    for (const auto& item : nlohmann::json::parse(resp.result(), nullptr, false)) {
      // A record without a name still counts, as an empty string, so it cannot slip past
      // ElementsAre.
      out.push_back(item.value("name", ""));
    }
    return out;
  };
  // A failing ASSERT leaves only this lambda; the test goes on with the checks after it.
  auto update = [&](const std::string& id, const std::string& patch) {
    grpc::ClientContext ctx;
    core::UpdateDataRequest req;
    req.set_table("t1");
    req.set_id(id);
    req.set_data(patch);
    api::Response resp;
    ASSERT_TRUE(data->Update(&ctx, req, &resp).ok());
    ASSERT_TRUE(resp.status()) << resp.info();
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(names(R"({"filter":{"id":"r1"}})"), ElementsAre("a", "c"));
  // Sorting must come before the limit: n descending puts "c" (3) ahead of "a" (1), while limiting
  // first would leave "a".
  EXPECT_THAT(names(R"({"filter":{"id":"r1"},"sort":{"n":-1},"limit":1})"), ElementsAre("c"));
  // Asks for r9 before it exists, so the lookup after the update must not repeat this empty
  // answer.
  EXPECT_THAT(names(R"({"filter":{"id":"r9"}})"), ElementsAre());
  update("r2", R"({"id":"r9","name":"b2"})");
  EXPECT_THAT(names(R"({"filter":{"id":"r9"}})"), ElementsAre("b2"));
  // The old id must stop matching once the record has moved to r9.
  EXPECT_THAT(names(R"({"filter":{"id":"r2"}})"), ElementsAre());
  (*sim)->Stop();
}

TEST(PlatformSimProgramTest, ServesTheOperationServiceWhenAsked) {
  // Declared before the process, so it is destroyed after it and the key file's directory outlives
  // the program's use of it.
  testsupport::TempDir dir;
  const KeyPair keys = MakeKeyPair();
  // The program is given the public half only; the client below signs with the private one.
  const std::string key_file = dir.Write("operation.pub", keys.public_pem);
  testsupport::Process sim({PLATFORM_SIM_BINARY, "--fixture",
                            DRIVER_SOURCE_DIR "/configs/platform-sim.json", "--operation-port", "0",
                            "--operation-key", key_file});
  const std::string said = "platform-sim operation service on 127.0.0.1:";
  ASSERT_TRUE(sim.WaitForOutput(said, 20s)) << sim.Output();
  const std::string out = sim.Output();
  const auto at = out.find(said) + said.size();
  const std::string port = out.substr(at, out.find_first_not_of("0123456789", at) - at);

  apiclient::operation::Options o;
  o.host = "127.0.0.1:" + port;
  o.private_key = keys.private_pem;
  apiclient::operation::Client client(o);
  // Checked first because the signature is dereferenced in the call below.
  ASSERT_TRUE(client.Signature().ok());
  apiclient::operation::Request req{"GET", "/api/backend/driver", {{"projectId", "default"}}, {}};
  auto answer = client.Send(service::Context::Background(), req, *client.Signature());
  ASSERT_TRUE(answer.ok()) << answer.error().Error();
  EXPECT_EQ(answer->status, 200);
  auto catalogue = nlohmann::json::parse(answer->body);
  ASSERT_EQ(catalogue.size(), 2u);
  EXPECT_EQ(catalogue[0]["driverType"], "modbus");
  // Another key's signature is refused.
  answer = client.Send(service::Context::Background(), req, "not a signature");
  // A refusal is still an answer: the result is ok and the 401 is found in its status.
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 401);

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(10s), 0);
}

}  // namespace
}  // namespace platformsim
