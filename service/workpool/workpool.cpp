/*
 * Runs queued tasks on worker threads and adds extra threads while tasks are blocked. Submit and
 * SubmitWait put tasks in a bounded queue that each thread's Loop takes from the front. A
 * BlockingScope finds its pool through thread-local state and reports there, which may spawn a
 * thread; surplus threads later retire from Loop. One mutex guards the queue, the counters and
 * both thread lists, and is released while a task runs.
 */
#include "service/workpool/workpool.h"

namespace service {

namespace {
// The pool whose loop runs on this thread, and whether the running task is
// already inside a BlockingScope (nested scopes count once).
thread_local WorkerPool* current_pool = nullptr;
thread_local int blocking_depth = 0;
}  // namespace

WorkerPool::WorkerPool(size_t threads, size_t queue_limit, std::chrono::milliseconds linger,
                       size_t max_stand_ins)
    : core_(threads == 0 ? 1 : threads),
      queue_limit_(queue_limit),
      linger_(linger),
      max_stand_ins_(max_stand_ins) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < core_; ++i) SpawnLocked();
}

WorkerPool::~WorkerPool() { Stop(); }

// The new thread's Loop locks mu_ first, so it cannot look itself up in threads_ before the
// emplace below is done.
void WorkerPool::SpawnLocked() {
  std::thread t([this] { Loop(); });
  const auto id = t.get_id();
  threads_.emplace(id, std::move(t));
}

void WorkerPool::ReapLocked(std::unique_lock<std::mutex>& lock) {
  if (retired_.empty()) return;
  std::vector<std::thread> done;
  done.swap(retired_);
  // A retiring thread still holds mu_ when it lists itself, so joining under the lock could
  // deadlock. Callers must read pool state again afterwards.
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

bool WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= queue_limit_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool WorkerPool::SubmitWait(std::function<void()> task,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    std::unique_lock lock(mu_);
    auto ready = [this] { return stopping_ || queue_.size() < queue_limit_; };
    // False here means the queue was still full at the deadline; a stop also ends the wait, but is
    // caught below.
    if (deadline) {
      if (!room_.wait_until(lock, *deadline, ready)) return false;
    } else {
      room_.wait(lock, ready);
    }
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::unordered_map<std::thread::id, std::thread> threads;
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taking the handles out leaves a later Stop nothing to join.
    threads.swap(threads_);
    room_.notify_all();
    retired.swap(retired_);
  }
  cv_.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& t : retired) t.join();
  for (auto& [id, t] : threads) {
    if (id == self) {
      t.detach();  // Stop called from a task: the loop ends after it
    } else {
      t.join();
    }
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t WorkerPool::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t WorkerPool::Blocked() const {
  std::lock_guard lock(mu_);
  return blocked_;
}

uint64_t WorkerPool::StandInsRefused() const {
  std::lock_guard lock(mu_);
  return stand_ins_refused_;
}

void WorkerPool::EnterBlocking() {
  std::unique_lock lock(mu_);
  ++blocked_;
  ReapLocked(lock);
  // stopping_ is tested first because Stop empties threads_, and the unsigned subtraction would
  // then wrap. With core_ 2, the first blocked task leaves 2 - 1 = 1 free, so a third thread
  // starts; ten blocked tasks end up with 12 threads.
  if (stopping_ || threads_.size() - blocked_ >= core_) return;
  if (threads_.size() - core_ >= max_stand_ins_) {
    ++stand_ins_refused_;
    return;
  }
  SpawnLocked();
}

// Ends no thread itself: the surplus shrinks in Loop, once a worker has idled for linger_.
void WorkerPool::LeaveBlocking() {
  std::lock_guard lock(mu_);
  --blocked_;
}

void WorkerPool::Loop() {
  current_pool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      if (cv_.wait_for(lock, linger_) == std::cv_status::timeout && queue_.empty() && !stopping_ &&
          threads_.size() - blocked_ > core_) {
        // A stand-in nobody needed for a while: leave, to be joined later.
        auto self = threads_.find(std::this_thread::get_id());
        // A thread cannot join itself, so its handle is parked for ReapLocked or Stop.
        retired_.push_back(std::move(self->second));
        threads_.erase(self);
        return;
      }
    }
    if (queue_.empty()) return;  // stopping and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;  // captured state goes before the lock is taken again
    lock.lock();
    --busy_;
  }
}

// Only the outermost scope on a thread gets the pool; nested ones hold null and report nothing.
BlockingScope::BlockingScope() : pool_(blocking_depth++ == 0 ? current_pool : nullptr) {
  if (pool_) pool_->EnterBlocking();
}

BlockingScope::~BlockingScope() {
  --blocking_depth;
  if (pool_) pool_->LeaveBlocking();
}

}  // namespace service
