// Bytes that are not a valid message, sent with gRPC's generic client over
// loopback: the hub must say so (INVALID_ARGUMENT naming the message type)
// instead of treating the stream as closed by the driver.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <grpcpp/generic/generic_stub.h>

#include "internal/grpc/hub_fixture.h"
#include "service/logger/logger.h"

namespace internal::grpc::testing {
namespace {

using namespace std::chrono_literals;

// Upper bound for each wait in these tests; it is reached only when something expected does not
// happen.
constexpr auto kWait = 5s;
// Field 536870911 with wire type 7, which does not exist.
constexpr unsigned char kGarbage[] = {0xff, 0xff, 0xff, 0xff, 0x0f};

::grpc::ByteBuffer Garbage() {
  ::grpc::Slice slice(kGarbage, sizeof kGarbage);
  return ::grpc::ByteBuffer(&slice, 1);
}

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Builds the metadata a driver identifies itself with. The values are hex encoded and only the
// service id varies.
Metadata DriverMetadata(const std::string& service_id) {
  using tools::driversim::HexEncode;
  return {{"projectid", HexEncode("p1")},
          {"driverid", HexEncode("modbus")},
          {"drivername", HexEncode("Modbus")},
          {"serviceid", HexEncode(service_id)}};
}

// Polls every 5 ms for up to `kWait`. The last look after the deadline catches a condition that
// became true during the final sleep.
bool Eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A driver stream opened with the generic client: it keeps what the hub sends
// and writes the bytes it is given as one message, one write at a time.
class RawStream : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  // The order matters: metadata must be in the context before the call starts, and the first read
  // is queued before StartCall so that it goes out with the call.
  RawStream(::grpc::GenericStub& stub, const std::string& method, const Metadata& md) {
    for (const auto& [k, v] : md) ctx_.AddMetadata(k, v);
    stub.PrepareBidiStreamingCall(&ctx_, method, ::grpc::StubOptions(), this);
    StartRead(&in_);
    StartCall();
  }
  ~RawStream() override {
    // gRPC uses this object and its buffers until OnDone, so the destructor cancels and then waits
    // for it. On a stream that has already ended both steps are harmless.
    ctx_.TryCancel();
    done_future_.wait();
  }

