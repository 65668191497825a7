#include "service/etcd/client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "service/etcd/proto/rpc.grpc.pb.h"
#include "service/metrics/metrics.h"

namespace service::etcd {

namespace {

namespace pb = etcdserverpb;

constexpr char kNoEndpoints[] = "etcd: no endpoints";
constexpr char kEmptyEndpoint[] = "etcd: empty endpoint";
constexpr char kDialTimedOut[] = "etcd: cannot connect to %s: context deadline exceeded";
constexpr char kClosed[] = "etcd: client is closed";
constexpr char kBadStartRevision[] = "etcd: a watch's start revision must be positive";
constexpr char kCanceled[] = "context canceled";
constexpr char kDeadlineExceeded[] = "context deadline exceeded";
constexpr char kTokenMetadata[] = "token";
constexpr char kInvalidToken[] = "invalid auth token";

// Pause between attempts to re-open a broken stream.
constexpr auto kRetryMin = std::chrono::milliseconds(100);
constexpr auto kRetryMax = std::chrono::seconds(2);
// Lower bound of the keep-alive period (etcd's shortest lease is 2 s).
constexpr auto kMinKeepAlivePeriod = std::chrono::milliseconds(200);
constexpr auto kDialPoll = std::chrono::milliseconds(50);
constexpr auto kWatchStartTimeout = std::chrono::seconds(5);

std::chrono::system_clock::time_point ToSystem(Clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Clock::now());
}

ResponseError FromStatus(const grpc::Status& s) {
  if (s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    return InternalError(kDeadlineExceeded);
  }
  std::string text = s.error_message();
  if (text.empty()) text = "etcd: gRPC status " + std::to_string(static_cast<int>(s.error_code()));
  return InternalError(std::move(text));
}

// The operations failures are counted by.
enum Operation { kConnectOp, kGetOp, kPutOp, kDeleteOp, kLeaseOp, kWatchOp, kTxnOp };
constexpr std::array<const char*, 7> kOpNames = {"connect", "get",   "put", "delete",
                                                 "lease",   "watch", "txn"};

using ErrorCounters = metrics::CounterByLabel<kOpNames.size()>;
constexpr char kErrorsHelp[] = "etcd calls and streams that failed (not found is no failure).";

// Null when metrics are off.
using Errors = std::shared_ptr<ErrorCounters>;

void Count(const Errors& errors, Operation op) {
  if (errors) errors->Inc(op);
}

bool IsInvalidToken(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::UNAUTHENTICATED &&
         s.error_message().find(kInvalidToken) != std::string::npos;
}

// "http://host:port/..." -> "host:port".
std::string StripEndpoint(std::string_view ep) {
  if (auto p = ep.find("://"); p != std::string_view::npos) ep.remove_prefix(p + 3);
  if (auto p = ep.find('/'); p != std::string_view::npos) ep = ep.substr(0, p);
  return std::string(ep);
}

// Aims a request at every key beginning with `prefix`: an empty prefix is
// the whole key space, from "\0" to no upper bound.
template <class Req>
void SetPrefixRange(Req& req, std::string_view prefix) {
  req.set_key(prefix.empty() ? std::string(1, '\0') : std::string(prefix));
  req.set_range_end(PrefixRangeEnd(prefix));
}

pb::Compare ToPb(const Compare& c) {
  pb::Compare out;
  out.set_key(c.key);
  switch (c.op) {
    case CompareOp::kEqual:
      out.set_result(pb::Compare::EQUAL);
      break;
    case CompareOp::kNotEqual:
      out.set_result(pb::Compare::NOT_EQUAL);
      break;
    case CompareOp::kGreater:
      out.set_result(pb::Compare::GREATER);
      break;
    case CompareOp::kLess:
      out.set_result(pb::Compare::LESS);
      break;
  }
  switch (c.target) {
    case Compare::Target::kValue:
      out.set_target(pb::Compare::VALUE);
      out.set_value(c.value);
      break;
    case Compare::Target::kVersion:
      out.set_target(pb::Compare::VERSION);
      out.set_version(c.number);
      break;
    case Compare::Target::kCreateRevision:
      out.set_target(pb::Compare::CREATE);
      out.set_create_revision(c.number);
      break;
    case Compare::Target::kModRevision:
      out.set_target(pb::Compare::MOD);
      out.set_mod_revision(c.number);
      break;
    case Compare::Target::kLease:
      out.set_target(pb::Compare::LEASE);
      out.set_lease(c.number);
      break;
  }
  return out;
}

pb::RequestOp ToPb(const Op& op) {
  pb::RequestOp out;
  switch (op.type) {
    case Op::Type::kGet: {
      auto* req = out.mutable_request_range();
      if (op.prefix) {
        SetPrefixRange(*req, op.key);
        req->set_sort_order(pb::RangeRequest::ASCEND);
        req->set_sort_target(pb::RangeRequest::KEY);
      } else {
        req->set_key(op.key);
      }
      break;
    }
    case Op::Type::kPut: {
      auto* req = out.mutable_request_put();
      req->set_key(op.key);
      req->set_value(op.value);
      req->set_lease(op.lease);
      break;
    }
    case Op::Type::kDelete: {
      auto* req = out.mutable_request_delete_range();
      if (op.prefix) {
        SetPrefixRange(*req, op.key);
      } else {
        req->set_key(op.key);
      }
      break;
    }
  }
  return out;
}

KeyValue FromPb(const mvccpb::KeyValue& kv) {
  KeyValue out;
  out.key = kv.key();
  out.value = kv.value();
  out.create_revision = kv.create_revision();
  out.mod_revision = kv.mod_revision();
  out.version = kv.version();
  out.lease = kv.lease();
  return out;
}

// The channel, its stubs and the auth token, shared by the client and its
// background workers so that workers never outlive what they use.
class Connection {
 public:
  Connection(std::shared_ptr<grpc::Channel> channel, std::string username, std::string password)
      : channel_(std::move(channel)),
        kv(pb::KV::NewStub(channel_)),
        lease(pb::Lease::NewStub(channel_)),
        watch(pb::Watch::NewStub(channel_)),
        auth(pb::Auth::NewStub(channel_)),
        username_(std::move(username)),
        password_(std::move(password)) {}

