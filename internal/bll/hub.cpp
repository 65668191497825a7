// Sessions of connected drivers and the request/reply exchanges on their
// streams.

#include "internal/bll/hub.h"

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <utility>

#include "internal/bll/envelope.h"
#include "service/workpool/workpool.h"

namespace internal::bll {

namespace {

// Texts with a placeholder are filled in through Sprintf; the others are used as they stand.
constexpr std::string_view kMsgStreamNotOpen = "服务为空";
constexpr std::string_view kMsgReplyTimeout = "发送grpc请求响应超时";
constexpr std::string_view kMsgSchemaSendFailed = "请求错误, %s";
constexpr std::string_view kMsgSchemaTimeout = "请求超时";
constexpr std::string_view kMsgSchemaUndecodable = "序列化返回值错误, %s";
constexpr std::string_view kMsgSchemaNotText = "返回数据格式非字符串";
// A failed reply without error text: an empty message would tell the user
// nothing, so the message says what the driver did send.
constexpr std::string_view kMsgDriverNoErrorText = "驱动返回错误码 %d, 未带错误信息";
constexpr std::string_view kMsgDriverNoCode = "驱动返回结果未带错误码和错误信息";

// An error without code, wrapped later by the caller.
service::ResponseError Plain(std::string text) {
  // Bounding comes first, so the message and the cause hold the same shortened text however much a
  // driver sent.
  text = service::BoundText(std::move(text));
  service::ResponseError e;
  e.Message = text;
  e.ERR = service::MakeCause(std::move(text));
  return e;
}

// A refusal for lack of room (429) passes unchanged: nothing was sent.
service::ResponseError Wrap(int code, const service::ResponseError& err) {
  if (err.StatusCode == 429) return err;
  return service::WrapCode(err, code);
}

// A random version 4 UUID text. Request identifiers only need to be unique
// among a session's pending requests, not unguessable: a per-thread
// generator seeded once from the kernel spares a system call per exchange.
std::string NewRequestId() {
  // The generator is not safe to share between threads; one for each thread needs no lock.
  thread_local std::mt19937_64 gen = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  uint64_t hi = gen();
  uint64_t lo = gen();
  // Bits 12 to 15 of `hi` become its 13th hex digit, which is printed as the "4" that opens the
  // third group. The top two bits of `lo` become 10, so the fourth group opens with 8, 9, a or b.
  hi = (hi & ~uint64_t{0xf000}) | uint64_t{0x4000};              // version 4
  lo = (lo & ~(uint64_t{0xc0} << 56)) | (uint64_t{0x80} << 56);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t pos = 0;
  // Writes the highest digit first and steps over the dashes already in `out`. The 16 digits of
  // `hi` end at position 17; the first digit of `lo` then finds position 18, a dash, and goes to
  // 19. `pos` is shared by both calls, so `hi` must be put first.
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;  // keep the dashes
      out[pos++] = kHex[(v >> (4 * i)) & 0xf];
    }
  };
  put(hi, 16);
  put(lo, 16);
  return out;
}

// The failure text of a reply whose code is not 200.
std::string FailureText(const GrpcResult& reply) {
  // The driver's own words win. With an empty error, code 500 gives the text that names 500, and a
  // reply with no code gets the last text, since its 0 is only a default.
  if (!reply.error.empty()) return reply.error;
  if (reply.has_code) return service::Sprintf(kMsgDriverNoErrorText, reply.code);
  return std::string(kMsgDriverNoCode);
}

// Indexed by the numeric value of model::StreamKind, so the order must match it. A label too few
// would still compile and leave a null pointer at the end.
constexpr std::array<const char*, model::kStreamKinds> kKindLabels = {
    "schema", "start", "run", "write_tag", "batch_run", "debug"};
// Indexed by the numeric value of StreamEndReason, under the same rule.
constexpr std::array<const char*, kStreamEndReasons> kEndLabels = {"closed", "cancelled", "error",
                                                                   "replaced", "stopping"};
