/*
 * Simulates driver clients over gRPC: a SimDriver opens up to six bidirectional streams, records
 * each request and answers it according to a behaviour that can be changed while running. gRPC
 * callbacks on a stream read the request, take the current plan from the owner and queue a reply,
 * at once or through a process-wide timer thread. When a wanted stream ends, the owner marks its
 * kind as down and, if a reconnect policy is on, schedules one timed attempt that reopens all the
 * kinds that are down. The driver's state is under its own mutex, each stream's write state under
 * another, and a shared guard lets timer tasks outlive the driver. Behaviour and policy should be
 * set before streams open, and Shutdown must finish before the driver is freed. Fleet builds many
 * such drivers over shared channels.
 */
#include "tools/driver-sim/sim.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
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
    // The new task may be due before the one the thread is waiting for, so the thread is woken to
    // look at the top again.
    cv_.notify_one();
  }

 private:
  struct Task {
    std::chrono::steady_clock::time_point at;
    uint64_t seq;
    std::function<void()> fn;
    // With std::greater the queue puts the earliest task on top; equal times fall back to the
    // sequence number, so they run in the order they were added.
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
      // The time is copied because waiting releases the lock, and a push meanwhile may move the
      // tasks in memory.
      auto at = tasks_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      // top() gives const access only. Moving out just the function leaves the time and sequence
      // number, which order the heap, intact for pop().
      auto fn = std::move(const_cast<Task&>(tasks_.top()).fn);
      tasks_.pop();
      // Tasks run unlocked so that they may call After themselves. They share one thread, so a
      // slow task delays those behind it.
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

// Builds the JSON reply body. In echo mode the body {"a":1} gives {"code":200,"result":{"a":1}},
// while text that does not parse, such as abc, is returned as the string "abc". Raw mode bypasses
// the envelope altogether.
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
    // Fixed and twice take their result from here. Silent and close also land here when a plan is
    // made, but their text is not sent.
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

// The overloads fill Received by position: request, table id, single id, list of ids, serial
// number, body. What a message type lacks stays empty.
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
// Debug carries its payload in `data` instead of `message`, and is the same type in both
// directions.
template <>
driver::Debug MakeReply<driver::Debug>(const std::string& request, std::string body) {
  driver::Debug r;
  r.set_request(request);
  r.set_data(std::move(body));
  return r;
}

}  // namespace

