#pragma once

// An in-process map whose entries expire. Values are immutable once stored
// and handed out as shared pointers, so a reader never sees an entry that is
// still being written. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace internal::cache {

using Clock = std::chrono::steady_clock;
// Source of the current time; replaceable so tests can move time forward.
using NowFunc = std::function<Clock::time_point()>;

template <class V>
class ExpiringMap {
 public:
  // Entries stored without a lifetime live `default_ttl`; expired entries are
  // removed at most every `sweep_every`, by the first write after that.
  explicit ExpiringMap(NowFunc now = {}, Clock::duration default_ttl = std::chrono::minutes(5),
                       Clock::duration sweep_every = std::chrono::minutes(10))
      : now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })),
        default_ttl_(default_ttl),
        sweep_every_(sweep_every),
        last_sweep_(now_()) {}

  // The live entry of `key`, null when absent or expired.
  std::shared_ptr<const V> Get(const std::string& key) const {
    const auto now = now_();
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || now >= it->second.expires) return nullptr;
    return it->second.value;
  }

  // Stores `value` for `ttl` (the default lifetime when zero); the last write
  // of a key wins.
  void Set(const std::string& key, std::shared_ptr<const V> value,
           Clock::duration ttl = Clock::duration::zero()) {
    const auto now = now_();
    if (ttl <= Clock::duration::zero()) ttl = default_ttl_;
    std::lock_guard lock(mu_);
    if (now - last_sweep_ >= sweep_every_) {
      std::erase_if(items_, [now](const auto& kv) { return now >= kv.second.expires; });
      last_sweep_ = now;
    }
    items_[key] = Item{std::move(value), now + ttl};
  }

  // Replaces the live entry of `key` by `change(old value)`, keeping its
  // expiry; false when there is none.
  template <class Fn>
  bool Update(const std::string& key, Fn change) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || now >= it->second.expires) return false;
    it->second.value = change(*it->second.value);
    return true;
  }

  // Entries held, expired ones not yet swept included.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    std::shared_ptr<const V> value;
    Clock::time_point expires;
  };

  const NowFunc now_;
  const Clock::duration default_ttl_;
  const Clock::duration sweep_every_;
  mutable std::mutex mu_;
  Clock::time_point last_sweep_;
  std::unordered_map<std::string, Item> items_;
};

}  // namespace internal::cache
