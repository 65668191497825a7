/*
 * Checks PrefixRangeEnd on a table: trailing FF bytes are dropped and the last byte left goes up
 * by one, while a prefix with none left gives a single zero byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "service/etcd/client.h"

namespace service::etcd {
namespace {

TEST(PrefixRangeEndTest, IncrementsLastByteBelowFF) {
  struct Case {
    std::string prefix;
    std::string end;
  };
  const Case cases[] = {
      {"/microservices/", "/microservices0"},
      {"a", "b"},
      {"a\xff", "b"},
      {std::string("a\xfe\xff\xff"), std::string("a\xff")},
      {"\xff\xff", std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrefixRangeEnd(c.prefix), c.end) << "prefix: " << c.prefix;
  }
}

}  // namespace
}  // namespace service::etcd
