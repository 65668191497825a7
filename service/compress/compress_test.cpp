/*
 * Checks Gzip and Inflate with in-memory streams: gzip and zlib input must come back unchanged,
 * and bad input must fail with the exact error text.
 */
#include "service/compress/compress.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace service::compress {
namespace {

std::string Zlib(const std::string& in) {
  // compress2 reads size as the capacity and overwrites it with the length written, so the resize
  // below drops the unused tail.
  uLongf size = compressBound(in.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
            in.size(), 6);
  out.resize(size);
  return out;
}

TEST(CompressTest, GzipAndZlibStreamsInflateBack) {
  const std::string text(100000, 'x');
  auto gz = Gzip(text);
  ASSERT_TRUE(gz);
  EXPECT_LT(gz->size(), 1000u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);  // gzip magic

  for (const auto& stream : {*gz, Zlib(text)}) {
    // A limit equal to the output size must pass, since only a larger total fails; the case with
    // limit 99999 below covers one byte too few.
    auto back = Inflate(stream, text.size());
    ASSERT_TRUE(back.ok()) << back.error().Error();
    EXPECT_EQ(*back, text);
  }
}

TEST(CompressTest, BadStreamsFailWithTheirReason) {
  auto gz = *Gzip(std::string(100000, 'y'));
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    const char* text;
  } cases[] = {
      {"not compressed", "{\"a\":1}", 1 << 20, "inflate: incorrect header check"},
      {"truncated", gz.substr(0, gz.size() / 2), 1 << 20, "inflate: unexpected end of data"},
      {"empty", "", 1 << 20, "inflate: unexpected end of data"},
      {"over the limit", gz, 99999, "inflate: output exceeds 99999 bytes"},
  };
  for (const auto& c : cases) {
    auto r = Inflate(c.in, c.limit);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Error(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace service::compress