  void Prepare(grpc::ClientContext& cc) const {
    std::lock_guard lock(mu_);
    if (!token_.empty()) cc.AddMetadata(kTokenMetadata, token_);
  }

  bool HasCredentials() const { return !username_.empty(); }

  // Fetches a fresh token; `deadline` bounds the call when given.
  Status Authenticate(std::optional<Clock::time_point> deadline) {
    grpc::ClientContext cc;
    cc.set_wait_for_ready(true);
    if (deadline) cc.set_deadline(ToSystem(*deadline));
    pb::AuthenticateRequest req;
    req.set_name(username_);
    req.set_password(password_);
    pb::AuthenticateResponse resp;
    grpc::Status s = auth->Authenticate(&cc, req, &resp);
    if (!s.ok()) return FromStatus(s);
    std::lock_guard lock(mu_);
    token_ = resp.token();
    return Ok();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;

 public:
  const std::unique_ptr<pb::KV::Stub> kv;
  const std::unique_ptr<pb::Lease::Stub> lease;
  const std::unique_ptr<pb::Watch::Stub> watch;
  const std::unique_ptr<pb::Auth::Stub> auth;

 private:
  const std::string username_;
  const std::string password_;
  mutable std::mutex mu_;
  std::string token_;
};

// Cancels an in-flight call when the request context is cancelled. The
// pointer is cleared under the lock before the ClientContext goes away, so a
// late cancellation never touches a dead call.
class CancelLink {
 public:
  CancelLink(const Context& ctx, grpc::ClientContext& cc) : state_(std::make_shared<State>()) {
    state_->cc = &cc;
    if (const auto& src = ctx.CancelSource()) {
      source_ = src;
      id_ = src->Subscribe([state = state_] {
        std::lock_guard lock(state->mu);
        if (state->cc != nullptr) state->cc->TryCancel();
      });
    }
  }
  ~CancelLink() {
    if (source_ && id_ != 0) source_->Unsubscribe(id_);
    std::lock_guard lock(state_->mu);
    state_->cc = nullptr;
  }
  CancelLink(const CancelLink&) = delete;
  CancelLink& operator=(const CancelLink&) = delete;

