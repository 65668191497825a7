#pragma once

// srvIdConfig: which connected driver instance serves each table of each
// project. Reloads write it; commands, tag writes and batches read it on
// every attempt, so reads share the lock. Thread-safe.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace internal::bll {

// Told of every route a reload sets here, to share it with other hubs.
class RouteSink {
 public:
  virtual ~RouteSink() = default;
  virtual void Routed(const std::string& project_id, const std::string& table_id,
                      const std::string& service_id) = 0;
};

class RoutingTable {
 public:
  // From now on `service_id` serves `table_id` of `project_id`; the sink, if
  // any, is told.
  void Route(const std::string& project_id, const std::string& table_id,
             const std::string& service_id);
  // The same for a route another hub set: the sink is not told.
  void Apply(const std::string& project_id, const std::string& table_id,
             const std::string& service_id);
  // Routes set from now on are also told to `sink` while it lives (its owner
  // keeps it). Set before serving.
  void ShareWith(std::weak_ptr<RouteSink> sink);
  // The instance the last reload assigned to the table; none when no reload
  // routed it.
  std::optional<std::string> ServiceOf(const std::string& project_id,
                                       const std::string& table_id) const;
  size_t Size() const;

 private:
  // "<project>_<table>", the key the platform's routing map has always used.
  static std::string Key(const std::string& project_id, const std::string& table_id);

  std::weak_ptr<RouteSink> sink_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> routes_;
};

}  // namespace internal::bll
