/*
 * Pins down the exact stored text of an instance, the leniency and strictness of reading it back,
 * and the parsing and joining of endpoint addresses. The JSON tests compare whole strings, so a
 * change in key order, spacing or escaping shows up as a failure. The URL tests run tables of
 * inputs and trace the input that failed.
 */
#include "service/registry/instance.h"

#include <gtest/gtest.h>

#include <string>

namespace service::registry {
namespace {

TEST(InstanceJsonTest, StoredTextHasSortedKeysAndEscapedHtml) {
  ServiceInstance in;
  in.id = "0b7e9b52-1f4a-11ef-9d2b-0242ac120002";
  in.name = "driver";
  in.version = "";
  in.metadata = {{"zone", "<a&b>"}, {"app", "x"}};
  in.endpoints = {"http://10.0.0.5:8080", "grpc://10.0.0.5:9000"};
  EXPECT_EQ(
      MarshalInstance(in),
      R"({"endpoints":["http://10.0.0.5:8080","grpc://10.0.0.5:9000"],)"
      R"("id":"0b7e9b52-1f4a-11ef-9d2b-0242ac120002",)"
      R"("metadata":{"app":"x","zone":"\u003ca\u0026b\u003e"},"name":"driver","version":""})");

  auto back = UnmarshalInstance(MarshalInstance(in));
  ASSERT_TRUE(back.ok()) << back.error().Error();
  EXPECT_EQ(back->id, in.id);
  EXPECT_EQ(back->name, in.name);
  EXPECT_EQ(back->version, in.version);
  EXPECT_EQ(back->metadata, in.metadata);
  EXPECT_EQ(back->endpoints, in.endpoints);
}

// A default instance gives an empty list, an empty object and empty strings, and never null.
TEST(InstanceJsonTest, EmptyInstanceStillWritesEveryKey) {
  EXPECT_EQ(MarshalInstance({}),
            R"({"endpoints":[],"id":"","metadata":{},"name":"","version":""})");
}

// The accepted record has nulls for both containers and no version at all.
TEST(InstanceJsonTest, ReadingToleratesNullsAndRejectsWrongTypes) {
  auto lax = UnmarshalInstance(R"({"id":"i","name":"n","metadata":null,"endpoints":null})");
  ASSERT_TRUE(lax.ok());
  EXPECT_EQ(lax->id, "i");
  EXPECT_TRUE(lax->metadata.empty());
  EXPECT_TRUE(lax->endpoints.empty());

  // Each text trips a different check: parsing, the top-level type, a text member, the metadata
  // object, a metadata value, the endpoint list and a single endpoint.
  const char* bad[] = {
      "not json",
      "[1,2]",
      R"({"id":5})",
      R"({"metadata":[]})",
      R"({"metadata":{"k":1}})",
      R"({"endpoints":"http://a"})",
      R"({"endpoints":[1]})",
  };
  for (const char* text : bad) {
    auto got = UnmarshalInstance(text);
    EXPECT_FALSE(got.ok()) << text;
  }
}

// The scheme is lowered but the case of the host is kept. A trailing colon and a missing port both
// give an empty port, and a plain path parses with all three parts empty.
TEST(EndpointUrlTest, ParsesSchemeHostAndPort) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"http://10.0.0.1:8080", "http", "10.0.0.1", "8080"},
      {"grpc://[::1]:9000", "grpc", "::1", "9000"},
      {"HTTPS://Host.example", "https", "Host.example", ""},
      {"http://user:pw@h:81/path?q=1#frag", "http", "h", "81"},
      {"grpc://h:", "grpc", "h", ""},
      {"/just/a/path", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseEndpointUrl(c.raw);
    // Must be an ASSERT, because the lines below read the parsed value.
    ASSERT_TRUE(u.ok()) << u.error().Error();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
  }
}

// Compares complete messages, including the quoted input. In the last case the newline is reported
// as a control character and not as part of a bad port, since that check runs before any
// splitting.
TEST(EndpointUrlTest, RejectsMalformedUrls) {
  struct Case {
    std::string raw;
    std::string error;
  };
  const Case cases[] = {
      {"http://h:abc", R"(parse "http://h:abc": invalid port ":abc" after host)"},
      {"grpc://[::1]x", R"(parse "grpc://[::1]x": invalid port "x" after host)"},
      {"http://[::1:80", R"(parse "http://[::1:80": missing ']' in host)"},
      {"://h:1", R"(parse "://h:1": missing protocol scheme)"},
      {"10.0.0.1:8080", R"(parse "10.0.0.1:8080": first path segment in URL cannot contain colon)"},
      {"http://h:1\n", "parse \"http://h:1\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseEndpointUrl(c.raw);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Error(), c.error);
  }
}

// Covers an IPv6 host with and without its brackets, which must give the same result, and an empty
// port, which adds no colon.
TEST(EndpointUrlTest, JoinHostPortBracketsIpv6) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  const Case cases[] = {
      {"10.0.0.1", "80", "10.0.0.1:80"},
      {"fd00::5", "9000", "[fd00::5]:9000"},
      {"[fd00::5]", "9000", "[fd00::5]:9000"},
      {"host", "", "host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
  }
}

}  // namespace
}  // namespace service::registry
