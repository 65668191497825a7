#pragma once

// A simulated driver process: opens the six streams of driver.DriverService
// with hex-encoded connection metadata, answers the service's requests with a
// configurable behaviour per stream, records what it received, and makes the
// unary reports (heartbeat, event, command log, record update). Streams use
// the gRPC callback API, so one process can hold thousands of drivers; when
// asked to, a driver reopens streams that broke after a jittered back-off,
// timed on one shared timer thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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

// Reopening of streams that end without the driver closing them (the
// service stopped, restarted or dropped the connection). Attempt n waits
// `initial` doubled n-1 times, at most `max`, spread by ±`jitter` (a
// fraction) so that many drivers do not return at the same instant.
struct Reconnect {
  bool enabled = false;
  std::chrono::milliseconds initial{500};
  std::chrono::milliseconds max{30000};
  double jitter = 0.2;
  // Consecutive attempts before giving up; 0: never give up.
  int max_attempts = 0;
  // A stream that stayed open this long, or received a request, counted as
  // connected: the next break starts again from `initial`.
  std::chrono::milliseconds stable{10000};
};

// The wait before attempt `attempt` (from 1) with the jitter drawn as `unit`
// in [-1, 1]; never more than `policy.max`.
std::chrono::milliseconds BackoffDelay(const Reconnect& policy, int attempt, double unit);

// Receives one line per reconnect attempt and when a driver gives up.
using LogFn = std::function<void(const std::string&)>;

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

  // Reopens broken streams per `policy` (off by default); call before Open.
  void SetReconnect(Reconnect policy, LogFn log = {});
  // Reconnect attempts made so far.
  int ReconnectAttempts() const;

  // Opens the stream of `kind` (replacing an earlier one of that kind, which
  // stays open until closed).
  void Open(Kind kind);
  void OpenAll();
  // Half-closes the stream (the service sees its end); it is not reopened.
  void CloseStream(Kind kind);
  // Cancels the stream (the service sees a receive error); it is not reopened.
  void CancelStream(Kind kind);
  // Stops reconnecting, cancels every stream and waits until all have ended.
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
  void StreamEnded(StreamBase* stream, const grpc::Status& status);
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
  // Lets a pending reconnect reach the driver only while it is alive: the
  // shared timer may fire after the driver is gone.
  struct Guard {
    std::mutex mu;
    SimDriver* owner;
  };
  // Runs on the timer thread: reopens the streams that are down.
  void ReconnectNow(std::chrono::milliseconds waited);
  void ScheduleLocked();

  std::shared_ptr<const Plan> plans_[kKinds];
  std::vector<Received> received_[kKinds];
  // Current stream of each kind, and the streams opened that may not have
  // ended yet (ended ones are dropped when a newer one opens).
  std::shared_ptr<StreamBase> current_[kKinds];
  std::vector<std::shared_ptr<StreamBase>> streams_;

  Reconnect reconnect_;
  LogFn log_;
  std::shared_ptr<Guard> guard_;
  std::minstd_rand rng_;
  // Kinds opened and not closed here, and those of them that broke.
  bool wanted_[kKinds] = {};
  bool down_[kKinds] = {};
  bool pending_ = false;
  bool stopping_ = false;
  bool gave_up_ = false;
  int attempt_ = 0;  // consecutive attempts since the streams last held
  int attempts_total_ = 0;
  std::string last_end_;
};

// Many drivers over a few shared connections.
class Fleet {
 public:
  // `count` drivers with service ids `prefix` + index; `per_channel` drivers
  // share one connection. Each driver reconnects per `reconnect`.
  Fleet(const std::string& target, const Identity& base, const std::string& prefix, int count,
        int per_channel, const Reconnect& reconnect = {}, const LogFn& log = {});
  ~Fleet();
  void OpenAll();
  void SetBehaviourAll(const Behaviour& behaviour);
  std::vector<std::unique_ptr<SimDriver>>& drivers() { return drivers_; }

 private:
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<SimDriver>> drivers_;
};

// The gRPC target of connection `index` to `target`: as given for one
// address; for several hubs ("ip:port,ip:port,...", numeric IPv4) the list
// rotated to start at hub index % n, which the channel tries in order.
std::string ChannelTarget(const std::string& target, int index);

// A channel to `target` (one address, or several hubs as ChannelTarget
// reads them) with the driver process's settings; its own connection
// back-off stays within `reconnect`'s bounds, so that a stream reopened once
// the service is back finds the connection retried.
std::shared_ptr<grpc::Channel> MakeChannel(const std::string& target, int index = 0,
                                           const Reconnect& reconnect = {});

}  // namespace tools::driversim