 private:
  struct State {
    std::mutex mu;
    grpc::ClientContext* cc = nullptr;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<CancelState> source_;
  uint64_t id_ = 0;
};

// A background thread that holds one stream at a time and can be stopped
// while blocked in a read.
class Worker {
 public:
  virtual ~Worker() = default;

  void Start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (active_ != nullptr) active_->TryCancel();
    }
    cv_.notify_all();
    std::lock_guard join_lock(join_mu_);
    if (!thread_.joinable()) return;
    // Stopped from its own callback: the thread ends by itself once the
    // callback returns; it keeps this object alive through its own reference.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  bool Stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // Makes `cc` the call that Stop cancels; false when already stopping.
  bool SetActive(grpc::ClientContext* cc) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    active_ = cc;
    return true;
  }

  void ClearActive() {
    std::lock_guard lock(mu_);
    active_ = nullptr;
  }

  // Sleeps for `d`; false when stopped meanwhile.
  bool SleepFor(Clock::duration d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  grpc::ClientContext* active_ = nullptr;
  std::mutex join_mu_;
  std::thread thread_;
};

class WorkerHandle : public KeepAliveHandle, public WatchHandle {
 public:
  explicit WorkerHandle(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}
  ~WorkerHandle() override { worker_->Stop(); }
  void Stop() override { worker_->Stop(); }

