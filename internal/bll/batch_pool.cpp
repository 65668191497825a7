/*
 * Runs jobs of numbered items on a bounded set of threads. Submit queues a job and starts threads
 * if too few are idle; each worker claims one item under mu_, runs it unlocked and comes back for
 * the next. Callbacks run without the lock, so they may call back into the pool. Stop ends
 * claiming by marking each queued job as fully claimed, then joins the workers.
 */
#include "internal/bll/batch_pool.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace internal::bll {

BatchPool::BatchPool(size_t threads) : max_threads_(std::max<size_t>(threads, 1)) {}

BatchPool::~BatchPool() { Stop(); }

void BatchPool::Submit(size_t n, size_t parallel, std::function<void(size_t)> item,
                       std::function<void()> done, Dropped dropped) {
  // An empty job has no last item, so `done` runs here on the caller's thread.
  if (n == 0) {
    if (done) done();
    return;
  }
  auto job = std::make_shared<Job>();
  job->n = n;
  job->parallel = std::max<size_t>(parallel, 1);
  job->item = std::move(item);
  job->done = std::move(done);
  job->dropped = std::move(dropped);
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    if (job->dropped) job->dropped(0, n);
    return;
  }
  jobs_.push_back(std::move(job));
  // New threads only when nobody is idle; the pool never shrinks, and never
  // grows past its bound.
  const size_t wanted = std::min(n, parallel == 0 ? size_t{1} : parallel);
  // Idle threads count towards what is wanted: with 2 idle and 5 wanted, 3 are started, or fewer
  // at the bound.
  for (size_t i = idle_; i < wanted && threads_.size() < max_threads_; ++i) {
    threads_.emplace_back([this] { Work(); });
  }
  cv_.notify_all();
}

void BatchPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::shared_ptr<Job> job;
    size_t index = 0;
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if ((*it)->next < (*it)->n && (*it)->active < (*it)->parallel) {
        job = *it;
        index = job->next++;
        ++job->active;
        // Moving the job to the back gives the other jobs the next turn.
        jobs_.splice(jobs_.end(), jobs_, it);
        break;
      }
    }
    if (!job) {
      if (stopped_) return;
      ++idle_;
      cv_.wait(lock);
      --idle_;
      continue;
    }
    ++running_;
    lock.unlock();
    job->item(index);
    lock.lock();
    --running_;
    --job->active;
    // Both conditions are needed: the last index may be claimed while earlier items still run.
    if (job->next == job->n && job->active == 0) {
      jobs_.remove(job);
      if (job->done && !stopped_) {
        lock.unlock();
        job->done();
        lock.lock();
      }
    } else if (job->active + 1 == job->parallel) {
      cv_.notify_one();  // the job has room again
    }
  }
}

void BatchPool::Stop() {
  std::vector<std::thread> threads;
  std::vector<std::tuple<std::shared_ptr<Job>, size_t, size_t>> dropped;
  std::list<std::shared_ptr<Job>> ended;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& job : jobs_) {
      // Noted before `next` is overwritten: with 4 of 10 items claimed, the range is [4, 10).
      if (job->next < job->n && job->dropped) dropped.emplace_back(job, job->next, job->n);
      job->next = job->n;  // nothing more is claimed
    }
    // Jobs with no item running are over: their tasks (and what those hold)
    // are let go here, the others' by the worker of their last item.
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto at = it++;
      if ((*at)->active == 0) ended.splice(ended.end(), jobs_, at);
    }
    // Taken out under the lock but joined after it is released, since workers need mu_ to finish.
    threads.swap(threads_);
    cv_.notify_all();
  }
  for (auto& [job, from, to] : dropped) job->dropped(from, to);
  dropped.clear();
  // Tasks are destroyed outside the lock, and before the joins.
  ended.clear();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t BatchPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t BatchPool::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace internal::bll
