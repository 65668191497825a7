#pragma once

// Batch progress that every hub can read. The hub that runs a batch keeps its
// progress in memory (its own reads stay exact) and hands each change here;
// a writer thread gathers the changes and writes them to Redis about every
// 100 ms, one hash per batch with the same end of life as the hub's copy, so
// another hub of the cluster answers GET batchRunLog from it. A change for a
// batch whose record has expired is dropped: a late write never makes a new
// record. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/redis/client.h"

namespace internal::bll {

// Longest batch id looked up: ids this service makes are 36 characters.
inline constexpr size_t kMaxBatchIdLength = 64;

class BatchLogs {
 public:
  using SystemTime = std::chrono::system_clock::time_point;

  explicit BatchLogs(std::shared_ptr<service::redis::Client> redis,
                     std::string key_prefix = "driver:batchRunLog:",
                     std::chrono::milliseconds gather = std::chrono::milliseconds(100));
  // Stop().
  ~BatchLogs();
  BatchLogs(const BatchLogs&) = delete;
  BatchLogs& operator=(const BatchLogs&) = delete;

  // `member` of batch `batch_id` now reads `text`; the record lives until
  // `expire_at`.
  void Changed(const std::string& batch_id, const std::string& member, const std::string& text,
               SystemTime expire_at);
  // The record of `batch_id` lives until `expire_at` (set when the batch's
  // call returned).
  void ExpireAt(const std::string& batch_id, SystemTime expire_at);

  // The progress of `batch_id` as written so far; none when there is no such
  // record (never made, or expired). A Redis failure is an error.
  service::Result<std::optional<nlohmann::json>> Read(const service::Context& ctx,
                                                      const std::string& batch_id) const;

  // Writes what is pending (bounded by a short deadline) and ends the writer.
  // Idempotent.
  void Stop();

  // Writes what is pending now; for tests.
  void FlushForTesting();

 private:
  struct Pending {
    std::map<std::string, std::string> members;
    SystemTime expire_at{};
  };
  using Batches = std::unordered_map<std::string, Pending>;

  void Run();
  // Writes `batches`; what failed goes back to pending (unless expired).
  void Write(Batches batches, const service::Context& ctx);

  const std::shared_ptr<service::redis::Client> redis_;
  const std::string prefix_;
  const std::chrono::milliseconds gather_;
  std::mutex mu_;
  std::condition_variable cv_;
  Batches pending_;
  bool stopping_ = false;
  bool failing_ = false;  // the last write failed; said once until one succeeds
  std::mutex write_mu_;   // one write at a time (the writer, a flush, the stop)
  std::thread writer_;
};

}  // namespace internal::bll
