#pragma once

// A simulated driver process: opens the six streams of driver.DriverService
// with hex-encoded connection metadata, answers the service's requests with a
// configurable behaviour per stream, records what it received, and makes the
// unary reports (heartbeat, event, command log, record update). Streams use
// the gRPC callback API, so one process can hold thousands of drivers.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "driver/driver.grpc.pb.h"

namespace tools::driversim {

enum class Kind : int { kSchema = 0, kStart, kRun, kWriteTag, kBatchRun, kDebug };
inline constexpr int kKinds = 6;
const char* KindName(Kind kind);

// How a stream answers each request.
enum class Mode {
  kEcho,    // code 200, "result" = the request body as JSON (as text when not JSON)
  kFixed,   // code 200, "result" = `result`
  kError,   // `code` and `error`
  kRaw,     // the bytes of `raw` as the whole reply body
  kSilent,  // no answer
  kTwice,   // the kFixed answer, sent two times
  kClose,   // no answer; the driver half-closes the stream
};

struct Behaviour {
  Mode mode = Mode::kFixed;
  std::string result = "null";  // JSON text
  int code = 500;
  std::string error;
  std::string raw;
  std::chrono::milliseconds delay{0};
};

// Parses "echo", "fixed", "error", "raw", "silent", "twice", "close".
std::optional<Mode> ParseMode(const std::string& text);

struct Identity {
  std::string project = "default";
  std::string driver_id = "sim";
  std::string driver_name = "simulated driver";
  std::string service_id;
  bool upper_hex = false;
  // When set, sent instead of the four encoded entries (keys as given).
  std::optional<std::vector<std::pair<std::string, std::string>>> raw_metadata;
};

// Hexadecimal text of `bytes`.
std::string HexEncode(const std::string& bytes, bool upper = false);

// One request as the driver received it.
struct Received {
  std::string request;
  std::string table_id;
  std::string id;
  std::vector<std::string> ids;
  std::string serial_no;
  std::string body;
};

class StreamBase;

class SimDriver {
 public:
  SimDriver(std::shared_ptr<grpc::Channel> channel, Identity identity);
  ~SimDriver();
  SimDriver(const SimDriver&) = delete;
  SimDriver& operator=(const SimDriver&) = delete;

  const Identity& identity() const { return identity_; }

  void SetBehaviour(Kind kind, Behaviour behaviour);
  void SetBehaviourAll(const Behaviour& behaviour);
  Behaviour BehaviourOf(Kind kind) const;

  // A behaviour with its reply body made once when the reply does not depend
  // on the request (every mode but echo), so answering costs no JSON work.
  struct Plan {
    Behaviour behaviour;
    std::optional<std::string> canned;
  };
  std::shared_ptr<const Plan> PlanOf(Kind kind) const;

  // Opens the stream of `kind` (replacing an earlier one of that kind, which
  // stays open until closed).
  void Open(Kind kind);
  void OpenAll();
  // Half-closes the stream (the service sees its end).
  void CloseStream(Kind kind);
  // Cancels the stream (the service sees a receive error).
  void CancelStream(Kind kind);
  // Cancels every stream and waits until all have ended.
  void Shutdown();

  // The status the stream ended with, once it has ended within `wait`.
  std::optional<grpc::Status> WaitEnded(Kind kind, std::chrono::milliseconds wait);

  // Requests received on `kind` so far, oldest first.
  std::vector<Received> ReceivedOn(Kind kind) const;
  // Waits until `count` requests arrived on `kind`; false on timeout.
  bool WaitReceived(Kind kind, size_t count, std::chrono::milliseconds wait) const;

  // Unary reports; deadline `timeout` each.
  grpc::Status HealthCheck(driver::HealthCheckResponse* out,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  grpc::Status Event(const std::string& data, driver::Response* out,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  grpc::Status CommandLog(const std::string& data, driver::Response* out,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
  grpc::Status UpdateTableData(const std::string& data, driver::Response* out,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Polls HealthCheck until it answers SERVING; false on timeout.
  bool WaitServing(std::chrono::milliseconds wait);

  // Called by streams.
  void Record(Kind kind, Received r);
  void AddMetadata(grpc::ClientContext* ctx) const;
  driver::DriverService::Stub* stub() { return stub_.get(); }

 private:
  using ReportCall = grpc::Status (driver::DriverService::Stub::*)(grpc::ClientContext*,
                                                                   const driver::Request&,
                                                                   driver::Response*);
  // One unary report of this driver's project with `data`.
  grpc::Status Report(ReportCall call, const std::string& data, driver::Response* out,
                      std::chrono::milliseconds timeout);

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
  const Identity identity_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::shared_ptr<const Plan> plans_[kKinds];
  std::vector<Received> received_[kKinds];
  // Current stream of each kind, and every stream ever opened (kept until
  // it has ended and the driver is shut down).
  StreamBase* current_[kKinds] = {};
  std::vector<std::unique_ptr<StreamBase>> streams_;
};

// Many drivers over a few shared connections.
class Fleet {
 public:
  // `count` drivers with service ids `prefix` + index; `per_channel` drivers
  // share one connection.
  Fleet(const std::string& target, const Identity& base, const std::string& prefix, int count,
        int per_channel);
  ~Fleet();
  void OpenAll();
  void SetBehaviourAll(const Behaviour& behaviour);
  std::vector<std::unique_ptr<SimDriver>>& drivers() { return drivers_; }

 private:
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<SimDriver>> drivers_;
};

// A channel to `target` with the driver process's settings.
std::shared_ptr<grpc::Channel> MakeChannel(const std::string& target, int index = 0);

}  // namespace tools::driversim