const char* KindName(Kind kind) {
  // Indexed by the enum value, so the order must match Kind. These names are also what --streams
  // accepts and what the reconnect log prints.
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

// Doubles the initial wait per further attempt, caps it, then spreads it by the jitter. With 500
// ms, jitter 0.2, attempt 3 and unit 0.5: 500, 1000, 2000, times 1.1 gives 2200 ms.
std::chrono::milliseconds BackoffDelay(const Reconnect& policy, int attempt, double unit) {
  const double max = std::max<double>(static_cast<double>(policy.max.count()), 1);
  // At least 1 ms, since doubling zero would never reach the cap.
  double wait = std::max<double>(static_cast<double>(policy.initial.count()), 1);
  // Stopping at the cap keeps a huge attempt number cheap and the value finite.
  for (int i = 1; i < attempt && wait < max; ++i) wait *= 2;
  wait = std::min(wait, max);
  wait *= 1 + std::clamp(policy.jitter, 0.0, 1.0) * std::clamp(unit, -1.0, 1.0);
  // Clamped again because the jitter can lift a capped wait over the limit: 30000 times 1.2 is
  // 36000, which comes back to 30000.
  return std::chrono::milliseconds(std::llround(std::clamp(wait, 0.0, max)));
}

std::string HexEncode(const std::string& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep the shift and mask in 0 to 15 for values above 127. "p1" becomes "7031".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Common face of the typed streams, so that the driver can hold, close, cancel and await them
// without knowing their message types.
class StreamBase {
 public:
  explicit StreamBase(Kind kind) : kind_(kind), opened_(std::chrono::steady_clock::now()) {}
  virtual ~StreamBase() = default;
  // Starts the call; `self` keeps the stream alive until its last callback.
  virtual void Start(std::shared_ptr<StreamBase> self) = 0;
  virtual void CloseSend() = 0;
  virtual void Cancel() = 0;

  Kind kind() const { return kind_; }

  std::optional<grpc::Status> WaitEnded(std::chrono::milliseconds wait) {
    std::unique_lock lock(end_mu_);
    // The predicate also covers a stream that ended before the wait began. If the time runs out
    // the result is empty.
    end_cv_.wait_for(lock, wait, [&] { return status_.has_value(); });
    return status_;
  }
  bool HasEnded() {
    std::lock_guard lock(end_mu_);
    return status_.has_value();
  }
  // Whether the service accepted the stream: it sent a request, or the
  // stream stayed open for `stable`.
  bool Held(std::chrono::milliseconds stable) const {
    return received_.load() || std::chrono::steady_clock::now() - opened_ >= stable;
  }

 protected:
  void Ended(const grpc::Status& s) {
    {
      std::lock_guard lock(end_mu_);
      status_ = s;
    }
    // The stream is still alive here, because OnDone drops its self reference only after this
    // returns.
    end_cv_.notify_all();
  }

  const Kind kind_;
  const std::chrono::steady_clock::time_point opened_;
  std::atomic<bool> received_{false};
  // A deliberate cycle: the stream owns itself from Start to OnDone, so gRPC never calls back into
  // a freed reactor even if the driver has dropped it.
  std::shared_ptr<StreamBase> self_;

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

  Stream(SimDriver* owner, Kind kind, Starter start)
      : StreamBase(kind), owner_(owner), start_(std::move(start)) {}

  void Start(std::shared_ptr<StreamBase> self) override {
    self_ = std::move(self);
    owner_->AddMetadata(&ctx_);
    // Binds this reactor to the call, which has to happen before any operation is started on it.
    start_(&ctx_, this);
    // Replies can be written from the timer thread, outside any callback. The hold keeps OnDone
    // from running until RemoveHold.
    this->AddHold();
    this->StartRead(&in_);
    this->StartCall();
  }

  void CloseSend() override {
    std::lock_guard lock(mu_);
    CloseSendLocked();
  }
  // Cancelling makes the outstanding read fail, so the stream ends through the normal path:
  // OnReadDone(false), release of the hold, OnDone.
  void Cancel() override { ctx_.TryCancel(); }

  void OnReadDone(bool ok) override {
    // No more requests will come. The hold goes now if nothing is being written or delayed;
    // otherwise the last write or timer task releases it.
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
    received_ = true;
    Received r = FromRequest(in_);
    // The shared pointer keeps this plan alive for the whole callback, even if SetBehaviour
    // replaces it meanwhile.
    const auto plan = owner_->PlanOf(kind_);
    const Behaviour& b = plan->behaviour;
    const std::string request = r.request;
    // Only an echo reply needs the request body after it has been recorded.
    const std::string body = plan->canned ? std::string() : r.body;
    // Recorded before any answer and in every mode, so a waiter may see the request before its
    // reply has gone out.
    owner_->Record(kind_, std::move(r));
    // Closes the sending side only; reading goes on until the service ends the stream.
    if (b.mode == Mode::kClose) {
      CloseSend();
    } else if (b.mode != Mode::kSilent) {
      std::string reply = plan->canned ? *plan->canned : Envelope(b, body);
      const int copies = b.mode == Mode::kTwice ? 2 : 1;
      if (b.delay.count() > 0) {
        {
          std::lock_guard lock(mu_);
          // Counted before the task is handed over, as the timer may run it at once. While the
          // count is above zero the hold stays.
          ++delayed_;
        }
        // Capturing `this` works because the pending count keeps the hold, the hold keeps OnDone
        // away, and OnDone is what lets go of the stream.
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
    // The next read overwrites in_, so it starts only after the request has been used.
    this->StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    bool release;
    {
      std::lock_guard lock(mu_);
      // StartWrite was given a pointer to the front element, so that element stays queued until
      // its write is done. Appending to a deque does not move it.
      out_.pop_front();
      // After a failed write the stream cannot send any more: queued replies are dropped and later
      // ones refused.
      if (!ok) {
        out_.clear();
        closed_ = true;
      }
      if (!out_.empty()) {
        this->StartWrite(&out_.front());
        return;
      }
      writing_ = false;
      // Carries out a close that was asked for during a write. Replies queued before the request
      // have all gone out by now.
      if (close_wanted_) CloseSendLocked();
      release = ReleaseDueLocked();
    }
    if (release) this->RemoveHold();
  }

  void OnDone(const grpc::Status& s) override {
    // The owner hears of the end before Shutdown's wait can return.
    owner_->StreamEnded(this, s);
    Ended(s);
    // Last: this may free the stream, which gRPC no longer uses.
    auto last = std::move(self_);
  }

 private:
  void QueueLocked(Rep msg) {
    // Replies arriving after a close was asked for are dropped, for instance a delayed answer that
    // comes due later.
    if (closed_ || close_wanted_) return;
    out_.push_back(std::move(msg));
    if (!writing_) {
      writing_ = true;
      this->StartWrite(&out_.front());
    }
  }
  // May be called repeatedly: StartWritesDone is issued at most once, and not while a write is in
  // flight.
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
  Starter start_;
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
// Every mode but echo has a reply that does not depend on the request, so it is built once here
// and shared. An empty `canned` tells the stream to build the reply per request.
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
      identity_(std::move(identity)),
      guard_(std::make_shared<Guard>()) {
  guard_->owner = this;
  // Gives every kind a plan from the start; PlanOf and BehaviourOf rely on the pointers not being
  // null.
  SetBehaviourAll(Behaviour{});
}

SimDriver::~SimDriver() { Shutdown(); }

// Takes effect with the next request read, without reopening the stream. The plan is built before
// locking to keep the lock short.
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
  // Raw metadata replaces the identity entries entirely and goes out as given, neither lowered nor
  // hex-encoded.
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
    // Hex keeps arbitrary bytes, such as a non-ASCII display name, valid in a text header. A
    // service id of d1 is sent as serviceid: 6431.
    ctx->AddMetadata(k, HexEncode(*value, identity_.upper_hex));
  }
}

void SimDriver::SetReconnect(Reconnect policy, LogFn log) {
  std::lock_guard lock(mu_);
  reconnect_ = policy;
  log_ = std::move(log);
  // Mixing in the service id gives the drivers of a fleet different jitter even if the random
  // device repeats itself.
  rng_.seed(std::random_device{}() ^ std::hash<std::string>{}(identity_.service_id));
}

// Counts rounds, not streams: six streams reopened together are one attempt.
int SimDriver::ReconnectAttempts() const {
  std::lock_guard lock(mu_);
  return attempts_total_;
}

// Starts a new stream of this kind and makes it the current one. An earlier stream that is still
// open is not ended, but its end no longer triggers a reconnect.
void SimDriver::Open(Kind kind) {
  auto* async = stub_->async();
  std::shared_ptr<StreamBase> s;
  switch (kind) {
    case Kind::kSchema:
      s = std::make_shared<Stream<driver::SchemaRequest, driver::SchemaResult>>(
          this, kind, [async](auto* c, auto* r) { async->SchemaStream(c, r); });
      break;
    case Kind::kStart:
      s = std::make_shared<Stream<driver::StartRequest, driver::StartResult>>(
          this, kind, [async](auto* c, auto* r) { async->StartStream(c, r); });
      break;
    case Kind::kRun:
      s = std::make_shared<Stream<driver::RunRequest, driver::RunResult>>(
          this, kind, [async](auto* c, auto* r) { async->RunStream(c, r); });
      break;
    // Uses the same message types as the run stream; only the method called differs.
    case Kind::kWriteTag:
      s = std::make_shared<Stream<driver::RunRequest, driver::RunResult>>(
          this, kind, [async](auto* c, auto* r) { async->WriteTagStream(c, r); });
      break;
    case Kind::kBatchRun:
      s = std::make_shared<Stream<driver::BatchRunRequest, driver::BatchRunResult>>(
          this, kind, [async](auto* c, auto* r) { async->BatchRunStream(c, r); });
      break;
    case Kind::kDebug:
      s = std::make_shared<Stream<driver::Debug, driver::Debug>>(
          this, kind, [async](auto* c, auto* r) { async->DebugStream(c, r); });
      break;
  }
  {
    std::lock_guard lock(mu_);
    // A driver reconnecting for days must not keep every stream it opened.
    std::erase_if(streams_, [this](const std::shared_ptr<StreamBase>& old) {
      // Replaced streams that are still running stay listed so that Shutdown can cancel them.
      // HasEnded takes the stream's end lock under mu_, which is fine because the stream does not
      // hold that lock while calling the owner.
      return old != current_[static_cast<int>(old->kind())] && old->HasEnded();
    });
    current_[static_cast<int>(kind)] = s;
    wanted_[static_cast<int>(kind)] = true;
    streams_.push_back(s);
  }
  // Registered first: a call that fails at once reports its end as the
  // current stream of its kind.
  s->Start(s);
}

void SimDriver::OpenAll() {
  for (int k = 0; k < kKinds; ++k) Open(static_cast<Kind>(k));
}

void SimDriver::CloseStream(Kind kind) {
  std::shared_ptr<StreamBase> s;
  {
    std::lock_guard lock(mu_);
    // Cleared before the close goes out, so the end that follows is not taken for a broken
    // connection.
    wanted_[static_cast<int>(kind)] = false;
    // The local reference keeps the stream alive after the lock is released, even if another
    // thread replaces it.
    s = current_[static_cast<int>(kind)];
  }
  if (s) s->CloseSend();
}

void SimDriver::CancelStream(Kind kind) {
  std::shared_ptr<StreamBase> s;
  {
    std::lock_guard lock(mu_);
    wanted_[static_cast<int>(kind)] = false;
    s = current_[static_cast<int>(kind)];
  }
  if (s) s->Cancel();
}

// Can be called again, as the destructor does after an explicit call: ended streams return from
// their wait at once. It must not be called from the log function, which may run with the guard
// locked.
void SimDriver::Shutdown() {
  {
    // Waits for a reconnect in progress; none starts afterwards.
    std::lock_guard lock(guard_->mu);
    guard_->owner = nullptr;
  }
  std::vector<std::shared_ptr<StreamBase>> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Copied so that mu_ is free during the wait; the streams need it in StreamEnded before they
    // can report their end.
    all = streams_;
  }
  // All are cancelled before the first wait, so they wind down side by side. The wait is up to 30
  // s per stream.
  for (auto& s : all) s->Cancel();
  for (auto& s : all) s->WaitEnded(30s);
}

// Waits on the stream that is current at the time of the call, not on later reopened ones. The
// result is empty both on timeout and if the kind was never opened.
std::optional<grpc::Status> SimDriver::WaitEnded(Kind kind, std::chrono::milliseconds wait) {
  std::shared_ptr<StreamBase> s;
  {
    std::lock_guard lock(mu_);
    s = current_[static_cast<int>(kind)];
  }
  if (!s) return std::nullopt;
  return s->WaitEnded(wait);
}

namespace {
std::string Seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(d.count()) / 1000);
  return text;
}
}  // namespace

