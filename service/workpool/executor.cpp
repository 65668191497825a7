#include "service/workpool/executor.h"

#include <algorithm>

namespace service {

namespace {

// One ForEach, shared by the caller and its helper jobs. A helper that starts
// after every index was taken reads only `next` and `count`: the task (on the
// caller's stack) is touched only by whoever holds an index, and the caller
// does not return before every taken index has ended.
struct Fan {
  Fan(size_t n, const std::function<void(size_t)>* t) : count(n), task(t) {}

  // Runs indices until none is left; how many it ran.
  size_t Drain() {
    size_t ran = 0;
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      BlockingScope blocking;
      (*task)(i);
      ++ran;
    }
    return ran;
  }

  const size_t count;
  const std::function<void(size_t)>* const task;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t ended = 0;  // indices that have ended
};

}  // namespace

bool Executor::Post(std::function<void()> job) const {
  return pool_ != nullptr && pool_->Submit(std::move(job));
}

void Executor::ForEach(size_t count, size_t limit, const std::function<void(size_t)>& task) const {
  limit = std::max<size_t>(limit, 1);
  if (pool_ == nullptr || count <= 1 || limit == 1) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  auto fan = std::make_shared<Fan>(count, &task);
  const size_t helpers = std::min(limit, count) - 1;
  for (size_t h = 0; h < helpers; ++h) {
    const bool queued = pool_->Submit([fan] {
      const size_t ran = fan->Drain();
      if (ran == 0) return;
      std::lock_guard lock(fan->mu);
      fan->ended += ran;
      if (fan->ended == fan->count) fan->cv.notify_all();
    });
    // A full queue: the caller runs what the queued helpers leave.
    if (!queued) break;
  }
  const size_t ran = fan->Drain();
  {
    std::lock_guard lock(fan->mu);
    fan->ended += ran;
    if (fan->ended == fan->count) return;
  }
  // The rest is running on helpers: wait for it to end.
  BlockingScope blocking;
  std::unique_lock lock(fan->mu);
  fan->cv.wait(lock, [&] { return fan->ended == fan->count; });
}

}  // namespace service
