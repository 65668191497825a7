#include "service/compress/compress.h"

#include <zlib.h>

#include <algorithm>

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

namespace {

// Runs one inflate pass over `in`. With `out` null it only counts the output
// (in a small scratch buffer) and stops once it passes `limit`; otherwise it
// writes into `out`, which holds exactly the counted size.
Result<size_t> InflatePass(std::string_view in, size_t limit, char* out) {
  z_stream zs{};
  // 15 + 32: a zlib or a gzip header, detected.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return InternalError("inflate: cannot start zlib");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char scratch[16384];
  size_t total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (out != nullptr) {
      const size_t room = limit - total;
      // One byte past the counted size, should the stream differ this time.
      zs.next_out = reinterpret_cast<Bytef*>(out + total);
      zs.avail_out = static_cast<uInt>(std::min<size_t>(room + 1, 1u << 30));
    } else {
      zs.next_out = reinterpret_cast<Bytef*>(scratch);
      zs.avail_out = sizeof scratch;
    }
    const uInt offered = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected end of data" : "error");
      inflateEnd(&zs);
      return New400Response(400, "inflate: %s", why);
    }
    const size_t got = offered - zs.avail_out;
    total += got;
    if (total > limit) {
      inflateEnd(&zs);
      return New400Response(400, "inflate: output exceeds %d bytes", static_cast<long long>(limit));
    }
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      return New400Response(400, "inflate: %s", "unexpected end of data");
    }
  }
  inflateEnd(&zs);
  return total;
}

}  // namespace

Result<std::string> Inflate(std::string_view in, size_t limit,
                            const std::function<Status(size_t)>& reserve) {
  // Counting first keeps a bomb's cost near its compressed size: nothing is
  // held for output until the whole stream is known to fit.
  auto size = InflatePass(in, limit, nullptr);
  if (!size.ok()) return std::move(size).error();
  if (reserve) {
    if (auto st = reserve(*size); !st.ok()) return std::move(st).error();
  }
  std::string out(*size + 1, '\0');
  auto written = InflatePass(in, *size, out.data());
  if (!written.ok()) return std::move(written).error();
  out.resize(*written);
  return out;
}

}  // namespace service::compress