// Called by a stream when its call is over. When a hub goes away, all streams of a driver end
// close together: the first schedules the attempt and the rest just mark their kind as down for
// it.
void SimDriver::StreamEnded(StreamBase* stream, const grpc::Status& status) {
  std::string gave_up;
  LogFn log;
  {
    std::lock_guard lock(mu_);
    const int k = static_cast<int>(stream->kind());
    // Streams closed here, replaced ones and those ended by Shutdown stay down.
    if (!reconnect_.enabled || stopping_ || !wanted_[k] || current_[k].get() != stream) return;
    down_[k] = true;
    last_end_ = "code " + std::to_string(static_cast<int>(status.error_code())) + ", " +
                status.error_message();
    // A stream the service had accepted starts the count afresh. While a wait is pending this is
    // skipped, so latecomers of the same outage do not reset the back-off.
    if (!pending_ && stream->Held(reconnect_.stable)) {
      attempt_ = 0;
      gave_up_ = false;
    }
    if (pending_ || gave_up_) return;
    // With a limit of 3, attempts 1 to 3 are made and the next failure gives up.
    if (reconnect_.max_attempts > 0 && attempt_ >= reconnect_.max_attempts) {
      gave_up_ = true;
      gave_up = identity_.service_id + " gave up reconnecting after " + std::to_string(attempt_) +
                " attempts (last end: " + last_end_ + ")";
      log = log_;
    } else {
      ScheduleLocked();
    }
  }
  // Logged after mu_ is released, so the log function does not hold up the driver and may query
  // it.
  if (!gave_up.empty() && log) log(gave_up);
}