  // False when the previous write did not complete in time.
  bool Write(const ::grpc::ByteBuffer& bytes) {
    // gRPC allows one write in flight per stream. `writes_` is touched by the writing thread
    // alone, while `writes_done_` is raised from callbacks and therefore atomic.
    if (!Eventually([&] { return writes_done_ == writes_; })) return false;
    // Copied into a member because the buffer must stay alive until OnWriteDone, after this method
    // has returned. True therefore means that the write was started, not that it arrived.
    out_ = bytes;
    ++writes_;
    StartWrite(&out_);
    return true;
  }
  // The `n`th message the hub sent (from 0), once it has arrived.
  std::optional<::grpc::ByteBuffer> Received(size_t n) {
    std::unique_lock lock(mu_);
    // Index n exists once more than n messages are stored, so Received(0) waits for the first one.
    if (!cv_.wait_for(lock, kWait, [&] { return received_.size() > n; })) return std::nullopt;
    return received_[n];
  }
  std::optional<::grpc::Status> WaitDone() {
    if (done_future_.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    return done_future_.get();
  }

  void OnReadDone(bool ok) override {
    // A failed read means no more messages will come. Not starting another read lets the stream go
    // on to OnDone.
    if (!ok) return;
    {
      std::lock_guard lock(mu_);
      // The message is stored before the next StartRead, which reuses `in_`.
      received_.push_back(in_);
    }
    cv_.notify_all();
    StartRead(&in_);
  }
  // Failed writes count as completed too; otherwise the next Write would wait out its full time.
  void OnWriteDone(bool) override { ++writes_done_; }
  void OnDone(const ::grpc::Status& status) override { done_.set_value(status); }

 private:
  ::grpc::ClientContext ctx_;
  ::grpc::ByteBuffer in_, out_;
  int writes_ = 0;
  std::atomic<int> writes_done_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<::grpc::ByteBuffer> received_;
  std::promise<::grpc::Status> done_;
  // Declared after `done_` because it is made from it. A shared future lets WaitDone read the
  // status and the destructor still wait afterwards.
  std::shared_future<::grpc::Status> done_future_ = done_.get_future().share();
};

// For each kind of stream, a fresh hub gets one undecodable message. The test then looks at every
// effect of it: the status the driver sees, the removed session, and the warning in the log.
TEST(UndecodableMessageTest, EndsTheStreamInvalidArgumentAndRemovesTheSession) {
  struct Case {
    const char* method;
    model::StreamKind kind;
    const char* stream;  // as the log names it
    const char* message;
  };
  // The error names the message type and the log names the stream. Both are needed, as RunStream
  // and WriteTagStream carry the same type, driver.RunResult.
  const std::vector<Case> cases = {
      {"SchemaStream", model::StreamKind::kSchema, "schema",
       "driver.SchemaResult: message does not parse"},
      {"StartStream", model::StreamKind::kStart, "start",
       "driver.StartResult: message does not parse"},
      {"RunStream", model::StreamKind::kRun, "run", "driver.RunResult: message does not parse"},
      {"WriteTagStream", model::StreamKind::kWriteTag, "writeTag",
       "driver.RunResult: message does not parse"},
      {"BatchRunStream", model::StreamKind::kBatchRun, "batchRun",
       "driver.BatchRunResult: message does not parse"},
      {"DebugStream", model::StreamKind::kDebug, "debug", "driver.Debug: message does not parse"},
  };
  service::logger::CapturedOutput out;
  const int level = service::logger::GetLevel();
  service::logger::SetLevel(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Drops the lines of earlier cases so that the search below can match only this one.
    out.Clear();
    Hub hub;
    hub.instances->Put("p1", {"s1", "", false}, "g1");
    ::grpc::GenericStub stub(tools::driversim::MakeChannel(hub.Target()));
    // Declared after the hub and the stub, so it is destroyed first and its call has ended before
    // they go away.
    RawStream stream(stub, std::string("/driver.DriverService/") + c.method, DriverMetadata("s1"));
    // Waits until the hub has registered this very kind of stream, so that the bad bytes meet a
    // live session that can be seen to disappear.
    ASSERT_TRUE(Eventually([&] {
      auto s = hub.driver->RegistryForTesting().GetServiceById("s1");
      return s.ok() && (*s)->Stream(c.kind);
    }));

    ASSERT_TRUE(stream.Write(Garbage()));
    auto st = stream.WaitDone();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st->error_message(), c.message);
    // Polled, because the status reaching the client does not prove that the hub has finished
    // removing the session.
    EXPECT_TRUE(Eventually([&] { return hub.driver->Sessions() == 0; }));
    EXPECT_NE(out.Text().find(std::string("level=warning msg=\"driver s1 sent an undecodable "
                                          "message on its ") +
                              c.stream + " stream: " + c.message + "\""),
              std::string::npos)
        << out.Text();
    if (c.kind == model::StreamKind::kStart) {
      // The driver left its group, as after a close: configuration pushed at
      // open and again after the end.
      EXPECT_TRUE(hub.reloader->WaitCalls(2, kWait));
    }
  }
  service::logger::SetLevel(level);
}

// Shows that the stream works normally first: one run is answered over it, and only the bad
// message afterwards ends it.
TEST(UndecodableMessageTest, StreamAnswersUntilTheBadMessage) {
  Hub hub;
  ::grpc::GenericStub stub(tools::driversim::MakeChannel(hub.Target()));
  RawStream stream(stub, "/driver.DriverService/RunStream", DriverMetadata("s1"));
  ASSERT_TRUE(Eventually([&] {
    auto s = hub.driver->RegistryForTesting().GetServiceById("s1");
    return s.ok() && (*s)->Stream(model::StreamKind::kRun);
  }));
  // GrpcRun blocks until the driver replies, so it runs on another thread while this one plays the
  // driver.
  auto run = std::async(std::launch::async, [&] {
    return hub.driver->GrpcRun(service::Context::Background(), "s1", "t1", "r1", "sn", "{}");
  });
  auto sent = stream.Received(0);
  ASSERT_TRUE(sent.has_value());
  driver::RunRequest request;
  // The generic stream delivers raw bytes, so the request is decoded by hand.
  ASSERT_TRUE(::grpc::SerializationTraits<driver::RunRequest>::Deserialize(&*sent, &request).ok());
  EXPECT_EQ(request.tableid(), "t1");
  EXPECT_EQ(request.id(), "r1");
  EXPECT_EQ(request.serialno(), "sn");
  EXPECT_EQ(request.command(), "{}");
  driver::RunResult result;
  // Hands back the `request` value of the message just received, so that the result refers to the
  // pending run.
  result.set_request(request.request());
  // The caller gets only the "result" member of this JSON, so the reply is the bare text done.
  result.set_message(R"({"code":200,"result":"done"})");
  ::grpc::ByteBuffer bytes;
  // Serialize requires this output argument; its value is not needed here.
  bool own = false;
  ASSERT_TRUE(::grpc::SerializationTraits<driver::RunResult>::Serialize(result, &bytes, &own).ok());
  ASSERT_TRUE(stream.Write(bytes));
  auto reply = run.get();
  ASSERT_TRUE(reply.ok()) << reply.error().Error();
  EXPECT_EQ(*reply, "done");
  // A valid reply leaves the session in place, so its removal below is due to the bad message.
  EXPECT_EQ(hub.driver->Sessions(), 1u);

  ASSERT_TRUE(stream.Write(Garbage()));
  auto st = stream.WaitDone();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(Eventually([&] { return hub.driver->Sessions() == 0; }));
}

TEST(UndecodableMessageTest, UnaryCallsAnswerInvalidArgumentAndReachNoHandler) {
  struct Case {
    const char* method;
    Metadata md;
    const char* message;
    std::string service;  // as the log names the caller
  };
  // The log takes the caller's name from the service id in the metadata. Only the Event row sends
  // one and is logged as s9. BatchCommand carries metadata as well, but no service id, and is
  // logged as unknown.
  const std::vector<Case> cases = {
      {"HealthCheck",
       {},
       "driver.HealthCheckRequest: message does not parse",
       "(service id unknown)"},
      {"Event", DriverMetadata("s9"), "driver.Request: message does not parse", "s9"},
      {"CommandLog", {}, "driver.Request: message does not parse", "(service id unknown)"},
      {"UpdateTableData", {}, "driver.Request: message does not parse", "(service id unknown)"},
      {"BatchCommand",
       {{"authorization", "user:u1"}, {"x-request-project", "p1"}},
       "api.CreateRequest: message does not parse",
       "(service id unknown)"},
      {"ChangeCommand", {}, "api.UpdateRequest: message does not parse", "(service id unknown)"},
  };
  service::logger::CapturedOutput out;
  const int level = service::logger::GetLevel();
  service::logger::SetLevel(4);
  // With the service's middlewares: an undecodable request is answered
  // before any of them runs.
  HubOptions opts;
  opts.chain = {service::middleware::GrpcRecovery(), service::middleware::UnaryError(nullptr)};
  // A single hub takes all the calls, so the checks on its sinks at the end cover every row.
  Hub hub(opts);
  ::grpc::GenericStub stub(tools::driversim::MakeChannel(hub.Target()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    for (const auto& [k, v] : c.md) ctx.AddMetadata(k, v);
    const ::grpc::ByteBuffer request = Garbage();
    ::grpc::ByteBuffer response;
    std::promise<::grpc::Status> done;
    stub.UnaryCall(&ctx, std::string("/driver.DriverService/") + c.method, ::grpc::StubOptions(),
                   &request, &response, [&](::grpc::Status st) { done.set_value(std::move(st)); });
    // Blocks until the callback has run, which keeps the context and both buffers alive for the
    // whole call. The deadline set above bounds the wait.
    auto st = done.get_future().get();
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_NE(out.Text().find(std::string("msg=\"/driver.DriverService/") + c.method +
                              " from driver " + c.service + ": " + c.message + "\""),
              std::string::npos)
        << out.Text();
  }
  service::logger::SetLevel(level);
  // The handlers' sinks are read after the last call has been answered. All four must be empty, so
  // no undecodable request was handed on as an empty or partly filled message.
  std::lock_guard lock(hub.sinks->mu_);
  EXPECT_TRUE(hub.sinks->events.empty());
  EXPECT_TRUE(hub.sinks->logs.empty());
  EXPECT_TRUE(hub.sinks->updates.empty());
  EXPECT_TRUE(hub.sinks->records.empty());
}

}  // namespace
}  // namespace internal::grpc::testing