 private:
  std::shared_ptr<Worker> worker_;
};

Clock::duration NextBackoff(Clock::duration d) {
  return std::min<Clock::duration>(d * 2, kRetryMax);
}

// Renews `lease` on one stream at a time. A stream waits for the connection
// instead of failing at once while etcd is away (as the watch does), and
// carries the lease's expiry as its deadline: a stream that waits for an
// absent or frozen etcd ends exactly when the lease would have run out.
// Renewals on a healthy stream push the expiry on, so there the deadline
// only means "open the next stream".
void RunKeepAlive(const std::shared_ptr<Worker>& worker, const std::shared_ptr<Connection>& conn,
                  const Errors& errors, int64_t lease, const std::function<void()>& on_lost) {
  Clock::duration backoff = kRetryMin;
  // When the lease runs out unless renewed; unknown until the first answer.
  std::optional<Clock::time_point> expires;
  Clock::time_point next_renewal = Clock::now();
  bool lost = false;
  while (!lost) {
    grpc::ClientContext cc;
    conn->Prepare(cc);
    cc.set_wait_for_ready(true);
    const bool bounded = expires.has_value();
    if (bounded) cc.set_deadline(ToSystem(*expires));
    if (!worker->SetActive(&cc)) return;
    auto stream = conn->lease->LeaseKeepAlive(&cc);
    bool broken = false;
    while (true) {
      if (!worker->SleepFor(next_renewal - Clock::now())) break;
      pb::LeaseKeepAliveRequest req;
      req.set_id(lease);
      pb::LeaseKeepAliveResponse resp;
      auto sent = Clock::now();
      if (!stream->Write(req) || !stream->Read(&resp)) {
        broken = true;
        break;
      }
      if (resp.ttl() <= 0) {
        lost = true;
        break;
      }
      backoff = kRetryMin;
      std::chrono::milliseconds ttl = std::chrono::seconds(resp.ttl());
      // Counted from the request: etcd renewed somewhere after it was sent.
      expires = sent + ttl;
      next_renewal = Clock::now() + std::max<Clock::duration>(ttl / 3, kMinKeepAlivePeriod);
      // The first stream had no expiry to take as its deadline.
      if (!bounded) break;
    }
    grpc::Status status;
    if (broken) {
      status = stream->Finish();
    } else {
      cc.TryCancel();
      stream->Finish();
    }
    worker->ClearActive();
    if (worker->Stopping()) return;
    if (!broken) continue;
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && expires &&
        Clock::now() < *expires) {
      continue;  // renewed meanwhile: only the stream's time is up
    }
    Count(errors, kLeaseOp);
    if (expires && Clock::now() >= *expires) {
      lost = true;
      break;
    }
    if (IsInvalidToken(status)) (void)conn->Authenticate(Clock::now() + kRetryMax);
    auto pause = backoff;
    if (expires) pause = std::min<Clock::duration>(pause, *expires - Clock::now());
    if (!worker->SleepFor(pause)) return;
    backoff = NextBackoff(backoff);
  }
  if (lost && !worker->Stopping()) on_lost();
}

void RunWatch(const std::shared_ptr<Worker>& worker, const std::shared_ptr<Connection>& conn,
              const Errors& errors, const std::string& prefix, int64_t start_revision,
              const std::function<void(const std::vector<WatchEvent>&)>& on_events,
              const std::function<void(int64_t)>& on_compacted,
              const std::function<void(bool)>& on_connected) {
  Clock::duration backoff = kRetryMin;
  // The first revision not yet delivered.
  int64_t next_revision = start_revision;
  // What on_connected was told last: only changes are told.
  std::optional<bool> told;
  auto tell = [&](bool up) {
    if (!on_connected || told == up) return;
    told = up;
    on_connected(up);
  };
  while (true) {
    grpc::ClientContext cc;
    conn->Prepare(cc);
    // A new stream waits for the connection instead of failing at once while
    // the channel is down: fail-fast calls did not get the channel to
    // reconnect, so after a restart of etcd the watch could fail for many
    // seconds while other clients were served. Stop cancels the wait.
    cc.set_wait_for_ready(true);
    if (!worker->SetActive(&cc)) return;
    auto stream = conn->watch->Watch(&cc);
    pb::WatchRequest req;
    auto* create = req.mutable_create_request();
    SetPrefixRange(*create, prefix);
    create->set_start_revision(next_revision);
    bool retry_at_once = false;
    int64_t compacted = 0;
    if (stream->Write(req)) {
      pb::WatchResponse resp;
      while (stream->Read(&resp)) {
        if (resp.created()) tell(true);
        if (resp.canceled()) {
          // A compacted start revision: resume from the oldest one kept.
          if (resp.compact_revision() > 0) {
            compacted = resp.compact_revision();
            next_revision = compacted;
            retry_at_once = true;
          }
          break;
        }
        if (resp.events_size() > 0) {
          std::vector<WatchEvent> events;
          events.reserve(resp.events_size());
          for (const auto& e : resp.events()) {
            WatchEvent ev;
            ev.type = e.type() == mvccpb::Event::DELETE ? WatchEvent::Type::kDelete
                                                        : WatchEvent::Type::kPut;
            ev.kv = FromPb(e.kv());
            events.push_back(std::move(ev));
          }
          next_revision = events.back().kv.mod_revision + 1;
          backoff = kRetryMin;
          on_events(events);
        } else if (!resp.created() && resp.header().revision() >= next_revision) {
          next_revision = resp.header().revision() + 1;
        }
      }
    }
    cc.TryCancel();
    grpc::Status status = stream->Finish();
    worker->ClearActive();
    if (worker->Stopping()) return;
    if (compacted > 0 && on_compacted) {
      on_compacted(compacted);
      return;
    }
    // A compacted start revision is etcd's answer, not a failure.
    if (!retry_at_once) {
      Count(errors, kWatchOp);
      tell(false);
    }
    if (IsInvalidToken(status)) (void)conn->Authenticate(Clock::now() + kRetryMax);
    if (!retry_at_once) {
      if (!worker->SleepFor(backoff)) return;
      backoff = NextBackoff(backoff);
    }
  }
}

class GrpcClient : public Client {
 public:
  GrpcClient(std::shared_ptr<Connection> conn, Errors errors)
      : conn_(std::move(conn)), errors_(std::move(errors)) {}
  ~GrpcClient() override { (void)Close(); }