// In the order of Hub::Outcome.
constexpr std::array<const char*, 8> kOutcomeLabels = {
    "ok", "error", "timeout", "cancelled", "closed", "not_connected", "refused", "send_failed"};

// Sessions by project and driver type, as the sessions gauge shows them. The
// label set follows the registry's family bound: combinations past it fold
// into one "other" sample.
std::vector<service::metrics::Sample> SessionSamples(const model::DriverService& sessions) {
  std::map<service::metrics::LabelValues, double> counts;
  const service::metrics::LabelValues other{"other", "other"};
  for (const auto& [id, session] : sessions.ServiceMap()) {
    service::metrics::LabelValues labels{session->Meta.ProjectId, session->Meta.DriverId};
    // One place is kept back for "other". With a bound of 100, 99 pairs get their own sample and
    // the next new pair goes into the 100th. A pair already counted keeps its own sample after
    // that.
    if (!counts.contains(labels) &&
        counts.size() + 1 >= service::metrics::Registry::kDefaultMaxChildren) {
      labels = other;
    }
    counts[labels] += 1;
  }
  std::vector<service::metrics::Sample> out;
  out.reserve(counts.size());
  for (auto& [labels, n] : counts) out.push_back({labels, n});
  return out;
}

}  // namespace

// Children are taken once here; the hot path only counts into them.
struct Hub::Metrics {
  using Counter = service::metrics::Counter;
  // The first index is the stream kind, the second the end reason or the outcome, so counting is
  // an array access without a label lookup.
  std::array<Counter*, model::kStreamKinds> opens{};
  std::array<std::array<Counter*, kStreamEndReasons>, model::kStreamKinds> ends{};
  std::array<std::array<Counter*, Hub::kOutcomes>, model::kStreamKinds> exchanges{};
  std::array<service::metrics::Histogram*, model::kStreamKinds> durations{};
  // The children above live in these: held so that a Remove() from the
  // registry cannot free them under the hot path.
  std::shared_ptr<service::metrics::CounterFamily> open_family, end_family, exchange_family;
  std::shared_ptr<service::metrics::HistogramFamily> duration_family;
};

// A timeout or limit of zero or less selects the default, and a null lookup is replaced, so the
// methods can use `instances_` without a check. The wait counter and the session table are shared
// objects because the gauge callbacks below refer to them from outside the hub.
Hub::Hub(HubOptions options, std::shared_ptr<InstanceLookup> instances)
    : reply_timeout_(options.reply_timeout.count() > 0 ? options.reply_timeout
                                                       : std::chrono::seconds(60)),
      max_waits_(options.max_waits > 0 ? options.max_waits : kDefaultMaxWaits),
      waits_(std::make_shared<std::atomic<size_t>>(0)),
      instances_(instances ? std::move(instances) : UnwiredInstanceLookup()),
      service_(std::make_shared<model::DriverService>()),
      listener_(std::move(options.sessions)),
      remote_(std::move(options.remote)),
      remote_exchanges_(std::move(options.remote_exchanges)) {
  // The labels are indexed by Outcome; a mismatch with the count stops the build instead of
  // reading past the array.
  static_assert(kOutcomeLabels.size() == kOutcomes);
  auto& registry = options.metrics;
  // Without a registry `metrics_` stays null, which is why each use of it is guarded.
  if (!registry) return;
  auto m = std::make_unique<Metrics>();
  m->open_family = registry->Counter("driver_stream_opens_total",
                                     "Driver streams attached to a session.", {"kind"});
  m->end_family =
      registry->Counter("driver_stream_ends_total",
                        "Driver streams that left their session, by reason.", {"kind", "reason"});
  m->exchange_family =
      registry->Counter("driver_exchanges_total", "Requests sent to drivers, by how they ended.",
                        {"kind", "outcome"});
  m->duration_family = registry->Histogram(
      "driver_exchange_duration_seconds",
      "Time from sending a request to a driver to the end of the wait for its reply.", {"kind"});
  for (int k = 0; k < model::kStreamKinds; ++k) {
    m->opens[k] = &m->open_family->With({kKindLabels[k]});
    for (int r = 0; r < kStreamEndReasons; ++r) {
      m->ends[k][r] = &m->end_family->With({kKindLabels[k], kEndLabels[r]});
    }
    for (int o = 0; o < kOutcomes; ++o) {
      m->exchanges[k][o] = &m->exchange_family->With({kKindLabels[k], kOutcomeLabels[o]});
    }
    m->durations[k] = &m->duration_family->With({kKindLabels[k]});
  }
  metrics_ = std::move(m);

  // Read at scrape time; the hub may be gone by then.
  std::weak_ptr<model::DriverService> sessions = service_;
  registry->Callback("driver_sessions", "Driver sessions connected now.",
                     service::metrics::Type::kGauge, {"project", "driver_type"}, [sessions] {
                       auto live = sessions.lock();
                       if (!live) return std::vector<service::metrics::Sample>{};
                       return SessionSamples(*live);
                     });
  // The same holds for the wait counter: once it is gone, the callback gives no sample rather than
  // a false zero.
  std::weak_ptr<std::atomic<size_t>> waits = waits_;
  registry->Callback("driver_exchange_waits", "Exchanges waiting for a driver's reply now.",
                     service::metrics::Type::kGauge, {}, [waits] {
                       auto live = waits.lock();
                       if (!live) return std::vector<service::metrics::Sample>{};
                       return std::vector<service::metrics::Sample>{
                           {{}, static_cast<double>(live->load(std::memory_order_relaxed))}};
                     });
  // Published beside the number of waits so that the two can be compared.
  registry
      ->Gauge("driver_exchange_waits_limit",
              "Exchanges that may wait for a reply at once; later ones are refused.")
      ->Get()
      .Set(static_cast<double>(max_waits_));
}