// The caller holds mu_. The pending flag set here allows one timer task per driver at a time.
void SimDriver::ScheduleLocked() {
  ++attempt_;
  const double unit = std::uniform_real_distribution<double>(-1.0, 1.0)(rng_);
  const auto delay = BackoffDelay(reconnect_, attempt_, unit);
  pending_ = true;
  // The task holds the guard rather than the driver, since it may come due after the driver is
  // gone. Keeping the guard locked for the whole reconnect makes Shutdown wait for it.
  Timer::Get().After(delay, [guard = guard_, delay] {
    std::lock_guard lock(guard->mu);
    if (guard->owner) guard->owner->ReconnectNow(delay);
  });
}

void SimDriver::ReconnectNow(std::chrono::milliseconds waited) {
  std::vector<Kind> kinds;
  std::string line;
  LogFn log;
  {
    std::lock_guard lock(mu_);
    // Cleared before the streams open, so that one failing at once can schedule the next attempt.
    pending_ = false;
    if (stopping_) return;
    for (int k = 0; k < kKinds; ++k) {
      // Kinds closed or cancelled during the wait are left out. If none remain, no attempt is
      // counted or logged.
      if (down_[k] && wanted_[k]) kinds.push_back(static_cast<Kind>(k));
      down_[k] = false;
    }
    if (kinds.empty()) return;
    ++attempts_total_;
    line = identity_.service_id + " reconnect attempt " + std::to_string(attempt_) + " after " +
           Seconds(waited) + ":";
    for (size_t i = 0; i < kinds.size(); ++i)
      line += (i ? "," : " ") + std::string(KindName(kinds[i]));
    line += " (last end: " + last_end_ + ")";
    log = log_;
  }
  if (log) log(line);
  // Open locks mu_ itself, so it is called after the block above has released it.
  for (auto kind : kinds) Open(kind);
}