  Result<std::optional<KeyValue>> Get(const Context& ctx, std::string_view key) override {
    pb::RangeRequest req;
    req.set_key(std::string(key));
    auto resp =
        Call<pb::RangeResponse>(kGetOp, ctx, [&](grpc::ClientContext* cc, pb::RangeResponse* out) {
          return conn_->kv->Range(cc, req, out);
        });
    if (!resp.ok()) return std::move(resp).error();
    if (resp->kvs_size() == 0) return std::optional<KeyValue>();
    return std::optional<KeyValue>(FromPb(resp->kvs(0)));
  }

  Result<std::vector<KeyValue>> GetPrefix(const Context& ctx, std::string_view prefix) override {
    auto snap = GetPrefixWithRevision(ctx, prefix);
    if (!snap.ok()) return std::move(snap).error();
    return std::move(snap->kvs);
  }

  Result<PrefixSnapshot> GetPrefixWithRevision(const Context& ctx,
                                               std::string_view prefix) override {
    pb::RangeRequest req;
    SetPrefixRange(req, prefix);
    req.set_sort_order(pb::RangeRequest::ASCEND);
    req.set_sort_target(pb::RangeRequest::KEY);
    auto resp =
        Call<pb::RangeResponse>(kGetOp, ctx, [&](grpc::ClientContext* cc, pb::RangeResponse* out) {
          return conn_->kv->Range(cc, req, out);
        });
    if (!resp.ok()) return std::move(resp).error();
    PrefixSnapshot out;
    out.revision = resp->header().revision();
    out.kvs.reserve(resp->kvs_size());
    for (const auto& kv : resp->kvs()) out.kvs.push_back(FromPb(kv));
    return out;
  }

  Result<int64_t> Put(const Context& ctx, std::string_view key, std::string_view value,
                      int64_t lease) override {
    pb::PutRequest req;
    req.set_key(std::string(key));
    req.set_value(std::string(value));
    req.set_lease(lease);
    auto resp =
        Call<pb::PutResponse>(kPutOp, ctx, [&](grpc::ClientContext* cc, pb::PutResponse* out) {
          return conn_->kv->Put(cc, req, out);
        });
    if (!resp.ok()) return std::move(resp).error();
    return resp->header().revision();
  }

  Result<int64_t> Delete(const Context& ctx, std::string_view key) override {
    pb::DeleteRangeRequest req;
    req.set_key(std::string(key));
    auto resp = Call<pb::DeleteRangeResponse>(
        kDeleteOp, ctx, [&](grpc::ClientContext* cc, pb::DeleteRangeResponse* out) {
          return conn_->kv->DeleteRange(cc, req, out);
        });
    if (!resp.ok()) return std::move(resp).error();
    return resp->deleted();
  }

  Result<TxnResult> Txn(const Context& ctx, const std::vector<Compare>& compares,
                        const std::vector<Op>& on_success,
                        const std::vector<Op>& on_failure) override {
    pb::TxnRequest req;
    for (const auto& c : compares) *req.add_compare() = ToPb(c);
    for (const auto& op : on_success) *req.add_success() = ToPb(op);
    for (const auto& op : on_failure) *req.add_failure() = ToPb(op);
    auto resp =
        Call<pb::TxnResponse>(kTxnOp, ctx, [&](grpc::ClientContext* cc, pb::TxnResponse* out) {
          return conn_->kv->Txn(cc, req, out);
        });
    if (!resp.ok()) return std::move(resp).error();
    TxnResult out;
    out.succeeded = resp->succeeded();
    out.revision = resp->header().revision();
    out.results.reserve(resp->responses_size());
    for (const auto& r : resp->responses()) {
      OpResult res;
      if (r.has_response_range()) {
        res.kvs.reserve(r.response_range().kvs_size());
        for (const auto& kv : r.response_range().kvs()) res.kvs.push_back(FromPb(kv));
      } else if (r.has_response_delete_range()) {
        res.deleted = r.response_delete_range().deleted();
      }
      out.results.push_back(std::move(res));
    }
    return out;
  }