// Defined after Metrics, because destroying what `metrics_` owns needs the complete type.
Hub::~Hub() = default;

// Each path through Exchange calls this once, so the outcomes add up to the number of attempts.
// Callers that find no session count it themselves, as they never reach Exchange.
void Hub::Count(model::StreamKind kind, Outcome outcome) {
  if (metrics_) {
    metrics_->exchanges[static_cast<int>(kind)][static_cast<int>(outcome)]->Inc();
  }
}

// Sends one request and blocks the calling thread until a reply, a timeout, a cancellation or the
// close of the stream. The style decides whether failures carry their own code or stay plain for
// Wrap to code later; a refusal for lack of room is the same in both. The session is used by
// reference throughout, so the caller must keep it alive until this returns.
service::Result<nlohmann::json> Hub::Exchange(const service::Context& ctx, model::Service& session,
                                              model::StreamKind kind, model::OutboundRequest req,
                                              ErrorStyle style) {
  const bool plain = style == ErrorStyle::kPlain;
  // Checked before a waiting place is taken, so requests to an absent stream use up no room.
  auto endpoint = session.Stream(kind);
  if (!endpoint) {
    Count(kind, Outcome::kNotConnected);
    if (plain) return Plain(std::string(kMsgStreamNotOpen));
    return service::New400Response(kCodeStreamNotOpen, kMsgStreamNotOpen);
  }
  // Each waiting exchange holds a worker thread (the pool stands in for it),
  // so their number is what bounds the threads a flood of slow drivers costs.
  if (waits_->fetch_add(1, std::memory_order_relaxed) >= max_waits_) {
    // The add returned the count before this exchange. With a limit of 2, the values 0 and 1 pass;
    // 2 is refused here and its own increment taken back. Adding first and checking afterwards
    // keeps two threads from both taking the last place.
    waits_->fetch_sub(1, std::memory_order_relaxed);
    Count(kind, Outcome::kRefused);
    return service::ErrTooManyRequests();
  }
  // Gives the place back on every return from here on. A return that missed it would lower the
  // limit for good.
  struct Release {
    std::atomic<size_t>& waits;
    ~Release() { waits.fetch_sub(1, std::memory_order_relaxed); }
  } release{*waits_};
  req.request = NewRequestId();
  // A copy, because `req` is moved into Send while the identifier is still needed to remove the
  // slot.
  const std::string request_id = req.request;
  auto& table = session.Table(kind);
  // The slot must exist before the request is sent: a fast driver's reply may arrive on another
  // thread before Send returns, and it needs a slot to land in.
  auto slot = table.Add(request_id);
  // Takes the slot out however the exchange ends, so timeouts leave no entries behind in the
  // session. It refers to `request_id` and is declared after it, so it runs while that text still
  // exists. It also runs before `release`, so the slot is gone when the place becomes free.
  struct Remove {
    model::RequestTable& table;
    const std::string& id;
    ~Remove() { table.Delete(id); }
  } remove{table, request_id};

  std::chrono::steady_clock::time_point sent_at;
  // The clock is read only when there is a histogram to feed. It starts before Send, so the time
  // spent sending is included, but a failed send is not recorded.
  if (metrics_) sent_at = std::chrono::steady_clock::now();
  if (auto sent = endpoint->Send(std::move(req)); !sent.ok()) {
    Count(kind, Outcome::kSendFailed);
    if (plain) return Plain(service::Sprintf(kMsgSchemaSendFailed, sent.error().Error()));
    // The text is passed as an argument and not as the format, so that a "%" in it, as in "50% off
    // %s", is not read as a placeholder.
    return service::New400Response(kCodeSendFailed, "%s", sent.error().Error());
  }
  model::Reply reply;
  model::ReplySlot::Outcome waited;
  {
    service::BlockingScope blocking;
    waited = slot->Wait(ctx, reply_timeout_, &reply);
  }
  // Observed before the outcome is examined, so timeouts and cancellations count in the durations
  // as well as replies.
  if (metrics_) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - sent_at;
    metrics_->durations[static_cast<int>(kind)]->Observe(took.count());
  }
  // Only the counter tells the three ways apart; the caller gets the same timeout error for a
  // cancellation and a closed stream too.
  if (waited != model::ReplySlot::Outcome::kReply) {
    Count(kind, waited == model::ReplySlot::Outcome::kCancelled ? Outcome::kCancelled
                : waited == model::ReplySlot::Outcome::kClosed  ? Outcome::kClosed
                                                                : Outcome::kTimeout);
    if (plain) return Plain(std::string(kMsgSchemaTimeout));
    return service::New400Response(kCodeReplyTimeout, kMsgReplyTimeout);
  }
  auto envelope = DecodeGrpcResult(reply.body);
  // A reply that cannot be decoded counts under the same outcome as a failure the driver reports;
  // the two differ in their error codes and texts.
  if (!envelope.ok()) {
    Count(kind, Outcome::kError);
    if (plain) return Plain(service::Sprintf(kMsgSchemaUndecodable, envelope.error().Error()));
    return service::New400Response(kCodeReplyUndecodable, "%s", envelope.error().Error());
  }
  // An absent or null code reads as 0, so such a reply fails here even when it has a result.
  if (envelope->code != 200) {
    Count(kind, Outcome::kError);
    if (plain) return Plain(FailureText(*envelope));
    return service::New400Response(kCodeDriverFailed, "%s", FailureText(*envelope));
  }
  Count(kind, Outcome::kOk);
  // A member of a local is not moved on return by itself; without the explicit move the whole
  // document would be copied.
  return std::move(envelope->result);
}

