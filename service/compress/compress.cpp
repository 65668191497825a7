#include "service/compress/compress.h"

#include <zlib.h>

namespace service::compress {

std::optional<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  out.resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

Result<std::string> Inflate(std::string_view in, size_t limit) {
  z_stream zs{};
  // 15 + 32: a zlib or a gzip header, detected.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return InternalError("inflate: cannot start zlib");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected end of data" : "error");
      inflateEnd(&zs);
      return New400Response(400, "inflate: %s", why);
    }
    const size_t got = sizeof chunk - zs.avail_out;
    if (out.size() + got > limit) {
      inflateEnd(&zs);
      return New400Response(400, "inflate: output exceeds %d bytes", static_cast<long long>(limit));
    }
    out.append(chunk, got);
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      return New400Response(400, "inflate: %s", "unexpected end of data");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace service::compress
