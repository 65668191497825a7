#pragma once

// The in-memory registry of connected drivers: one session (`Service`) per
// service id, each with up to six stream endpoints and six pending-request
// tables, and the per-service queue of errors handed out by heartbeats.
//
// Lock order: registry lock, then session lock. Table, slot and DriverError
// locks are taken alone. No lock is held while a requester waits.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/context/context.h"
#include "service/errors/result.h"

namespace internal::model {

// Decoded connection metadata of one driver process; immutable once made.
struct MetaData {
  std::string ProjectId;
  std::string DriverId;
  std::string DriverName;
  std::string ServiceId;
};

// Go-style "%+v" text of the metadata, as written in connection log lines.
std::ostream& operator<<(std::ostream& os, const MetaData& m);

// The six stream kinds, in protocol order.
enum class StreamKind : int { kSchema = 0, kStart, kRun, kWriteTag, kBatchRun, kDebug };
inline constexpr int kStreamKinds = 6;

// Short name of a kind as used in log texts: schema, start, run, writeTag,
// batchRun, debug.
std::string_view KindName(StreamKind kind);

// One request the service sends on a stream. Fields a kind does not carry
// are ignored by its endpoint; `body` is the config, command or debug data.
struct OutboundRequest {
  std::string request;
  std::string table_id;
  std::string id;
  std::vector<std::string> ids;
  std::string serial_no;
  std::string body;
};

// One reply a driver sent: its request identifier and the envelope bytes.
struct Reply {
  std::string request;
  std::string body;
};

// The server side of one stream. Send queues the request for writing and
// returns without waiting for the driver; it fails once the stream is ending.
// Thread-safe.
class StreamEndpoint {
 public:
  virtual ~StreamEndpoint() = default;
  virtual service::Status Send(OutboundRequest req) = 0;
  // Ends the stream so that the driver sees it end: its session was taken
  // from the registry while the stream was open. Endpoints that are no
  // network stream have nothing to end.
  virtual void EndStream() {}
};

// Room for exactly one reply. Put never blocks: a second reply, or one that
// comes after the slot was closed, is dropped. The waiter sleeps on a futex
// word that every event bumps, so a delivery costs one wake-up and no
// condition variable hand-off.
class ReplySlot : public std::enable_shared_from_this<ReplySlot> {
 public:
  enum class Outcome { kReply, kCancelled, kTimedOut, kClosed };

  // False when the reply was dropped.
  bool Put(Reply reply);
  // Wakes the waiter for good: the stream that should carry the reply is gone.
  void Close();
  // Waits for the reply until `ctx` ends, or `default_limit` passes when `ctx`
  // has no deadline, or the slot is closed. A reply already present wins.
  Outcome Wait(const service::Context& ctx, std::chrono::milliseconds default_limit, Reply* out);

 private:
  // Bumps the event word and wakes a sleeping waiter, if any.
  void Notify();

  std::mutex mu_;  // guards reply_, closed_ and taken_; held only briefly
  std::optional<Reply> reply_;
  bool closed_ = false;
  bool taken_ = false;
  std::atomic<uint32_t> events_{0};
  std::atomic<uint32_t> sleepers_{0};
};

// A pending-request table: request identifier to reply slot. Once closed
// (its session left the registry), slots it holds and slots added later are
// closed, so their waiters end at once.
class RequestTable {
 public:
  std::shared_ptr<ReplySlot> Add(const std::string& request_id);
  // Delivers `reply` to the slot of its request identifier; the table lock
  // is released before the slot is filled. Unknown identifiers are dropped.
  // True when a slot took the reply.
  bool Result(Reply reply);
  void Delete(const std::string& request_id);
  void Close();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> slots_;
  bool closed_ = false;
};

// One connected driver process.
class Service {
 public:
  explicit Service(MetaData meta) : Meta(std::move(meta)) {}

  // Sets the endpoint of `kind` (replacing any earlier one) and returns that
  // kind's table.
  RequestTable& SetStream(StreamKind kind, std::shared_ptr<StreamEndpoint> endpoint);
  // Empty when the driver has not opened that stream.
  std::shared_ptr<StreamEndpoint> Stream(StreamKind kind) const;
  RequestTable& Table(StreamKind kind) { return tables_[static_cast<int>(kind)]; }