service::Result<nlohmann::json> Hub::ExchangeById(const service::Context& ctx,
                                                  const std::string& service_id,
                                                  model::StreamKind kind,
                                                  model::OutboundRequest req) {
  // Without a session the lookup's own error is returned unchanged. It is counted here because no
  // exchange takes place.
  auto session = service_->GetServiceById(service_id);
  if (!session.ok()) {
    Count(kind, Outcome::kNotConnected);
    return std::move(session).error();
  }
  return Exchange(ctx, **session, kind, std::move(req), ErrorStyle::kCoded);
}

service::Result<std::string> Hub::GrpcSchema(const service::Context& ctx,
                                             const std::string& project_id,
                                             const std::string& driver_id) {
  // The relay is asked only when no session here matches. If it has no answer, the local path runs
  // and reports the driver as not connected; if it answers with an error, that error is final.
  if (remote_exchanges_ && !service_->GetService(project_id, driver_id).ok()) {
    if (auto relayed = remote_exchanges_->Schema(ctx, project_id, driver_id)) {
      return std::move(*relayed);
    }
  }
  return LocalSchema(ctx, project_id, driver_id);
}

service::Result<std::string> Hub::LocalSchema(const service::Context& ctx,
                                              const std::string& project_id,
                                              const std::string& driver_id) {
  // Found by project and driver type, not by service identifier, so ExchangeById does not fit. The
  // relay is not consulted at this level.
  auto session = service_->GetService(project_id, driver_id);
  if (!session.ok()) {
    Count(model::StreamKind::kSchema, Outcome::kNotConnected);
    return std::move(session).error();
  }
  // The request has an empty body. Plain errors are asked for because Schema adds the code.
  auto result = Exchange(ctx, **session, model::StreamKind::kSchema, {}, ErrorStyle::kPlain);
  if (!result.ok()) return std::move(result).error();
  // The driver did reply with 200, so the exchange is already counted as ok when this error is
  // returned.
  if (!result->is_string()) return Plain(std::string(kMsgSchemaNotText));
  return result->get<std::string>();
}

