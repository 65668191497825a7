#pragma once

// The kinds of attempt the command service runs through its one pipeline.

#include <cstddef>

namespace internal::bll {

// What a request is counted as: commands and batch members share the
// command attempt, but not their figures.
enum class CountedKind : size_t { kCommand, kTagWrite, kBatchMember, kBatchAll };
inline constexpr size_t kCountedKinds = 4;

// How a request ended, as counted.
enum class CountedOutcome : size_t {
  kOk,
  kFailed,     // the driver or a step (store, platform, script) answered an error
  kRefused,    // refused before anything reached a driver
  kCancelled,  // the caller went or the service stopped before the answer
  kTimeout,    // the driver did not answer in time
};
inline constexpr size_t kCountedOutcomes = 5;

// What differs between a command, a tag write and an "all" batch attempt;
// the pipeline reads nothing else about its kind.
struct AttemptKind {
  enum class Send { kRun, kWriteTag, kBatchRun };
  Send send;
  // The operation log's message before the outcome is known.
  const char* operation_message;
  // The step's description on success, and before the error is known.
  const char* step_done;
  const char* step_failed;
  int encoding_code;
  // An "all" batch stores its instruction before it reads the table.
  bool instruction_first;
  // Commands and tag writes read the device record (beside the table).
  bool reads_record;
  // A failed record read keeps the tag write's own message.
  bool tag_record_error;
  // Parameter scripts apply to commands and batches.
  bool scripts;
  // Commands and tag writes start the flows of "send", "success", "fail".
  bool triggers;
  // A tag write starts "send" flows before its definition is encoded.
  bool trigger_before_encode;
  // A command's operation log names its signatures and authorizers.
  bool operation_signatures;
  // A tag write's operation log names the table as the platform gave it.
  bool operation_table_from_schema;
  // How a failed operation log is logged.
  bool log_failure_as_error;
  const char* log_failure;
};

extern const AttemptKind kCommandAttempt;
extern const AttemptKind kTagAttempt;
extern const AttemptKind kBatchAttempt;

}  // namespace internal::bll
