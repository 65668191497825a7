#pragma once

// Fan-out work on a WorkerPool without a thread per task: side-by-side calls
// of one request borrow the pool's workers, and the caller always works too,
// so a saturated pool (or a caller that is itself a worker) only makes the
// work run more in order, never stall.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "service/workpool/workpool.h"

namespace service {

class Executor;

// One task started on the pool while the caller does other work. Get()
// waits for it, or runs it on the caller when no worker has taken it yet, so
// waiting for a worker never costs more than running it here. Whoever takes
// the task first (a worker, Get or the destructor) is the only one to touch
// it. Movable, not copyable; not for use from two threads at once.
template <class T>
class Beside {
 public:
  // Nothing started; Valid() is false.
  Beside() = default;
  // Starts `task` on `executor`'s pool. No executor, no pool or a full queue:
  // it runs on the caller when Get asks for it.
  Beside(const Executor* executor, std::function<T()> task);
  // A task still running on a worker is waited for (it may use what its
  // caller owns); one no worker has taken never runs.
  ~Beside() { Drop(); }
  Beside(Beside&& other) noexcept : state_(std::move(other.state_)) {}
  Beside& operator=(Beside&& other) noexcept {
    if (this != &other) {
      Drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // True until Get has been called.
  bool Valid() const { return state_ != nullptr; }
  // The task's result; once.
  T Get();

 private:
  // Owned by the worker's job too: a job that starts after the caller left
  // touches only this.
  struct State {
    std::atomic<bool> taken{false};
    std::function<T()> task;  // read only by whoever set `taken`
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // a worker ran the task; `result` is set
    std::optional<T> result;
  };

  // Runs on a worker: the task, unless the caller took it first.
  static void RunTaken(const std::shared_ptr<State>& state);
  void Drop();

  std::shared_ptr<State> state_;
};

// Runs fan-out work on a WorkerPool. With no pool everything runs on the
// caller, in order. Thread-safe; cheap to share.
class Executor {
 public:
  explicit Executor(std::shared_ptr<WorkerPool> pool) : pool_(std::move(pool)) {}

  // Runs task(0) .. task(count - 1), at most `limit` (0 counts as 1) at once,
  // and returns when all have ended. The caller runs tasks itself beside at
  // most limit - 1 helper jobs on the pool; each takes the next index until
  // none is left, so the work finishes even when no worker ever takes a
  // helper. Each task runs inside a BlockingScope. Tasks must not throw; each
  // should write only its own results.
  void ForEach(size_t count, size_t limit, const std::function<void(size_t)>& task) const;

  // Starts `task` beside the caller (see Beside).
  template <class T>
  Beside<T> Start(std::function<T()> task) const {
    return Beside<T>(this, std::move(task));
  }

  // Queues `job` on the pool; false with no pool or a full queue.
  bool Post(std::function<void()> job) const;

 private:
  std::shared_ptr<WorkerPool> pool_;
};

template <class T>
Beside<T>::Beside(const Executor* executor, std::function<T()> task)
    : state_(std::make_shared<State>()) {
  state_->task = std::move(task);
  if (executor == nullptr) return;
  executor->Post([state = state_] { RunTaken(state); });
}

template <class T>
void Beside<T>::RunTaken(const std::shared_ptr<State>& state) {
  if (state->taken.exchange(true)) return;
  std::optional<T> result;
  {
    BlockingScope blocking;
    result.emplace(state->task());
  }
  // What the task captured goes before the caller may leave.
  state->task = nullptr;
  std::lock_guard lock(state->mu);
  state->result = std::move(result);
  state->done = true;
  state->cv.notify_all();
}

template <class T>
T Beside<T>::Get() {
  auto state = std::move(state_);
  if (!state->taken.exchange(true)) {
    auto task = std::move(state->task);
    state->task = nullptr;
    BlockingScope blocking;
    return task();
  }
  BlockingScope blocking;
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done; });
  return std::move(*state->result);
}

template <class T>
void Beside<T>::Drop() {
  auto state = std::move(state_);
  if (!state) return;
  if (!state->taken.exchange(true)) {
    state->task = nullptr;
    return;
  }
  BlockingScope blocking;
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done; });
}

}  // namespace service