service::Status Hub::GrpcStart(const service::Context& ctx, const std::string& service_id,
                               std::string config) {
  model::OutboundRequest req;
  req.body = std::move(config);
  // Whatever result the driver sends with its 200 is dropped; a start only succeeds or fails.
  auto result = ExchangeById(ctx, service_id, model::StreamKind::kStart, std::move(req));
  if (!result.ok()) return std::move(result).error();
  return service::Ok();
}

service::Result<nlohmann::json> Hub::GrpcRun(const service::Context& ctx,
                                             const std::string& service_id,
                                             const std::string& table_id, const std::string& id,
                                             const std::string& serial_no, std::string command) {
  // GrpcWriteTag fills the same fields; the stream kind alone sets the two apart.
  model::OutboundRequest req;
  req.table_id = table_id;
  req.id = id;
  req.serial_no = serial_no;
  req.body = std::move(command);
  return ExchangeById(ctx, service_id, model::StreamKind::kRun, std::move(req));
}

service::Result<nlohmann::json> Hub::GrpcWriteTag(
    const service::Context& ctx, const std::string& service_id, const std::string& table_id,
    const std::string& id, const std::string& serial_no, std::string command) {
  model::OutboundRequest req;
  req.table_id = table_id;
  req.id = id;
  req.serial_no = serial_no;
  req.body = std::move(command);
  return ExchangeById(ctx, service_id, model::StreamKind::kWriteTag, std::move(req));
}

service::Result<nlohmann::json> Hub::GrpcBatchRun(
    const service::Context& ctx, const std::string& service_id, const std::string& table_id,
    std::vector<std::string> ids, const std::string& serial_no, std::string command) {
  model::OutboundRequest req;
  req.table_id = table_id;
  // A batch names its targets in `ids` and leaves `id` empty, unlike the single commands above.
  req.ids = std::move(ids);
  req.serial_no = serial_no;
  req.body = std::move(command);
  return ExchangeById(ctx, service_id, model::StreamKind::kBatchRun, std::move(req));
}

service::Result<nlohmann::json> Hub::GrpcDebug(const service::Context& ctx,
                                               const std::string& service_id, std::string data) {
  if (remote_exchanges_ && !Holds(service_id)) {
    // `data` is not moved here, because the local path below still needs it when the relay has no
    // answer.
    if (auto relayed = remote_exchanges_->Debug(ctx, service_id, data)) return std::move(*relayed);
  }
  return LocalDebug(ctx, service_id, std::move(data));
}