  Result<int64_t> Grant(const Context& ctx, std::chrono::seconds ttl) override {
    pb::LeaseGrantRequest req;
    req.set_ttl(ttl.count());
    auto resp = Call<pb::LeaseGrantResponse>(
        kLeaseOp, ctx, [&](grpc::ClientContext* cc, pb::LeaseGrantResponse* out) {
          return conn_->lease->LeaseGrant(cc, req, out);
        });
    if (!resp.ok()) return std::move(resp).error();
    if (!resp->error().empty()) {
      Count(errors_, kLeaseOp);
      return InternalError(resp->error());
    }
    return resp->id();
  }

  Status Revoke(const Context& ctx, int64_t lease) override {
    pb::LeaseRevokeRequest req;
    req.set_id(lease);
    auto resp = Call<pb::LeaseRevokeResponse>(
        kLeaseOp, ctx, [&](grpc::ClientContext* cc, pb::LeaseRevokeResponse* out) {
          return conn_->lease->LeaseRevoke(cc, req, out);
        });
    if (!resp.ok()) return std::move(resp).error();
    return Ok();
  }

  Result<LeaseStatus> TimeToLive(const Context& ctx, int64_t lease) override {
    pb::LeaseTimeToLiveRequest req;
    req.set_id(lease);
    auto resp = Call<pb::LeaseTimeToLiveResponse>(
        kLeaseOp, ctx, [&](grpc::ClientContext* cc, pb::LeaseTimeToLiveResponse* out) {
          return conn_->lease->LeaseTimeToLive(cc, req, out);
        });
    if (!resp.ok()) return std::move(resp).error();
    LeaseStatus st;
    st.ttl = resp->ttl();
    st.granted_ttl = resp->grantedttl();
    return st;
  }

  Result<std::unique_ptr<KeepAliveHandle>> KeepAlive(int64_t lease,
                                                     std::function<void()> on_lost) override {
    auto worker = NewWorker();
    if (!worker.ok()) return std::move(worker).error();
    std::shared_ptr<Worker> w = *worker;
    w->Start([w, conn = conn_, errors = errors_, lease, on_lost = std::move(on_lost)] {
      RunKeepAlive(w, conn, errors, lease, on_lost);
    });
    return std::unique_ptr<KeepAliveHandle>(std::make_unique<WorkerHandle>(w));
  }

  Result<std::unique_ptr<WatchHandle>> WatchPrefix(
      std::string_view prefix,
      std::function<void(const std::vector<WatchEvent>&)> on_events) override {
    // Start from the revision current now, so every change made after this
    // call returns is delivered even if the stream is created later.
    pb::RangeRequest req;
    SetPrefixRange(req, prefix);
    req.set_count_only(true);
    auto resp = Call<pb::RangeResponse>(kWatchOp, Context().WithTimeout(kWatchStartTimeout),
                                        [&](grpc::ClientContext* cc, pb::RangeResponse* out) {
                                          return conn_->kv->Range(cc, req, out);
                                        });
    if (!resp.ok()) return std::move(resp).error();
    return StartWatch(prefix, resp->header().revision() + 1, std::move(on_events), nullptr,
                      nullptr);
  }

  Result<std::unique_ptr<WatchHandle>> WatchPrefix(
      std::string_view prefix, int64_t start_revision,
      std::function<void(const std::vector<WatchEvent>&)> on_events,
      std::function<void(int64_t)> on_compacted, std::function<void(bool)> on_connected) override {
    // etcd reads 0 as "from now", which would silently drop what a caller's
    // snapshot did not see.
    if (start_revision <= 0) {
      Count(errors_, kWatchOp);
      return InternalError(kBadStartRevision);
    }
    return StartWatch(prefix, start_revision, std::move(on_events), std::move(on_compacted),
                      std::move(on_connected));
  }

  Status Close() override {
    std::vector<std::weak_ptr<Worker>> workers;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      workers.swap(workers_);
    }
    for (auto& weak : workers) {
      if (auto w = weak.lock()) w->Stop();
    }
    return Ok();
  }

