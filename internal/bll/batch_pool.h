#pragma once

// The threads of background batch commands. A batch is a job of n items run
// with at most `parallel` of them at once; all jobs share a fixed number of
// threads, taking turns item by item, so neither a batch of 100,000 records
// nor many batches at once cost more threads or more than one small job
// record each.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace internal::bll {

class BatchPool {
 public:
  // At most `threads` threads (0 means 1), started as work arrives.
  explicit BatchPool(size_t threads);
  // Stop().
  ~BatchPool();
  BatchPool(const BatchPool&) = delete;
  BatchPool& operator=(const BatchPool&) = delete;

  // Items [from, to) of a job that will never run.
  using Dropped = std::function<void(size_t from, size_t to)>;

  // Runs item(i) for every i in [0, n), in order of i, at most `parallel` at
  // once (0 means 1); then `done`, on the thread of the last item. Items a
  // stop drops are handed to `dropped` instead.
  void Submit(size_t n, size_t parallel, std::function<void(size_t)> item,
              std::function<void()> done = {}, Dropped dropped = {});

  // Lets running items finish, drops the rest (told to their jobs'
  // `dropped`; `done` is not called) and joins the threads; a job's tasks
  // are let go once none of its items runs. Later submissions are dropped
  // whole.
  void Stop();

  size_t Threads() const;
  // Items claimed and not yet finished.
  size_t Running() const;

 private:
  struct Job {
    size_t n = 0;
    size_t next = 0;
    size_t active = 0;
    size_t parallel = 1;
    std::function<void(size_t)> item;
    std::function<void()> done;
    Dropped dropped;
  };
  void Work();

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Jobs with unclaimed items or running ones; a job that gets an item
  // claimed moves to the back, so jobs take turns.
  std::list<std::shared_ptr<Job>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopped_ = false;
};

}  // namespace internal::bll