service::Result<nlohmann::json> Hub::LocalDebug(const service::Context& ctx,
                                                const std::string& service_id, std::string data) {
  model::OutboundRequest req;
  req.body = std::move(data);
  return ExchangeById(ctx, service_id, model::StreamKind::kDebug, std::move(req));
}

service::Result<std::string> Hub::Schema(const service::Context& ctx, const std::string& project_id,
                                         const std::string& driver_id) {
  auto schema = GrpcSchema(ctx, project_id, driver_id);
  // Plain errors from the exchange get their code here, while a 429 keeps its own status so that
  // callers can tell a full hub from a failed driver.
  if (!schema.ok()) return Wrap(kCodeSchemaOrDebugFailed, schema.error());
  return schema;
}

service::Result<nlohmann::json> Hub::Debug(const service::Context& ctx,
                                           const std::string& project_id,
                                           const std::string& group_id, std::string data) {
  // An error of the lookup itself is returned as it is, without the code that later failures are
  // wrapped in.
  auto instances = instances_->GroupInstances(ctx, project_id, group_id);
  if (!instances.ok()) return std::move(instances).error();
  const InstanceRef* chosen = nullptr;
  // The first enabled instance in the lookup's order is taken: of a disabled A, then B and C, it
  // is B. C is not tried if B turns out not to be connected. `chosen` points into `instances`,
  // which must outlive it.
  for (const auto& inst : *instances) {
    if (!inst.disable) {
      chosen = &inst;
      break;
    }
  }
  // An empty group and one with every instance disabled give the same answer.
  if (!chosen) {
    return service::New400Response(model::kCodeServiceNotFound, model::kMsgServiceNotFound);
  }
  // Must come before GrpcDebug, which finds the session by service identifier alone and would
  // reach a driver of another project.
  if (auto st = InProject(project_id, chosen->id); !st.ok()) {
    return Wrap(kCodeSchemaOrDebugFailed, st.error());
  }
  auto result = GrpcDebug(ctx, chosen->id, std::move(data));
  if (!result.ok()) return Wrap(kCodeSchemaOrDebugFailed, result.error());
  return result;
}

service::Status Hub::InProject(const std::string& project_id, const std::string& service_id) const {
  auto session = service_->GetServiceById(service_id);
  // A driver connected for another project is not there for this one.
  if (session.ok() && (*session)->Meta.ProjectId != project_id) {
    return service::New400Response(model::kCodeServiceNotFound, model::kMsgServiceNotFound);
  }
  // With no session here, the relay may still know the project. If it does not, the service
  // passes, and the exchange that follows reports what is wrong.
  if (!session.ok() && remote_exchanges_) {
    auto project = remote_exchanges_->ProjectOf(service_id);
    if (project && *project != project_id) {
      return service::New400Response(model::kCodeServiceNotFound, model::kMsgServiceNotFound);
    }
  }
  return service::Ok();
}

// Looks only at the sessions of this hub and, unlike InProject, does not ask the relay. A session
// of another project reads as not connected.
bool Hub::IsConnected(const std::string& project_id, const std::string& service_id) const {
  auto session = service_->GetServiceById(service_id);
  return session.ok() && (*session)->Meta.ProjectId == project_id;
}

void Hub::QueueStartError(const std::string& project_id, const std::string& driver_type,
                          const std::string& text) {
  // Walks the sessions present now and files the text under each matching service identifier,
  // where LocalHeartbeat reads it. A service that connects later gets nothing from this call.
  for (const auto& [id, session] : service_->ServiceMap()) {
    if (session->Meta.DriverId == driver_type && session->Meta.ProjectId == project_id) {
      error_.Set(id, {model::ErrorCode::kStart, text});
    }
  }
}

std::vector<model::RunningDriver> Hub::FindDrivers(const std::string& project_id) const {
  auto out = service_->Drivers(project_id);
  if (remote_) {
    // Appended after the local drivers without a check for duplicates, so a driver in both lists
    // appears twice.
    for (auto& d : remote_->RemoteDrivers(project_id)) out.push_back(std::move(d));
  }
  return out;
}

