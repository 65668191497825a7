#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service {

// A bounded pool of threads for business calls, so that I/O threads and
// reactor callbacks never run blocking code. Thread-safe.
class WorkerPool {
 public:
  // `threads` workers; at most `queue_limit` tasks wait for a worker.
  WorkerPool(size_t threads, size_t queue_limit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false when the queue is full or the pool stopped.
  bool Submit(std::function<void()> task);
  // Lets queued tasks finish, then joins the workers. Idempotent.
  void Stop();

  size_t Threads() const { return workers_.size(); }
  size_t Busy() const;
  size_t Queued() const;

 private:
  void Loop();

  const size_t queue_limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace service