 private:
  Result<std::unique_ptr<WatchHandle>> StartWatch(
      std::string_view prefix, int64_t start_revision,
      std::function<void(const std::vector<WatchEvent>&)> on_events,
      std::function<void(int64_t)> on_compacted, std::function<void(bool)> on_connected) {
    auto worker = NewWorker();
    if (!worker.ok()) return std::move(worker).error();
    std::shared_ptr<Worker> w = *worker;
    w->Start([w, conn = conn_, errors = errors_, prefix = std::string(prefix), start_revision,
              on_events = std::move(on_events), on_compacted = std::move(on_compacted),
              on_connected = std::move(on_connected)] {
      RunWatch(w, conn, errors, prefix, start_revision, on_events, on_compacted, on_connected);
    });
    return std::unique_ptr<WatchHandle>(std::make_unique<WorkerHandle>(w));
  }

  Result<std::shared_ptr<Worker>> NewWorker() {
    std::lock_guard lock(mu_);
    if (closed_) return InternalError(kClosed);
    std::erase_if(workers_, [](const auto& w) { return w.expired(); });
    auto w = std::make_shared<Worker>();
    workers_.push_back(w);
    return w;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // One unary call under the context's deadline and cancellation; an expired
  // token is renewed once. A failure counts against `op`.
  template <class Resp, class Invoke>
  Result<Resp> Call(Operation op, const Context& ctx, Invoke invoke) {
    bool absent = false;
    Result<Resp> r = CallUncounted<Resp>(ctx, invoke, &absent);
    if (!r.ok() && !absent) Count(errors_, op);
    return r;
  }

  // `absent`: etcd answered that what was named does not exist.
  template <class Resp, class Invoke>
  Result<Resp> CallUncounted(const Context& ctx, Invoke invoke, bool* absent) {
    if (Closed()) return InternalError(kClosed);
    for (int attempt = 0;; ++attempt) {
      if (ctx.Cancelled()) return InternalError(kCanceled);
      if (ctx.Expired()) return InternalError(kDeadlineExceeded);
      grpc::ClientContext cc;
      conn_->Prepare(cc);
      // While etcd is briefly away (restart, leader change) a call waits for
      // the connection to come back, within the context's deadline, instead
      // of failing at once.
      cc.set_wait_for_ready(true);
      if (ctx.Deadline()) cc.set_deadline(ToSystem(*ctx.Deadline()));
      Resp resp;
      grpc::Status s;
      {
        CancelLink link(ctx, cc);
        s = invoke(&cc, &resp);
      }
      if (s.ok()) return resp;
      if (s.error_code() == grpc::StatusCode::CANCELLED && ctx.Cancelled()) {
        return InternalError(kCanceled);
      }
      if (attempt == 0 && IsInvalidToken(s) && conn_->HasCredentials() &&
          conn_->Authenticate(ctx.Deadline()).ok()) {
        continue;
      }
      *absent = s.error_code() == grpc::StatusCode::NOT_FOUND;
      return FromStatus(s);
    }
  }

  std::shared_ptr<Connection> conn_;
  const Errors errors_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Worker>> workers_;
};

std::shared_ptr<grpc::Channel> NewChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  // Reconnect soon after etcd comes back. (The minimum backoff is left
  // alone: gRPC also uses it as the connect timeout.)
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  // Pings on open streams find a connection whose peer vanished without a
  // reset, so a watch never waits forever on a dead socket. etcd accepts
  // pings every 5 s or slower while a stream is open.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Each client gets its own connection, not one shared through gRPC's
  // subchannel pool, so closing one client never disturbs another.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

namespace {

Compare MakeCompare(std::string_view key, Compare::Target target, CompareOp op) {
  Compare c;
  c.key = std::string(key);
  c.target = target;
  c.op = op;
  return c;
}

Op MakeOp(Op::Type type, std::string_view key, bool prefix) {
  Op op;
  op.type = type;
  op.key = std::string(key);
  op.prefix = prefix;
  return op;
}

}  // namespace

Compare Compare::Value(std::string_view key, CompareOp op, std::string_view value) {
  Compare c = MakeCompare(key, Target::kValue, op);
  c.value = std::string(value);
  return c;
}

Compare Compare::Version(std::string_view key, CompareOp op, int64_t version) {
  Compare c = MakeCompare(key, Target::kVersion, op);
  c.number = version;
  return c;
}

Compare Compare::CreateRevision(std::string_view key, CompareOp op, int64_t revision) {
  Compare c = MakeCompare(key, Target::kCreateRevision, op);
  c.number = revision;
  return c;
}

Compare Compare::ModRevision(std::string_view key, CompareOp op, int64_t revision) {
  Compare c = MakeCompare(key, Target::kModRevision, op);
  c.number = revision;
  return c;
}

Compare Compare::Lease(std::string_view key, CompareOp op, int64_t lease) {
  Compare c = MakeCompare(key, Target::kLease, op);
  c.number = lease;
  return c;
}

Op Op::Get(std::string_view key) { return MakeOp(Type::kGet, key, false); }
Op Op::GetPrefix(std::string_view prefix) { return MakeOp(Type::kGet, prefix, true); }
Op Op::Delete(std::string_view key) { return MakeOp(Type::kDelete, key, false); }
Op Op::DeletePrefix(std::string_view prefix) { return MakeOp(Type::kDelete, prefix, true); }

Op Op::Put(std::string_view key, std::string_view value, int64_t lease) {
  Op op = MakeOp(Type::kPut, key, false);
  op.value = std::string(value);
  op.lease = lease;
  return op;
}

Result<std::optional<int64_t>> Client::LeaseOf(const Context& ctx, std::string_view key) {
  auto kv = Get(ctx, key);
  if (!kv.ok()) return std::move(kv).error();
  if (!kv->has_value()) return std::optional<int64_t>();
  return std::optional<int64_t>((*kv)->lease);
}

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  for (size_t i = end.size(); i > 0; --i) {
    auto c = static_cast<unsigned char>(end[i - 1]);
    if (c < 0xff) {
      end[i - 1] = static_cast<char>(c + 1);
      end.resize(i);
      return end;
    }
  }
  return std::string(1, '\0');
}

