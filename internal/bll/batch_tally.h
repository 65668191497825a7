#pragma once

// What went wrong over the members of one background batch, written as one
// log line per kind when the batch ends instead of a line per member.

#include <cstddef>
#include <mutex>
#include <string>

#include "internal/bll/command_service.h"
#include "service/context/context.h"
#include "service/logger/logger.h"

namespace internal::bll {

inline constexpr char kLogBatchMembers[] = "batch %s: %d of %d devices failed; the first: %s";
inline constexpr char kLogBatchTriggers[] = "batch %s: %d flow triggers failed; the first: %s";
inline constexpr char kLogBatchOperationLogs[] =
    "batch %s: %d operation logs were not saved; the first: %s";

// Thread-safe.
struct BatchTally {
  struct Count {
    size_t n = 0;
    std::string first;
    void Add(const std::string& text) {
      if (n++ == 0) first = text;
    }
  };
  std::mutex mu;
  Count members, triggers, operation_logs;

  void Member(const std::string& text) {
    std::lock_guard lock(mu);
    members.Add(text);
  }
  void Trigger(const std::string& text) {
    std::lock_guard lock(mu);
    triggers.Add(text);
  }
  void OperationLog(const std::string& text) {
    std::lock_guard lock(mu);
    operation_logs.Add(text);
  }
  // One line for the whole batch, when anything failed.
  void Log(const service::Context& ctx, const std::string& batch_id, size_t total) {
    std::lock_guard lock(mu);
    auto log = service::logger::WithContext(ctx);
    if (members.n > 0) log.Warnf(kLogBatchMembers, batch_id, members.n, total, members.first);
    if (triggers.n > 0) log.Errorf(kLogBatchTriggers, batch_id, triggers.n, triggers.first);
    if (operation_logs.n > 0) {
      log.Errorf(kLogBatchOperationLogs, batch_id, operation_logs.n, operation_logs.first);
    }
  }
};

}  // namespace internal::bll
