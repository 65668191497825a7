/*
 * Keeps routes in one hash map under a shared mutex, so lookups run side by side and only a write
 * excludes them. Route stores first and then tells the sink; Apply stops at the map, so a shared
 * route does not echo between hubs.
 */
#include "internal/bll/routing_table.h"

#include <mutex>

namespace internal::bll {

std::string RoutingTable::Key(const std::string& project_id, const std::string& table_id) {
  std::string key;
  key.reserve(project_id.size() + 1 + table_id.size());
  key += project_id;
  key += '_';
  key += table_id;
  return key;
}

void RoutingTable::Route(const std::string& project_id, const std::string& table_id,
                         const std::string& service_id) {
  Apply(project_id, table_id, service_id);
  // Apply has released the lock by now, so a sink may call back into this table.
  if (auto sink = sink_.lock()) sink->Routed(project_id, table_id, service_id);
}

void RoutingTable::Apply(const std::string& project_id, const std::string& table_id,
                         const std::string& service_id) {
  auto key = Key(project_id, table_id);
  std::unique_lock lock(mu_);
  routes_[std::move(key)] = service_id;
}

void RoutingTable::ShareWith(std::weak_ptr<RouteSink> sink) { sink_ = std::move(sink); }

std::optional<std::string> RoutingTable::ServiceOf(const std::string& project_id,
                                                   const std::string& table_id) const {
  const auto key = Key(project_id, table_id);
  std::shared_lock lock(mu_);
  auto it = routes_.find(key);
  if (it == routes_.end()) return std::nullopt;
  // Copied out under the lock, as a later Apply may overwrite the entry.
  return it->second;
}

size_t RoutingTable::Size() const {
  std::shared_lock lock(mu_);
  return routes_.size();
}

}  // namespace internal::bll
