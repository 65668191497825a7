#pragma once

// The operation-log outbox: operation logs written to the platform
// (apiclient::Client::CreateLog) leave the request path. A command stores its
// log as one row of "driver_operation_outbox" in the same transaction as its
// own records; one background sender delivers the rows, per project oldest
// first, and deletes each once the platform acknowledged it (at least once).
//
// Failures: an entry the platform refuses is tried again with exponential
// back-off and never blocks the entries behind it; after `retries` refusals
// it is logged once and kept at the longest back-off (never dropped). A
// platform that cannot be reached pauses the whole sender with back-off
// instead of spending every entry's attempts.
//
// Bound: at most `limit` entries are held (stored or reserved); past it
// Reserve answers nothing and the caller writes the log itself.
//
// Thread-safe, except that Start and Stop are called from one thread (the
// owner's). Lock order: mu_ only; no database or platform call is made while
// it is held.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "service/context/context.h"
#include "service/database/client.h"
#include "service/database/schema.h"
#include "service/errors/result.h"

namespace internal::bll {

inline constexpr char kOutboxTableName[] = "driver_operation_outbox";

// The outbox table. On SQLite every project shares it, so each row carries
// its project; on PostgreSQL and MySQL it lives in the project's schema or
// database like every table.
const service::database::TableDef& OutboxTable();

struct OutboxOptions {
  size_t limit = 100000;  // entries held at most; 0: no outbox
  int retries = 5;        // refusals of one entry before it is logged and set aside
  std::chrono::milliseconds first_backoff{500}, max_backoff{60000};
  size_t read_batch = 64;  // entries read per query
  // Longest wait for the platform's answer to one delivery.
  std::chrono::milliseconds send_timeout{10000};
  // How long a commit's wake-up waits for more entries before a pass.
  std::chrono::milliseconds gather{50};
};

class OperationOutbox {
 public:
  OperationOutbox(OutboxOptions options, std::shared_ptr<service::database::Client> db,
                  std::shared_ptr<apiclient::Client> platform);
  ~OperationOutbox();  // Stop()
  OperationOutbox(const OperationOutbox&) = delete;
  OperationOutbox& operator=(const OperationOutbox&) = delete;

  // A slot for one operation log: the row to insert in the caller's own
  // transaction (its parameters bounded by BoundOperationParams), or nothing
  // when the outbox is full or off, when the caller calls CreateLog itself.
  // A full outbox logs one line per spell of refusals and counts each.
  std::optional<service::database::Insert> Reserve(const std::string& project,
                                                   const nlohmann::json& operation);
  // Exactly one of these follows each slot Reserve gave, after the caller's
  // transaction: it committed (the sender is woken) or it did not (the slot
  // is freed).
  void Committed(const std::string& project);
  void Released();

  // Reserve and a transaction of its own. An error when the outbox is full
  // or off or the database failed: the caller then writes the log itself.
  service::Status Put(const service::Context& ctx, const std::string& project,
                      const nlohmann::json& operation);

  // Counts the entries a previous run left (every project holding the
  // table) against the limit, and starts the sender. Does nothing when off
  // or already started.
  void Start();
  // Ends the sender: a delivery in flight is cancelled, the thread joined.
  // Entries not delivered stay for the next Start.
  void Stop();

  struct Stats {
    uint64_t depth;            // entries held now (stored or reserved)
    uint64_t delivered;        // entries the platform acknowledged
    uint64_t failed_attempts;  // deliveries refused or lost
    uint64_t full;             // Reserve calls refused for want of room
  };
  Stats stats() const;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Delivery { kDone, kRefused, kUnreachable };
  // What one pass over a place found.
  struct PassOutcome {
    std::optional<Clock::time_point> next_due;  // earliest entry not due yet
    bool unreachable = false;                   // platform or database: pause
    std::string why;                            // of the pause
    bool empty = false;                         // nothing left in the place
  };

  void Run();
  PassOutcome Pass(const std::string& place);
  Delivery Deliver(const service::database::Row& row, std::string* error);
  // The database project that holds a project's entries ("" on SQLite).
  std::string Place(const std::string& project) const;
  std::chrono::milliseconds Backoff(int attempts) const;

  const OutboxOptions options_;
  const std::shared_ptr<service::database::Client> db_;
  const std::shared_ptr<apiclient::Client> platform_;
  // Cancelled by Stop: ends a delivery or a query in flight.
  const service::Context run_ctx_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t depth_ = 0;         // guarded by mu_
  size_t in_flight_ = 0;     // slots given and not yet committed or released; guarded by mu_
  bool full_spell_ = false;  // a full spell was logged; guarded by mu_
  // Places with entries, each with a count of commits, so that a pass that
  // found a place empty does not forget a commit that came meanwhile.
  std::map<std::string, uint64_t> places_;                   // guarded by mu_
  bool wake_ = false;                                        // guarded by mu_
  bool stop_ = false;                                        // guarded by mu_
  bool started_ = false;                                     // guarded by mu_
  uint64_t delivered_ = 0, failed_attempts_ = 0, full_ = 0;  // guarded by mu_
  std::thread sender_;
};

}  // namespace internal::bll
