/*
 * Checks hex decoding against a table of inputs and exact error texts, then metadata parsing on
 * multimaps built by Map, whose entries only refer to strings that the test itself keeps alive.
 */
#include "internal/grpc/metadata.h"

#include <gtest/gtest.h>

namespace internal::grpc {
namespace {

TEST(DecodeHexTest, Cases) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // decoded text or error text
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"616263", true, "abc"},
      {"4D6f", true, "Mo"},
      {"e4b8ad", true, "中"},
      {"E4B8AD", true, "中"},
      {"abc", false, "encoding/hex: odd length hex string"},
      {"6g", false, "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz12", false, "encoding/hex: invalid byte: U+007A 'z'"},
      {"61 ", false, "encoding/hex: invalid byte: U+0020 ' '"},
      {"abz", false, "encoding/hex: invalid byte: U+007A 'z'"},  // checked before the length
      {std::string("6\x01", 2), false, "encoding/hex: invalid byte: U+0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeHex(c.in);
    // Ends the test on a mismatch, because the next line reads either the value or the error
    // according to c.ok.
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().Message, c.want);
  }
}

ClientMetadata Map(const std::vector<std::pair<std::string, std::string>>& entries,
                   std::vector<std::string>& storage) {
  storage.clear();
  // A string_ref does not own its bytes. Two strings are stored per entry, and reserving room for
  // them up front keeps the vector from reallocating, which could leave earlier refs dangling. The
  // caller must keep storage alive and unchanged while it uses the map.
  storage.reserve(entries.size() * 2);
  ClientMetadata md;
  for (const auto& [k, v] : entries) {
    storage.push_back(k);
    const std::string& key = storage.back();
    storage.push_back(v);
    md.emplace(::grpc::string_ref(key), ::grpc::string_ref(storage.back()));
  }
  return md;
}

TEST(ParseMetaDataTest, NoMetadataIsDataLoss) {
  model::MetaData meta;
  auto st = ParseMetaData({}, &meta);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(st.error_message(), "无法获取元数据");
}

TEST(ParseMetaDataTest, KeysOfEitherCaseAndFirstValueWins) {
  // The camel-case round misses the exact lookup and reaches its values through FirstValue's
  // case-folding scan.
  for (bool camel : {true, false}) {
    SCOPED_TRACE(camel);
    std::vector<std::string> storage;
    auto md = Map({{camel ? "projectId" : "projectid", "7031"},
                   {camel ? "driverId" : "driverid", "6D6F64627573"},
                   {camel ? "driverName" : "drivername", ""},
                   {camel ? "serviceId" : "serviceid", "7331"},
                   {camel ? "serviceId" : "serviceid", "7332"}},
                  storage);
    model::MetaData meta;
    ASSERT_TRUE(ParseMetaData(md, &meta).ok());
    EXPECT_EQ(meta.ProjectId, "p1");
    EXPECT_EQ(meta.DriverId, "modbus");
    // The key is present with an empty value, which counts as found.
    EXPECT_EQ(meta.DriverName, "");
    // 7331 and 7332 share one key; the first inserted is taken, and 0x73 0x31 reads "s1".
    EXPECT_EQ(meta.ServiceId, "s1");
  }
}

}  // namespace
}  // namespace internal::grpc
