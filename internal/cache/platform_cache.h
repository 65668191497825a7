#pragma once

// Read-through caches of the platform's table descriptions and records:
// an in-process expiring map in front of the platform's shared Redis hashes,
// which are filled from the sibling services on a miss. Other services keep
// the hashes current; this one only reads them and fills missing fields.
//
// An entry keeps the decoded value of the type it was first asked for and
// the JSON bytes, so a caller asking for another type decodes the bytes.
// Errors are plain client errors with the texts below; callers wrap them.
//
// Thread-safe. Two callers missing one key at once both load and both store;
// the last store wins with the same content. Entries are complete before
// they are published.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "apiclient/data_client.h"
#include "apiclient/errors.h"
#include "internal/cache/expiring_map.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/redis/client.h"

namespace internal::cache {

inline constexpr char kErrDecodeTable[] = "解序列化工作表详情错误,%s";
inline constexpr char kErrDecodeRecord[] = "解序列化工作表记录错误,%s";
inline constexpr char kErrRedisRead[] = "查询内存数据库错误,%s";
inline constexpr char kErrLoad[] = "查询接口错误,%s";
inline constexpr char kErrRedisWrite[] = "更新内存数据库错误,%s";
inline constexpr char kErrHashWrite[] = "更新缓存数据错误, %v";

// How long an in-process entry lives.
inline constexpr std::chrono::seconds kEntryLifetime{60};

// One cached document: the value decoded for the type it was asked as, and
// its JSON bytes.
struct Entry {
  std::type_index type = typeid(void);
  std::shared_ptr<const void> value;
  std::string bytes;
};

// Decodes JSON bytes into `out` (any type nlohmann can convert to); false
// with the decoder's text in `why` when they do not fit.
template <class T>
bool DecodeBytes(const std::string& bytes, T* out, std::string* why);
bool DecodeBytes(const std::string& bytes, nlohmann::json* out, std::string* why);

// A record id in its text form: texts as they are, integral numbers in
// decimal, anything else as its JSON text.
std::string RecordIdText(const nlohmann::json& id);

// Writes field `field` of the hash `project` ":" `hash` in Redis.
service::Status Update(const service::Context& ctx, service::redis::Client& redis,
                       const std::string& project, const std::string& hash,
                       const std::string& field, const std::string& bytes);

// Counts of the calls made to the lower levels, for tests and benchmarks.
struct CacheStats {
  std::atomic<int64_t> redis_reads{0};
  std::atomic<int64_t> loads{0};
};

// The shared core of both caches.
class DocumentCache {
 public:
  enum class Kind { kTable, kTableData };

  explicit DocumentCache(Kind kind, NowFunc now = {});

  const CacheStats& Stats() const { return stats_; }

 protected:
  template <class T>
  service::Status GetAs(const service::Context& ctx, service::redis::Client& redis,
                        apiclient::DataAquisitionClient& data, const std::string& project,
                        const std::string& table_id, const std::string& record_id, T* result);

 private:
  std::string LocalKey(const std::string& project, const std::string& table_id,
                       const std::string& record_id) const;
  // The document's bytes from Redis, or from the sibling service (then also
  // written to Redis).
  service::Result<std::string> Fetch(const service::Context& ctx, service::redis::Client& redis,
                                     apiclient::DataAquisitionClient& data,
                                     const std::string& project, const std::string& table_id,
                                     const std::string& record_id);
  const char* DecodeError() const;

  const Kind kind_;
  ExpiringMap<Entry> entries_;
  CacheStats stats_;
};

// Table descriptions: in-process key project ":" table id; Redis hash
// project ":" "table", field table id; loaded with the "table" object.
class TableCache : public DocumentCache {
 public:
  explicit TableCache(NowFunc now = {}) : DocumentCache(Kind::kTable, std::move(now)) {}

  template <class T>
  service::Status Get(const service::Context& ctx, service::redis::Client& redis,
                      apiclient::DataAquisitionClient& data, const std::string& project,
                      const std::string& table_id, T* result) {
    return GetAs(ctx, redis, data, project, table_id, std::string(), result);
  }
};

// Table records: in-process key project ":" table id ":" record id; Redis
// hash project ":" table id, field record id; loaded with GetData.
class TableDataCache : public DocumentCache {
 public:
  explicit TableDataCache(NowFunc now = {}) : DocumentCache(Kind::kTableData, std::move(now)) {}

  template <class T>
  service::Status Get(const service::Context& ctx, service::redis::Client& redis,
                      apiclient::DataAquisitionClient& data, const std::string& project,
                      const std::string& table_id, const nlohmann::json& record_id, T* result) {
    return GetAs(ctx, redis, data, project, table_id, RecordIdText(record_id), result);
  }
};

// ---- templates ----

template <class T>
bool DecodeBytes(const std::string& bytes, T* out, std::string* why) {
  nlohmann::json doc;
  if (!DecodeBytes(bytes, &doc, why)) return false;
  try {
    T value{};
    doc.get_to(value);
    *out = std::move(value);
    return true;
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
}

template <class T>
service::Status DocumentCache::GetAs(const service::Context& ctx, service::redis::Client& redis,
                                     apiclient::DataAquisitionClient& data,
                                     const std::string& project, const std::string& table_id,
                                     const std::string& record_id, T* result) {
  const std::string key = LocalKey(project, table_id, record_id);
  std::string why;
  if (auto hit = entries_.Get(key)) {
    if (hit->type == std::type_index(typeid(T))) {
      *result = *std::static_pointer_cast<const T>(hit->value);
      return service::Ok();
    }
    if (!DecodeBytes(hit->bytes, result, &why)) {
      return apiclient::NewClientError(service::Sprintf(kErrDecodeTable, why));
    }
    return service::Ok();
  }
  auto bytes = Fetch(ctx, redis, data, project, table_id, record_id);
  if (!bytes.ok()) return std::move(bytes).error();
  T decoded{};
  if (!DecodeBytes(*bytes, &decoded, &why)) {
    return apiclient::NewClientError(service::Sprintf(DecodeError(), why));
  }
  auto entry = std::make_shared<Entry>();
  entry->type = typeid(T);
  entry->value = std::make_shared<const T>(decoded);
  entry->bytes = std::move(*bytes);
  entries_.Set(key, std::move(entry), kEntryLifetime);
  *result = std::move(decoded);
  return service::Ok();
}

}  // namespace internal::cache
