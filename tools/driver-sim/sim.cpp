#include "tools/driver-sim/sim.h"

#include <cctype>
#include <deque>
#include <queue>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/json/json.h"

namespace tools::driversim {

namespace {

using namespace std::chrono_literals;

// One timer thread for the delayed answers of every stream in the process.
class Timer {
 public:
  static Timer& Get() {
    static Timer* timer = new Timer();  // lives as long as the process
    return *timer;
  }
  void After(std::chrono::milliseconds delay, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      tasks_.push({std::chrono::steady_clock::now() + delay, seq_++, std::move(fn)});
    }
    cv_.notify_one();
  }

 private:
  struct Task {
    std::chrono::steady_clock::time_point at;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Task& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  Timer() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (tasks_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = tasks_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto fn = std::move(const_cast<Task&>(tasks_.top()).fn);
      tasks_.pop();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Task, std::vector<Task>, std::greater<>> tasks_;
  uint64_t seq_ = 0;
};

std::string Envelope(const Behaviour& b, const std::string& request_body) {
  nlohmann::json env;
  switch (b.mode) {
    case Mode::kEcho: {
      env["code"] = 200;
      nlohmann::json parsed;
      env["result"] = service::ParseJSON(request_body, &parsed, nullptr)
                          ? std::move(parsed)
                          : nlohmann::json(request_body);
      break;
    }
    case Mode::kError:
      env["code"] = b.code;
      env["error"] = b.error;
      break;
    case Mode::kRaw:
      return b.raw;
    default: {
      env["code"] = 200;
      nlohmann::json parsed;
      env["result"] = service::ParseJSON(b.result, &parsed, nullptr) ? std::move(parsed)
                                                                     : nlohmann::json(b.result);
      break;
    }
  }
  return env.dump();
}

Received FromRequest(const driver::SchemaRequest& m) { return {m.request(), "", "", {}, "", ""}; }
Received FromRequest(const driver::StartRequest& m) {
  return {m.request(), "", "", {}, "", m.config()};
}
Received FromRequest(const driver::RunRequest& m) {
  return {m.request(), m.tableid(), m.id(), {}, m.serialno(), m.command()};
}
Received FromRequest(const driver::BatchRunRequest& m) {
  return {m.request(), m.tableid(), "", {m.id().begin(), m.id().end()}, m.serialno(), m.command()};
}
Received FromRequest(const driver::Debug& m) { return {m.request(), "", "", {}, "", m.data()}; }

template <class Rep>
Rep MakeReply(const std::string& request, std::string body) {
  Rep r;
  r.set_request(request);
  r.set_message(std::move(body));
  return r;
}
template <>
driver::Debug MakeReply<driver::Debug>(const std::string& request, std::string body) {
  driver::Debug r;
  r.set_request(request);
  r.set_data(std::move(body));
  return r;
}

}  // namespace

const char* KindName(Kind kind) {
  static const char* names[] = {"schema", "start", "run", "writeTag", "batchRun", "debug"};
  return names[static_cast<int>(kind)];
}

std::optional<Mode> ParseMode(const std::string& text) {
  static const std::map<std::string, Mode> modes = {
      {"echo", Mode::kEcho},  {"fixed", Mode::kFixed},   {"error", Mode::kError},
      {"raw", Mode::kRaw},    {"silent", Mode::kSilent}, {"twice", Mode::kTwice},
      {"close", Mode::kClose}};
  auto it = modes.find(text);
  if (it == modes.end()) return std::nullopt;
  return it->second;
}

std::string HexEncode(const std::string& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class StreamBase {
 public:
  virtual ~StreamBase() = default;
  virtual void CloseSend() = 0;
  virtual void Cancel() = 0;

  std::optional<grpc::Status> WaitEnded(std::chrono::milliseconds wait) {
    std::unique_lock lock(end_mu_);
    end_cv_.wait_for(lock, wait, [&] { return status_.has_value(); });
    return status_;
  }

 protected:
  void Ended(const grpc::Status& s) {
    {
      std::lock_guard lock(end_mu_);
      status_ = s;
    }
    end_cv_.notify_all();
  }

 private:
  std::mutex end_mu_;
  std::condition_variable end_cv_;
  std::optional<grpc::Status> status_;
};

namespace {

// Client side of one stream: reads requests, answers per the behaviour.
// Writes go out one at a time. A hold keeps the call alive while delayed
// answers are pending.
template <class Req, class Rep>
class Stream final : public StreamBase, public grpc::ClientBidiReactor<Rep, Req> {
 public:
  using Starter = std::function<void(grpc::ClientContext*, grpc::ClientBidiReactor<Rep, Req>*)>;

  Stream(SimDriver* owner, Kind kind, const Starter& start) : owner_(owner), kind_(kind) {
    owner_->AddMetadata(&ctx_);
    start(&ctx_, this);
    this->AddHold();
    this->StartRead(&in_);
    this->StartCall();
  }

  void CloseSend() override {
    std::lock_guard lock(mu_);
    CloseSendLocked();
  }
  void Cancel() override { ctx_.TryCancel(); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      bool release;
      {
        std::lock_guard lock(mu_);
        reading_done_ = true;
        release = ReleaseDueLocked();
      }
      if (release) this->RemoveHold();
      return;
    }
    Received r = FromRequest(in_);
    const auto plan = owner_->PlanOf(kind_);
    const Behaviour& b = plan->behaviour;
    const std::string request = r.request;
    // Only an echo reply needs the request body after it has been recorded.
    const std::string body = plan->canned ? std::string() : r.body;
    owner_->Record(kind_, std::move(r));
    if (b.mode == Mode::kClose) {
      CloseSend();
    } else if (b.mode != Mode::kSilent) {
      std::string reply = plan->canned ? *plan->canned : Envelope(b, body);
      const int copies = b.mode == Mode::kTwice ? 2 : 1;
      if (b.delay.count() > 0) {
        {
          std::lock_guard lock(mu_);
          ++delayed_;
        }
        Timer::Get().After(b.delay, [this, request, reply, copies] {
          bool release;
          {
            std::lock_guard lock(mu_);
            --delayed_;
            for (int i = 0; i < copies; ++i) QueueLocked(MakeReply<Rep>(request, reply));
            release = ReleaseDueLocked();
          }
          // Outside the lock: the call may end, and the stream be freed, at once.
          if (release) this->RemoveHold();
        });
      } else {
        std::lock_guard lock(mu_);
        for (int i = 0; i < copies; ++i) QueueLocked(MakeReply<Rep>(request, reply));
      }
    }
    this->StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    bool release;
    {
      std::lock_guard lock(mu_);
      out_.pop_front();
      if (!ok) {
        out_.clear();
        closed_ = true;
      }
      if (!out_.empty()) {
        this->StartWrite(&out_.front());
        return;
      }
      writing_ = false;
      if (close_wanted_) CloseSendLocked();
      release = ReleaseDueLocked();
    }
    if (release) this->RemoveHold();
  }

  void OnDone(const grpc::Status& s) override { Ended(s); }

 private:
  void QueueLocked(Rep msg) {
    if (closed_ || close_wanted_) return;
    out_.push_back(std::move(msg));
    if (!writing_) {
      writing_ = true;
      this->StartWrite(&out_.front());
    }
  }
  void CloseSendLocked() {
    if (closed_) return;
    if (writing_) {
      close_wanted_ = true;
      return;
    }
    closed_ = true;
    close_wanted_ = false;
    this->StartWritesDone();
  }
  // True once, when nothing more can be written: the hold may end.
  bool ReleaseDueLocked() {
    if (released_ || !reading_done_ || writing_ || delayed_ > 0) return false;
    released_ = true;
    return true;
  }

  SimDriver* owner_;
  const Kind kind_;
  grpc::ClientContext ctx_;
  Req in_;
  std::mutex mu_;
  std::deque<Rep> out_;
  bool writing_ = false;
  bool closed_ = false;
  bool close_wanted_ = false;
  bool reading_done_ = false;
  bool released_ = false;
  int delayed_ = 0;
};

}  // namespace

namespace {
std::shared_ptr<const SimDriver::Plan> MakePlan(Behaviour behaviour) {
  auto plan = std::make_shared<SimDriver::Plan>();
  if (behaviour.mode != Mode::kEcho) plan->canned = Envelope(behaviour, "");
  plan->behaviour = std::move(behaviour);
  return plan;
}
}  // namespace

SimDriver::SimDriver(std::shared_ptr<grpc::Channel> channel, Identity identity)
    : channel_(std::move(channel)),
      stub_(driver::DriverService::NewStub(channel_)),
      identity_(std::move(identity)) {
  SetBehaviourAll(Behaviour{});
}

SimDriver::~SimDriver() { Shutdown(); }

void SimDriver::SetBehaviour(Kind kind, Behaviour behaviour) {
  auto plan = MakePlan(std::move(behaviour));
  std::lock_guard lock(mu_);
  plans_[static_cast<int>(kind)] = std::move(plan);
}

void SimDriver::SetBehaviourAll(const Behaviour& behaviour) {
  auto plan = MakePlan(behaviour);
  std::lock_guard lock(mu_);
  for (auto& p : plans_) p = plan;
}

Behaviour SimDriver::BehaviourOf(Kind kind) const {
  std::lock_guard lock(mu_);
  return plans_[static_cast<int>(kind)]->behaviour;
}

std::shared_ptr<const SimDriver::Plan> SimDriver::PlanOf(Kind kind) const {
  std::lock_guard lock(mu_);
  return plans_[static_cast<int>(kind)];
}

void SimDriver::AddMetadata(grpc::ClientContext* ctx) const {
  if (identity_.raw_metadata) {
    for (const auto& [k, v] : *identity_.raw_metadata) ctx->AddMetadata(k, v);
    return;
  }
  const std::pair<const char*, const std::string*> entries[] = {
      {"projectId", &identity_.project},
      {"driverId", &identity_.driver_id},
      {"driverName", &identity_.driver_name},
      {"serviceId", &identity_.service_id}};
  for (const auto& [key, value] : entries) {
    std::string k = key;
    // HTTP/2 carries header names in lower case only; gRPC clients of other
    // languages lower the key for the caller, this one must be given it so.
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ctx->AddMetadata(k, HexEncode(*value, identity_.upper_hex));
  }
}

void SimDriver::Open(Kind kind) {
  auto* async = stub_->async();
  std::unique_ptr<StreamBase> s;
  switch (kind) {
    case Kind::kSchema:
      s = std::make_unique<Stream<driver::SchemaRequest, driver::SchemaResult>>(
          this, kind, [async](auto* c, auto* r) { async->SchemaStream(c, r); });
      break;
    case Kind::kStart:
      s = std::make_unique<Stream<driver::StartRequest, driver::StartResult>>(
          this, kind, [async](auto* c, auto* r) { async->StartStream(c, r); });
      break;
    case Kind::kRun:
      s = std::make_unique<Stream<driver::RunRequest, driver::RunResult>>(
          this, kind, [async](auto* c, auto* r) { async->RunStream(c, r); });
      break;
    case Kind::kWriteTag:
      s = std::make_unique<Stream<driver::RunRequest, driver::RunResult>>(
          this, kind, [async](auto* c, auto* r) { async->WriteTagStream(c, r); });
      break;
    case Kind::kBatchRun:
      s = std::make_unique<Stream<driver::BatchRunRequest, driver::BatchRunResult>>(
          this, kind, [async](auto* c, auto* r) { async->BatchRunStream(c, r); });
      break;
    case Kind::kDebug:
      s = std::make_unique<Stream<driver::Debug, driver::Debug>>(
          this, kind, [async](auto* c, auto* r) { async->DebugStream(c, r); });
      break;
  }
  std::lock_guard lock(mu_);
  current_[static_cast<int>(kind)] = s.get();
  streams_.push_back(std::move(s));
}

void SimDriver::OpenAll() {
  for (int k = 0; k < kKinds; ++k) Open(static_cast<Kind>(k));
}

void SimDriver::CloseStream(Kind kind) {
  std::lock_guard lock(mu_);
  if (auto* s = current_[static_cast<int>(kind)]) s->CloseSend();
}

void SimDriver::CancelStream(Kind kind) {
  std::lock_guard lock(mu_);
  if (auto* s = current_[static_cast<int>(kind)]) s->Cancel();
}

void SimDriver::Shutdown() {
  std::vector<StreamBase*> all;
  {
    std::lock_guard lock(mu_);
    for (auto& s : streams_) all.push_back(s.get());
  }
  for (auto* s : all) s->Cancel();
  for (auto* s : all) s->WaitEnded(30s);
}

std::optional<grpc::Status> SimDriver::WaitEnded(Kind kind, std::chrono::milliseconds wait) {
  StreamBase* s;
  {
    std::lock_guard lock(mu_);
    s = current_[static_cast<int>(kind)];
  }
  if (!s) return std::nullopt;
  return s->WaitEnded(wait);
}

void SimDriver::Record(Kind kind, Received r) {
  {
    std::lock_guard lock(mu_);
    received_[static_cast<int>(kind)].push_back(std::move(r));
  }
  cv_.notify_all();
}

std::vector<Received> SimDriver::ReceivedOn(Kind kind) const {
  std::lock_guard lock(mu_);
  return received_[static_cast<int>(kind)];
}

bool SimDriver::WaitReceived(Kind kind, size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait,
                      [&] { return received_[static_cast<int>(kind)].size() >= count; });
}

namespace {
void SetDeadline(grpc::ClientContext* ctx, std::chrono::milliseconds timeout) {
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
}
}  // namespace

grpc::Status SimDriver::HealthCheck(driver::HealthCheckResponse* out,
                                    std::chrono::milliseconds timeout) {
  grpc::ClientContext ctx;
  SetDeadline(&ctx, timeout);
  driver::HealthCheckRequest req;
  req.set_service(identity_.service_id);
  return stub_->HealthCheck(&ctx, req, out);
}

grpc::Status SimDriver::Report(ReportCall call, const std::string& data, driver::Response* out,
                               std::chrono::milliseconds timeout) {
  grpc::ClientContext ctx;
  SetDeadline(&ctx, timeout);
  driver::Request req;
  req.set_project(identity_.project);
  req.set_data(data);
  return ((*stub_).*call)(&ctx, req, out);
}

grpc::Status SimDriver::Event(const std::string& data, driver::Response* out,
                              std::chrono::milliseconds timeout) {
  return Report(&driver::DriverService::Stub::Event, data, out, timeout);
}

grpc::Status SimDriver::CommandLog(const std::string& data, driver::Response* out,
                                   std::chrono::milliseconds timeout) {
  return Report(&driver::DriverService::Stub::CommandLog, data, out, timeout);
}

grpc::Status SimDriver::UpdateTableData(const std::string& data, driver::Response* out,
                                        std::chrono::milliseconds timeout) {
  return Report(&driver::DriverService::Stub::UpdateTableData, data, out, timeout);
}

bool SimDriver::WaitServing(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    driver::HealthCheckResponse resp;
    if (HealthCheck(&resp).ok() && resp.status() == driver::HealthCheckResponse::SERVING) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::shared_ptr<grpc::Channel> MakeChannel(const std::string& target, int index) {
  grpc::ChannelArguments args;
  // Distinct arguments give each channel its own connection.
  args.SetInt("driver_sim.channel", index);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

Fleet::Fleet(const std::string& target, const Identity& base, const std::string& prefix, int count,
             int per_channel) {
  if (per_channel <= 0) per_channel = 1;
  for (int i = 0; i < count; ++i) {
    if (i % per_channel == 0) {
      channels_.push_back(MakeChannel(target, static_cast<int>(channels_.size())));
    }
    Identity id = base;
    id.service_id = prefix + std::to_string(i);
    drivers_.push_back(std::make_unique<SimDriver>(channels_.back(), std::move(id)));
  }
}

Fleet::~Fleet() { drivers_.clear(); }

void Fleet::OpenAll() {
  for (auto& d : drivers_) d->OpenAll();
}

void Fleet::SetBehaviourAll(const Behaviour& behaviour) {
  for (auto& d : drivers_) d->SetBehaviourAll(behaviour);
}

}  // namespace tools::driversim