void SimDriver::Record(Kind kind, Received r) {
  {
    std::lock_guard lock(mu_);
    // Requests are kept for the life of the driver, so counts and indexes into the list stay
    // valid.
    received_[static_cast<int>(kind)].push_back(std::move(r));
  }
  cv_.notify_all();
}

std::vector<Received> SimDriver::ReceivedOn(Kind kind) const {
  std::lock_guard lock(mu_);
  return received_[static_cast<int>(kind)];
}

// The count is the total since the driver was created, not since this call, so requests that came
// earlier satisfy it.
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
  // A client context serves a single call, so each call makes its own. The driver names itself in
  // the request here, not in metadata.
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
  // The member pointer selects which unary method of the stub to call, so Event, CommandLog and
  // UpdateTableData share this body.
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

// Polls until the service reports SERVING. The time is checked between calls, so a slow last call
// can overrun `wait`.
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

std::string ChannelTarget(const std::string& target, int index) {
  // A single address is passed on unchanged and may therefore be a host name; the list form below
  // needs numeric IPv4.
  if (target.find(',') == std::string::npos) return target;
  std::vector<std::string> hubs;
  for (size_t start = 0; start <= target.size();) {
    size_t end = target.find(',', start);
    if (end == std::string::npos) end = target.size();
    // Empty pieces from doubled or trailing commas are skipped.
    if (end > start) hubs.push_back(target.substr(start, end - start));
    start = end + 1;
  }
  if (hubs.empty()) return target;
  // Connection `index` starts at hub index % n, so a fleet spreads over the
  // hubs; gRPC's pick-first then moves on down the list when one cannot be
  // reached, and back around when the one in use goes away.
  const size_t first = static_cast<size_t>(std::max(index, 0)) % hubs.size();
  std::string out = "ipv4:";
  for (size_t i = 0; i < hubs.size(); ++i) {
    if (i > 0) out += ',';
    // Wraps around the list: index 5 with three hubs starts at 5 % 3 = 2, giving the third, first
    // and second.
    out += hubs[(first + i) % hubs.size()];
  }
  return out;
}

