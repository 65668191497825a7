#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace service {

using Clock = std::chrono::steady_clock;

// Cancellation shared by a context and the contexts derived from it.
// Thread-safe. Callbacks run once, on the thread that cancels, without the lock.
class CancelState {
 public:
  void Cancel();
  bool Cancelled() const;
  // Runs `cb` at cancellation (at once when already cancelled). Returns an id
  // for Unsubscribe.
  uint64_t Subscribe(std::function<void()> cb);
  void Unsubscribe(uint64_t id);
  // Waits until cancelled or `deadline`; true when cancelled.
  bool WaitUntil(Clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

// Values that travel with a request.
struct ContextValues {
  std::string project_id;
  std::string project_name;
  std::string token;
  std::string user_id;
  std::string request_type;
  std::string trace_id;
  // This process's span of the request and the trace's flags (W3C, hex), the
  // parent named in the "traceparent" of calls made on the request's behalf.
  std::string span_id;
  std::string trace_flags;
  std::string language;
  std::string tag;
  std::string client_ip;
};

// The request context passed first to every operation: deadline,
// cancellation and request values. Cheap to copy; copies share cancellation.
class Context {
 public:
  Context() = default;

  static Context Background() { return Context(); }

  // A context that also ends at `deadline` (the earlier deadline wins).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A context with its own cancellation, also cancelled when this one is.
  // The returned context's Cancel() does not affect this one.
  Context WithCancel() const;
  // A context with the same values and no deadline or cancellation, for work
  // that must outlive the request.
  Context Detached() const;
  // This context, also cancelled when `other` is cancelled and ending by
  // `other`'s deadline when that is earlier: for work bound both to its
  // caller and to a lifetime such as the service's run.
  Context Linked(const Context& other) const;

  void Cancel() const;
  bool Cancelled() const { return cancel_ && cancel_->Cancelled(); }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }
  bool Done() const { return Cancelled() || Expired(); }
  const std::optional<Clock::time_point>& Deadline() const { return deadline_; }
  const std::shared_ptr<CancelState>& CancelSource() const { return cancel_; }

  ContextValues& Values() { return values_; }
  const ContextValues& Values() const { return values_; }

 private:
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<CancelState> cancel_;
  // Keeps the link from a parent's cancellation alive as long as this context.
  std::shared_ptr<void> parent_link_;
  ContextValues values_;
};

}  // namespace service
