/*
 * Supplies the untemplated half of the caches: key building, the Redis read and the load that
 * fills a missing field. GetAs tries the in-process map first and calls Fetch on a miss, then
 * decodes and publishes the bytes. Fetch writes to Redis before that decoding, so a document that
 * does not fit the requested type still reaches Redis but not the in-process map.
 */
#include "internal/cache/platform_cache.h"

#include <cmath>

#include "apiclient/errors.h"
#include "service/json/json.h"

namespace internal::cache {

namespace {

constexpr char kTableObject[] = "table";
// A table field holding this text is as good as absent.
constexpr char kNullText[] = "null";

}  // namespace

// Overload resolution prefers this one for plain JSON; the template calls it to parse before
// converting to its own type.
bool DecodeBytes(const std::string& bytes, nlohmann::json* out, std::string* why) {
  return service::ParseJSON(bytes, out, why);
}

// The integer 7 and the double 7.0 both give "7", so they share one cache entry; 7.5 stays "7.5".
std::string RecordIdText(const nlohmann::json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return id.dump();
  if (id.is_number_float()) {
    // Below 2^53 a double holds each integer exactly and the cast to int64_t cannot overflow;
    // larger or fractional values keep their JSON text.
    const double d = id.get<double>();
    // Ids that went through a JSON copy arrive as doubles.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
      return std::to_string(static_cast<int64_t>(d));
    }
  }
  return id.dump();
}

service::Status Update(const service::Context& ctx, service::redis::Client& redis,
                       const std::string& project, const std::string& hash,
                       const std::string& field, const std::string& bytes) {
  auto n = redis.HSet(ctx, project + ":" + hash, {{field, bytes}});
  if (!n.ok()) return apiclient::NewClientError(service::Sprintf(kErrHashWrite, n.error().Error()));
  return service::Ok();
}

DocumentCache::DocumentCache(Kind kind, NowFunc now) : kind_(kind), entries_(std::move(now)) {}

std::string DocumentCache::LocalKey(const std::string& project, const std::string& table_id,
                                    const std::string& record_id) const {
  if (kind_ == Kind::kTable) return project + ":" + table_id;
  return project + ":" + table_id + ":" + record_id;
}

const char* DocumentCache::DecodeError() const {
  return kind_ == Kind::kTable ? kErrDecodeTable : kErrDecodeRecord;
}

service::Result<std::string> DocumentCache::Fetch(const service::Context& ctx,
                                                  service::redis::Client& redis,
                                                  apiclient::DataAquisitionClient& data,
                                                  const std::string& project,
                                                  const std::string& table_id,
                                                  const std::string& record_id) {
  const bool table = kind_ == Kind::kTable;
  const std::string hash = table ? std::string(kTableObject) : table_id;
  const std::string field = table ? table_id : record_id;

  stats_.redis_reads.fetch_add(1, std::memory_order_relaxed);
  auto held = redis.HGet(ctx, project + ":" + hash, field);
  if (!held.ok()) {
    return apiclient::NewClientError(service::Sprintf(kErrRedisRead, held.error().Error()));
  }
  // For a table, the text "null" counts as a miss and is overwritten by the load below; for a
  // record it is returned as found.
  if (held->has_value() && !(table && **held == kNullText)) return std::move(**held);

  stats_.loads.fetch_add(1, std::memory_order_relaxed);
  const apiclient::CallContext call(ctx);
  auto loaded = table ? data.Get(call, kTableObject, project, table_id, nullptr)
                      : data.GetData(call, project, table_id, record_id, nullptr);
  if (!loaded.ok()) {
    return apiclient::NewClientError(service::Sprintf(kErrLoad, loaded.error().Error()));
  }
  // HSET reports 0 added fields when another filler wrote the field first;
  // the field then holds the same document, so that is not a failure.
  if (auto st = Update(ctx, redis, project, hash, field, *loaded); !st.ok()) {
    // A failed write fails the whole fetch, even though the document was loaded.
    return apiclient::NewClientError(service::Sprintf(kErrRedisWrite, st.error().Error()));
  }
  // Moved only now, because the write above still needed the bytes.
  return std::move(*loaded);
}

}  // namespace internal::cache