std::shared_ptr<grpc::Channel> MakeChannel(const std::string& target, int index,
                                           const Reconnect& reconnect) {
  grpc::ChannelArguments args;
  // Distinct arguments give each channel its own connection.
  args.SetInt("driver_sim.channel", index);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  // gRPC's own connection back-off grows to two minutes; streams reopened
  // while it waits would fail without a connection attempt.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
              static_cast<int>(std::max<int64_t>(reconnect.initial.count(), 1)));
  // Matches the longest wait of the policy, so the channel is ready to try again about when the
  // streams are reopened.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS,
              static_cast<int>(std::max<int64_t>(reconnect.max.count(), 1)));
  return grpc::CreateCustomChannel(ChannelTarget(target, index), grpc::InsecureChannelCredentials(),
                                   args);
}

// Sets up the drivers without opening streams. All of them share `log`, which is called from
// gRPC's threads and the timer thread and so must be thread-safe.
Fleet::Fleet(const std::string& target, const Identity& base, const std::string& prefix, int count,
             int per_channel, const Reconnect& reconnect, const LogFn& log) {
  // Avoids a division by zero below; zero or less means one driver per connection.
  if (per_channel <= 0) per_channel = 1;
  for (int i = 0; i < count; ++i) {
    // Every per_channel-th driver starts a new channel: 300 drivers at 100 each use three, begun
    // at drivers 0, 100 and 200.
    if (i % per_channel == 0) {
      channels_.push_back(MakeChannel(target, static_cast<int>(channels_.size()), reconnect));
    }
    Identity id = base;
    id.service_id = prefix + std::to_string(i);
    drivers_.push_back(std::make_unique<SimDriver>(channels_.back(), std::move(id)));
    drivers_.back()->SetReconnect(reconnect, log);
  }
}

// Drivers shut down one after another here, while the channels are still held by the fleet.
Fleet::~Fleet() { drivers_.clear(); }

void Fleet::OpenAll() {
  for (auto& d : drivers_) d->OpenAll();
}

void Fleet::SetBehaviourAll(const Behaviour& behaviour) {
  for (auto& d : drivers_) d->SetBehaviourAll(behaviour);
}

}  // namespace tools::driversim
