/*
 * Checks the call metadata helpers and the rules that decide which registered instances may
 * receive calls. The metadata tests pass through contexts, while the discovery tests call the free
 * functions directly and need neither etcd nor a network.
 */
#include "apiclient/metadata.h"

#include <gtest/gtest.h>

#include "apiclient/discovery.h"

namespace apiclient {
namespace {

TEST(GetMetaDataTest, ReadsFirstValuesOfIncomingMetadata) {
  struct Case {
    const char* name;
    // Optional, to tell a context without incoming metadata, which is an error, from one whose
    // metadata is empty, which is not.
    std::optional<Metadata> incoming;
    bool ok;
    MetaData expected;
  };
  const Case cases[] = {
      {"no incoming metadata", std::nullopt, false, {}},
      {"empty", Metadata{}, true, {"", ""}},
      {"both",
       Metadata{{"X-Request-Project", "p1"}, {"Authorization", "tok"}},
       true,
       {"p1", "tok"}},
      {"first of several",
       Metadata{{"x-request-project", "p1"}, {"x-request-project", "p2"}, {"authorization", "a"}},
       true,
       {"p1", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain context converts implicitly and has no incoming metadata; the first row leaves it
    // that way.
    CallContext ctx = service::Context::Background();
    if (c.incoming) ctx = NewIncomingContext(ctx, *c.incoming);
    auto md = GetMetaData(ctx);
    ASSERT_EQ(md.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(md.error().Error(), "无法获取元数据");
      // A failed result holds no value, so the checks below must be skipped.
      continue;
    }
    EXPECT_EQ(md->projectId, c.expected.projectId);
    EXPECT_EQ(md->token, c.expected.token);
  }
}

TEST(GetMetaDataTest, WritersReplaceIncomingAndAppendOutgoing) {
  CallContext ctx =
      NewIncomingContext(service::Context::Background(), Metadata{{"authorization", "old"}});
  // The second call replaces the whole incoming set. Had it appended, the first value "old" would
  // be returned.
  ctx = NewIncomingContext(ctx, Metadata{{"Authorization", "new"}});
  auto md = GetMetaData(ctx);
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->token, "new");

  CallContext out = AppendToOutgoingContext(ctx, {{"X-Trace", "t1"}});
  // The two spellings must land under one key, with the values in the order they were added.
  out = AppendToOutgoingContext(out, {{"x-trace", "t2"}});
  ASSERT_NE(out.Outgoing().Values("X-TRACE"), nullptr);
  EXPECT_EQ(*out.Outgoing().Values("x-trace"), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(ctx.Outgoing().Empty());  // the original is unchanged
}

TEST(DiscoveryFilterTest, EligibleInstances) {
  struct Case {
    const char* name;
    StringMap filter;
    StringMap instance;
    bool eligible;
  };
  // The last rows fix the direction of the match: an instance may lack keys of the filter, but may
  // not have keys the filter lacks.
  const Case cases[] = {
      {"empty filter, no metadata", {}, {}, true},
      {"empty filter, any metadata", {}, {{"env", "b"}}, true},
      {"match", {{"env", "a"}}, {{"env", "a"}}, true},
      {"instance subset of filter", {{"env", "a"}, {"zone", "z"}}, {{"env", "a"}}, true},
      {"mismatch", {{"env", "a"}}, {{"env", "b"}}, false},
      {"no metadata", {{"env", "a"}}, {}, false},
      {"extra instance key", {{"env", "a"}}, {{"env", "a"}, {"zone", "z"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::registry::ServiceInstance inst;
    inst.metadata = c.instance;
    EXPECT_EQ(Eligible(inst, c.filter), c.eligible);
  }
}

TEST(DiscoveryFilterTest, ServiceMetadataReplacesGlobalWhenNotEmpty) {
  service::config::APIConfig cfg;
  cfg.Metadata = {{"env", "a"}};
  cfg.Services["core"].Metadata = {{"env", "b"}};
  // Indexing the map creates the entry, so "flow" tests an empty override while "spm" below tests
  // an absent one.
  cfg.Services["flow"];  // present but empty
  EXPECT_EQ(FilterMetadata(cfg, "core"), (StringMap{{"env", "b"}}));
  EXPECT_EQ(FilterMetadata(cfg, "flow"), (StringMap{{"env", "a"}}));
  EXPECT_EQ(FilterMetadata(cfg, "spm"), (StringMap{{"env", "a"}}));
}

TEST(DiscoveryFilterTest, GrpcAddressOfEndpoints) {
  struct Case {
    std::vector<std::string> endpoints;
    std::optional<std::string> address;
  };
  // The rows cover a gRPC endpoint behind an HTTP one, an IPv6 host that must keep its brackets,
  // and a gRPC endpoint without a port, which counts as no address.
  const Case cases[] = {
      {{"http://10.0.0.1:8080", "grpc://10.0.0.1:9090"}, "10.0.0.1:9090"},
      {{"grpc://[::1]:9090"}, "[::1]:9090"},
      {{"http://10.0.0.1:8080"}, std::nullopt},
      {{"grpc://host-without-port"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    service::registry::ServiceInstance inst;
    inst.endpoints = c.endpoints;
    EXPECT_EQ(GrpcAddress(inst), c.address);
  }
}

}  // namespace
}  // namespace apiclient