std::shared_ptr<model::Service> Hub::Connect(model::StreamKind kind, const model::MetaData& meta,
                                             std::shared_ptr<model::StreamEndpoint> endpoint) {
  bool created = false;
  // `created` is set when this stream opened a new session. The listener thus hears of a session
  // once, not once for each of its streams, and only after the session is in the table.
  auto session = service_->AddStreamServer(kind, meta, std::move(endpoint), &created);
  if (metrics_) metrics_->opens[static_cast<int>(kind)]->Inc();
  if (created && listener_) listener_->Opened(meta);
  return session;
}

bool Hub::Disconnect(model::StreamKind kind, const model::MetaData& meta,
                     const model::StreamEndpoint* endpoint, StreamEndReason reason) {
  // The endpoint's address says which stream has ended. A driver that reconnects may have put a
  // new stream in place before the old one's end arrives here, and that late end must not take the
  // new stream out.
  const bool removed = service_->DeleteServiceOf(meta.ServiceId, kind, endpoint);
  if (removed && listener_) listener_->Closed(meta);
  if (!metrics_) return removed;
  // A stopping process keeps its own reason. Otherwise the session is checked for a different
  // endpoint of this kind: if there is one, an end reported as closed or error is counted as
  // replaced.
  if (!removed && reason != StreamEndReason::kStopping) {
    // Left alone because another endpoint of the kind is in the session now.
    auto session = service_->GetServiceById(meta.ServiceId);
    if (session.ok()) {
      auto current = (*session)->Stream(kind);
      if (current && current.get() != endpoint) reason = StreamEndReason::kReplaced;
    }
  }
  // Counted whether or not anything was removed, so each call adds one end under a single reason.
  metrics_->ends[static_cast<int>(kind)][static_cast<int>(reason)]->Inc();
  return removed;
}

service::Result<std::vector<model::ErrorReport>> Hub::Heartbeat(const std::string& service_id) {
  // A local session comes first; the relay is asked only about a service not held here, and when
  // it has no answer the local path gives the error.
  if (remote_exchanges_ && !Holds(service_id)) {
    if (auto relayed = remote_exchanges_->Heartbeat(service_id)) return std::move(*relayed);
  }
  return LocalHeartbeat(service_id);
}

service::Result<std::vector<model::ErrorReport>> Hub::LocalHeartbeat(
    const std::string& service_id) {
  // The session is checked before the queue, so a service that is not connected gets an error and
  // not its queued reports.
  auto session = service_->GetServiceById(service_id);
  if (!session.ok()) return std::move(session).error();
  return error_.Get(service_id);
}

bool Hub::CloseSession(const std::string& service_id) {
  // Taken out of the table before its streams are ended, so that lookups no longer find a session
  // that is closing. The returned pointer keeps it usable for the steps below.
  auto session = service_->DeleteService(service_id);
  if (!session) return false;
  // Each stream's own end follows (and is counted there); the driver sees
  // them end and reconnects wherever it is sent.
  for (int k = 0; k < model::kStreamKinds; ++k) {
    // A session need not have a stream of every kind; the missing ones are skipped.
    if (auto endpoint = session->Stream(static_cast<model::StreamKind>(k))) endpoint->EndStream();
  }
  if (listener_) listener_->Closed(session->Meta);
  return true;
}

void Hub::QueueError(const std::string& service_id, model::ErrorReport error) {
  // Unlike QueueStartError, this does not check that the service is connected; the report is filed
  // under the identifier either way.
  error_.Set(service_id, std::move(error));
}

service::Result<InstanceRef> Hub::Instance(const service::Context& ctx,
                                           const std::string& project_id, const std::string& id) {
  // Answered by the instance lookup alone, so it says nothing about whether the driver is
  // connected.
  return instances_->GetInstance(ctx, project_id, id);
}

}  // namespace internal::bll