  // Closes every table; called when the session leaves the registry.
  void Close();

  // Connection metadata of the stream that created the session; read without lock.
  const MetaData Meta;

 private:
  mutable std::mutex mu_;
  std::array<std::shared_ptr<StreamEndpoint>, kStreamKinds> streams_;
  std::array<RequestTable, kStreamKinds> tables_;
};

// One running driver as listed for a project.
struct RunningDriver {
  std::string id;
  std::string name;
};

// Code and message of "no session for the key".
inline constexpr int kCodeServiceNotFound = 130010012;
inline constexpr std::string_view kMsgServiceNotFound = "未找到运行的驱动服务";

// The registry: service id to session.
class DriverService {
 public:
  // Registers the endpoint of `kind` in the session under meta.ServiceId,
  // creating the session when there is none (then `*created` is set, when
  // given); returns the session.
  std::shared_ptr<Service> AddStreamServer(StreamKind kind, const MetaData& meta,
                                           std::shared_ptr<StreamEndpoint> endpoint,
                                           bool* created = nullptr);
  std::shared_ptr<Service> AddSchemaStreamServer(const MetaData& m,
                                                 std::shared_ptr<StreamEndpoint> s) {
    return AddStreamServer(StreamKind::kSchema, m, std::move(s));
  }
  std::shared_ptr<Service> AddStartStreamServer(const MetaData& m,
                                                std::shared_ptr<StreamEndpoint> s) {
    return AddStreamServer(StreamKind::kStart, m, std::move(s));
  }
  std::shared_ptr<Service> AddRunStreamServer(const MetaData& m,
                                              std::shared_ptr<StreamEndpoint> s) {
    return AddStreamServer(StreamKind::kRun, m, std::move(s));
  }
  std::shared_ptr<Service> AddWriteTagStreamServer(const MetaData& m,
                                                   std::shared_ptr<StreamEndpoint> s) {
    return AddStreamServer(StreamKind::kWriteTag, m, std::move(s));
  }
  std::shared_ptr<Service> AddBatchRunStreamServer(const MetaData& m,
                                                   std::shared_ptr<StreamEndpoint> s) {
    return AddStreamServer(StreamKind::kBatchRun, m, std::move(s));
  }
  std::shared_ptr<Service> AddDebugStreamServer(const MetaData& m,
                                                std::shared_ptr<StreamEndpoint> s) {
    return AddStreamServer(StreamKind::kDebug, m, std::move(s));
  }

  // Removes whatever session is stored under `key` and closes its tables, so
  // requests waiting on it end; returns it (null when there was none).
  std::shared_ptr<Service> DeleteService(const std::string& key);
  // DeleteService, but only while `endpoint` is still the session's stream of
  // `kind`: the late end of a stream that a newer one of the same driver has
  // replaced leaves the newer session alone. True when the session was removed.
  bool DeleteServiceOf(const std::string& key, StreamKind kind, const StreamEndpoint* endpoint);
  service::Result<std::shared_ptr<Service>> GetServiceById(const std::string& key) const;
  // Any session of that project and driver type.
  service::Result<std::shared_ptr<Service>> GetService(const std::string& project_id,
                                                       const std::string& driver_id) const;
  std::vector<RunningDriver> Drivers(const std::string& project_id) const;
  std::map<std::string, std::shared_ptr<Service>> ServiceMap() const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Service>> services_;
};

// Error codes of heartbeat error reports; the protocol's Error.ErrorCode values.
enum class ErrorCode : int {
  kSchema = 0,
  kStart = 1,
  kRun = 2,
  kWrite = 3,
  kBatchRun = 4,
  kDebug = 5,
  kHealth = 6
};

struct ErrorReport {
  ErrorCode code = ErrorCode::kSchema;
  std::string message;
};

// Per service id, the error reports waiting for the next heartbeat.
class DriverError {
 public:
  void Set(const std::string& key, ErrorReport error);
  // Hands out and forgets the reports of `key`, oldest first.
  std::vector<ErrorReport> Get(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<ErrorReport>> errors_;
};

}  // namespace internal::model
