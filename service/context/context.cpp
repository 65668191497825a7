/*
 * Derives request contexts by copying: each With call changes a copy and leaves the original
 * alone. Cancellation travels through shared CancelState objects: a child subscribes a callback to
 * its parent's state, so a cancel passes down from parent to child. The child owns its link, while
 * link and callback hold the two states weakly, so neither keeps the other alive.
 */
#include "service/context/context.h"

#include <algorithm>

namespace service {

void CancelState::Cancel() {
  std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Taking the list out under the lock lets callbacks run without it, so they may call back into
    // this state without deadlock.
    cbs.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, cb] : cbs) cb();
}

bool CancelState::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

uint64_t CancelState::Subscribe(std::function<void()> cb) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(cb));
      return id;
    }
  }
  cb();
  // Ids start at 1, so 0 tells the caller that nothing was stored to unsubscribe.
  return 0;
}

void CancelState::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(callbacks_, [id](const auto& p) { return p.first == id; });
}

bool CancelState::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return cancelled_; });
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  // A deadline 20 s away does not replace one 10 s away; one 5 s away does.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

namespace {
// Unsubscribes the child from its parent when the last copy of the child goes.
struct ParentLink {
  std::weak_ptr<CancelState> parent;
  uint64_t id = 0;
  ~ParentLink() {
    if (auto p = parent.lock(); p && id != 0) p->Unsubscribe(id);
  }
};

// Cancels `child` when `parent` is cancelled, for as long as the link lives.
std::shared_ptr<ParentLink> Follow(const std::shared_ptr<CancelState>& parent,
                                   const std::shared_ptr<CancelState>& child) {
  auto link = std::make_shared<ParentLink>();
  link->parent = parent;
  std::weak_ptr<CancelState> weak = child;
  link->id = parent->Subscribe([weak] {
    if (auto s = weak.lock()) s->Cancel();
  });
  return link;
}
}  // namespace

Context Context::WithCancel() const {
  Context c = *this;
  c.cancel_ = std::make_shared<CancelState>();
  if (cancel_) c.parent_link_ = Follow(cancel_, c.cancel_);
  return c;
}

Context Context::Linked(const Context& other) const {
  Context c = WithCancel();
  if (other.deadline_) c = c.WithDeadline(*other.deadline_);
  // If `other` is already cancelled, Follow cancels the child before this returns.
  if (other.cancel_) {
    // Both links live as long as the child.
    c.parent_link_ = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
        std::move(c.parent_link_), Follow(other.cancel_, c.cancel_));
  }
  return c;
}

Context Context::Detached() const {
  Context c;
  c.values_ = values_;
  return c;
}

void Context::Cancel() const {
  if (cancel_) cancel_->Cancel();
}

}  // namespace service