Result<std::shared_ptr<Client>> Client::Connect(const Options& options) {
  if (options.endpoints.empty()) return InternalError(kNoEndpoints);
  std::vector<std::string> targets;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (const auto& ep : options.endpoints) {
    std::string target = StripEndpoint(ep);
    if (target.empty()) return InternalError(kEmptyEndpoint);
    channels.push_back(NewChannel(target));
    targets.push_back(std::move(target));
  }
  std::optional<Clock::time_point> deadline;
  if (options.dial_timeout.count() > 0) deadline = Clock::now() + options.dial_timeout;
  Errors errors;
  if (options.metrics) {
    errors = std::make_shared<ErrorCounters>(*options.metrics, "driver_etcd_errors_total",
                                             kErrorsHelp, "operation", kOpNames);
  }

  // Wait for the first endpoint that becomes ready. Waiting on a channel's
  // state also drives its connection attempt, so wait rather than sleep.
  std::shared_ptr<grpc::Channel> chosen;
  while (!chosen) {
    for (const auto& ch : channels) {
      auto state = ch->GetState(true);
      if (state == GRPC_CHANNEL_READY) {
        chosen = ch;
        break;
      }
      auto slice = Clock::now() + kDialPoll;
      if (deadline && *deadline < slice) slice = *deadline;
      ch->WaitForStateChange(state, ToSystem(slice));
      if (ch->GetState(false) == GRPC_CHANNEL_READY) {
        chosen = ch;
        break;
      }
    }
    if (chosen) break;
    if (deadline && Clock::now() >= *deadline) {
      std::string joined;
      for (const auto& t : targets) joined += (joined.empty() ? "" : ",") + t;
      Count(errors, kConnectOp);
      return InternalError(Sprintf(kDialTimedOut, joined));
    }
  }

  auto conn = std::make_shared<Connection>(chosen, options.username, options.password);
  if (conn->HasCredentials()) {
    if (auto st = conn->Authenticate(deadline); !st.ok()) {
      Count(errors, kConnectOp);
      return std::move(st).error();
    }
  }
  return std::shared_ptr<Client>(std::make_shared<GrpcClient>(std::move(conn), std::move(errors)));
}

}  // namespace service::etcd
