#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace service {

// A pool of threads for business calls, so that I/O threads and reactor
// callbacks never run blocking code. Thread-safe.
//
// A task that is about to wait a long time on something outside the process
// (a driver's reply) marks the wait with a BlockingScope. While it waits, the
// pool starts a stand-in thread, so `threads` workers always stay free for
// everything else (reads, heartbeats, reports); stand-ins that stay idle for
// `linger` end. At most `max_stand_ins` stand-ins live at once, so a stalled
// outside service costs a bounded number of threads: a BlockingScope beyond
// that bound starts nothing (its task keeps its worker, and is still counted
// in Blocked()).
class WorkerPool {
 public:
  static constexpr size_t kDefaultStandIns = 256;

  // `threads` workers; at most `queue_limit` tasks wait for a worker.
  WorkerPool(size_t threads, size_t queue_limit,
             std::chrono::milliseconds linger = std::chrono::seconds(30),
             size_t max_stand_ins = kDefaultStandIns);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false when the queue is full or the pool stopped.
  bool Submit(std::function<void()> task);
  // Queues `task`, waiting while the queue is full until `deadline` (none:
  // until there is room); false when the deadline passed first or the pool
  // stopped. Applies back-pressure to callers instead of dropping work.
  bool SubmitWait(std::function<void()> task,
                  std::optional<std::chrono::steady_clock::time_point> deadline);
  // Lets queued tasks finish, then joins the workers. Idempotent.
  void Stop();

  // Live threads, stand-ins included.
  size_t Threads() const;
  size_t Busy() const;
  size_t Queued() const;
  // Tasks inside a BlockingScope right now.
  size_t Blocked() const;
  // BlockingScopes that needed a stand-in but found the bound reached.
  uint64_t StandInsRefused() const;

 private:
  friend class BlockingScope;
  void Loop();
  void EnterBlocking();
  void LeaveBlocking();
  // Starts one worker; mu_ held.
  void SpawnLocked();
  // Joins threads that have left their loop; mu_ held by the caller's lock.
  void ReapLocked(std::unique_lock<std::mutex>& lock);

  const size_t core_;
  const size_t queue_limit_;
  const std::chrono::milliseconds linger_;
  const size_t max_stand_ins_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_;  // the queue shrank or the pool stops
  std::deque<std::function<void()>> queue_;
  size_t busy_ = 0;
  size_t blocked_ = 0;
  uint64_t stand_ins_refused_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;  // ended their loop, not joined yet
};

// Marks the calling task as waiting on something slow. On a worker of a
// WorkerPool it lets the pool start a stand-in worker for the duration; on
// any other thread it does nothing. Not movable; nests.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  WorkerPool* pool_;
};

}  // namespace service
