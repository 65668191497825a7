/*
 * Turns typed Redis operations into command arrays, runs them through the virtual Do, and converts
 * the replies into plain C++ values or errors. Because the typed methods reach the server only
 * through Do, they work alike over a single server, a cluster, or the counting wrapper. The
 * conversion helpers take the command along with the reply, so that a reply of the wrong type can
 * name the command it answered. NewClient picks the implementation, pings it once, and only then
 * puts the counting wrapper around it when a registry is given.
 */
#include "service/redis/client.h"

#include <strings.h>
#include <algorithm>
#include <array>
#include <cctype>

#include "service/errors/format.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/redis/cluster_client.h"
#include "service/redis/single_client.h"

namespace service::redis {

namespace {

constexpr char kPingError[] = "Redis客户端Ping错误: %+v";
constexpr char kCloseError[] = "redis close error: %s";
constexpr char kNoAddress[] = "redis: no server address configured";
constexpr char kUnexpectedReply[] = "redis: unexpected reply %s to %s";

ResponseError Unexpected(const Reply& reply, const Command& cmd) {
  // Of the command only the name goes into the text, not its arguments; an empty command gives an
  // empty name.
  return InternalError(Sprintf(kUnexpectedReply, ToString(reply), cmd.empty() ? "" : cmd[0]));
}

Result<std::optional<std::string>> OptionalString(Result<Reply> reply, const Command& cmd) {
  if (!reply.ok()) return std::move(reply).error();
  // Nil is tested before the type, because a missing key or field is a valid answer and must not
  // end as an unexpected reply.
  if (reply->IsNil()) return std::optional<std::string>();
  if (reply->type != ReplyType::kString) return Unexpected(*reply, cmd);
  return std::optional<std::string>(std::move(reply->str));
}

Result<int64_t> Integer(Result<Reply> reply, const Command& cmd) {
  if (!reply.ok()) return std::move(reply).error();
  if (reply->type != ReplyType::kInteger) return Unexpected(*reply, cmd);
  return reply->integer;
}

Status StatusOk(Result<Reply> reply, const Command& cmd) {
  if (!reply.ok()) return std::move(reply).error();
  // Any status other than OK is an error here too, as is a nil reply.
  if (reply->type != ReplyType::kStatus || reply->str != "OK") return Unexpected(*reply, cmd);
  return Ok();
}

// Adds the expiry in milliseconds: 1500ms becomes PX 1500, and a caller's 10s arrives as PX 10000.
// Zero or less adds nothing, so the key is stored without expiry.
void AppendExpiry(Command& cmd, std::chrono::milliseconds expiry) {
  if (expiry.count() > 0) {
    cmd.push_back("PX");
    cmd.push_back(std::to_string(expiry.count()));
  }
}

Command WithFieldValues(Command cmd, const FieldValues& values) {
  for (const auto& [field, value] : values) {
    cmd.push_back(field);
    cmd.push_back(value);
  }
  return cmd;
}

Command WithArgs(Command cmd, const std::vector<std::string>& args) {
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

// The operations failures are counted by: a fixed set, so commands of any
// name stay within a few series.
enum Op { kGetOp, kSetOp, kDelOp, kPublishOp, kPingOp, kPipelineOp, kTxnOp, kConnectOp, kOtherOp };
// Indexed by Op, so the names must stay in the enum's order: kDelOp is 2 and names "del". A new
// operation needs an entry in both, and the array's size also sets the number of labels in
// ErrorCounters.
constexpr std::array<const char*, 9> kOpNames = {"get",      "set", "del",     "publish", "ping",
                                                 "pipeline", "txn", "connect", "other"};

// Ignores case, as Redis does for command names, so "get" and "GET" are counted together.
bool NamedAnyOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (::strcasecmp(name.c_str(), n) == 0) return true;
  }
  return false;
}

// Only read on failure, so the list costs nothing on the way of a good call.
Op OpOf(const Command& cmd) {
  // Must come first, since the name is read from cmd[0].
  if (cmd.empty()) return kOtherOp;
  const std::string& name = cmd[0];
  if (NamedAnyOf(name, {"GET", "MGET", "GETEX", "HGET", "HMGET", "HGETALL", "HEXISTS", "HKEYS",
                        "HVALS", "HLEN", "EXISTS", "TTL", "PTTL", "TYPE", "STRLEN"})) {
    return kGetOp;
  }
  if (NamedAnyOf(name, {"SET",    "SETNX",  "SETEX",   "PSETEX",   "MSET",      "GETSET", "HSET",
                        "HSETNX", "HMSET",  "HINCRBY", "INCR",     "INCRBY",    "DECR",   "DECRBY",
                        "APPEND", "EXPIRE", "PEXPIRE", "EXPIREAT", "PEXPIREAT", "PERSIST"})) {
    return kSetOp;
  }
  if (NamedAnyOf(name, {"DEL", "UNLINK", "HDEL"})) return kDelOp;
  if (NamedAnyOf(name, {"PUBLISH", "SPUBLISH"})) return kPublishOp;
  if (NamedAnyOf(name, {"PING"})) return kPingOp;
  return kOtherOp;
}

using ErrorCounters = metrics::CounterByLabel<kOpNames.size()>;
constexpr char kErrorsHelp[] = "Redis calls that failed: transport, timeout or error reply.";

// Counts the failures of the client it wraps; a good call pays one branch.
class CountingClient : public Client {
 public:
  CountingClient(std::shared_ptr<Client> inner, std::shared_ptr<ErrorCounters> errors)
      : inner_(std::move(inner)), errors_(std::move(errors)) {}

  // The typed methods of Client are not virtual and call Do on this object, so Get or HSet is
  // counted here by its command name. A reply whose type the typed method rejects afterwards is
  // not counted, because Do itself succeeded.
  Result<Reply> Do(const Context& ctx, const Command& cmd) override {
    Result<Reply> r = inner_->Do(ctx, cmd);
    if (!r.ok()) errors_->Inc(OpOf(cmd));
    return r;
  }
  Result<std::vector<Reply>> Pipeline(const Context& ctx,
                                      const std::vector<Command>& cmds) override {
    // Counts a failed call once, however many commands it held. Error replies inside a successful
    // result are left uncounted.
    return Counted(inner_->Pipeline(ctx, cmds), kPipelineOp);
  }
  Result<std::vector<Reply>> TxPipeline(const Context& ctx,
                                        const std::vector<Command>& cmds) override {
    return Counted(inner_->TxPipeline(ctx, cmds), kTxnOp);
  }
  Status Ping(const Context& ctx) override { return Counted(inner_->Ping(ctx), kPingOp); }
  // A failing Close goes back to the caller without moving a counter.
  Status Close() override { return inner_->Close(); }

 private:
  // A template, so that one body serves both Result and Status.
  template <class R>
  R Counted(R r, Op op) {
    if (!r.ok()) errors_->Inc(op);
    return r;
  }

  std::shared_ptr<Client> inner_;
  std::shared_ptr<ErrorCounters> errors_;
};

}  // namespace

Result<std::optional<std::string>> Client::Get(const Context& ctx, const std::string& key) {
  Command cmd{"GET", key};
  return OptionalString(Do(ctx, cmd), cmd);
}

Status Client::Set(const Context& ctx, const std::string& key, const std::string& value,
                   std::chrono::milliseconds expiry) {
  Command cmd{"SET", key, value};
  AppendExpiry(cmd, expiry);
  return StatusOk(Do(ctx, cmd), cmd);
}

Result<bool> Client::SetNX(const Context& ctx, const std::string& key, const std::string& value,
                           std::chrono::milliseconds expiry) {
  // SET with NX stores value and expiry in one atomic command, so the key cannot be left behind
  // without its expiry. SETNX takes no expiry.
  Command cmd{"SET", key, value};
  AppendExpiry(cmd, expiry);
  cmd.push_back("NX");
  auto reply = Do(ctx, cmd);
  if (!reply.ok()) return std::move(reply).error();
  // The server answers nil when NX kept it from writing, which means that the key already existed.
  if (reply->IsNil()) return false;
  if (reply->type == ReplyType::kStatus && reply->str == "OK") return true;
  return Unexpected(*reply, cmd);
}

Result<int64_t> Client::Del(const Context& ctx, const std::vector<std::string>& keys) {
  // DEL needs at least one key, so an empty list is answered here. Nothing is sent, and the
  // context is not looked at.
  if (keys.empty()) return int64_t{0};
  Command cmd = WithArgs({"DEL"}, keys);
  return Integer(Do(ctx, cmd), cmd);
}

Result<int64_t> Client::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  // As in Del, no keys means zero without a call.
  if (keys.empty()) return int64_t{0};
  Command cmd = WithArgs({"EXISTS"}, keys);
  return Integer(Do(ctx, cmd), cmd);
}

Result<std::optional<std::string>> Client::HGet(const Context& ctx, const std::string& key,
                                                const std::string& field) {
  Command cmd{"HGET", key, field};
  return OptionalString(Do(ctx, cmd), cmd);
}

Result<std::vector<std::optional<std::string>>> Client::HMGet(
    const Context& ctx, const std::string& key, const std::vector<std::string>& fields) {
  Command cmd = WithArgs({"HMGET", key}, fields);
  auto reply = Do(ctx, cmd);
  if (!reply.ok()) return std::move(reply).error();
  // Values are matched to fields by position alone, so a differing count would assign them
  // wrongly.
  if (reply->type != ReplyType::kArray || reply->elements.size() != fields.size()) {
    return Unexpected(*reply, cmd);
  }
  std::vector<std::optional<std::string>> values;
  values.reserve(fields.size());
  for (Reply& element : reply->elements) {
    if (element.IsNil()) {
      values.emplace_back();
    } else if (element.type == ReplyType::kString) {
      values.emplace_back(std::move(element.str));
    } else {
      return Unexpected(*reply, cmd);
    }
  }
  return values;
}

Result<int64_t> Client::HSet(const Context& ctx, const std::string& key,
                             const FieldValues& values) {
  Command cmd = WithFieldValues({"HSET", key}, values);
  return Integer(Do(ctx, cmd), cmd);
}

Status Client::HMSet(const Context& ctx, const std::string& key, const FieldValues& values) {
  Command cmd = WithFieldValues({"HMSET", key}, values);
  return StatusOk(Do(ctx, cmd), cmd);
}

Result<bool> Client::HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                            const std::string& value) {
  Command cmd{"HSETNX", key, field, value};
  auto count = Integer(Do(ctx, cmd), cmd);
  if (!count.ok()) return std::move(count).error();
  // HSETNX answers 1 for a new field and 0 for one that was there and kept its value.
  return *count == 1;
}

Result<int64_t> Client::HDel(const Context& ctx, const std::string& key,
                             const std::vector<std::string>& fields) {
  Command cmd = WithArgs({"HDEL", key}, fields);
  return Integer(Do(ctx, cmd), cmd);
}

Result<std::map<std::string, std::string>> Client::HGetAll(const Context& ctx,
                                                           const std::string& key) {
  Command cmd{"HGETALL", key};
  auto reply = Do(ctx, cmd);
  if (!reply.ok()) return std::move(reply).error();
  // The reply alternates field and value, so an odd length cannot be paired. A missing key gives
  // an empty array, which passes and yields an empty map.
  if (reply->type != ReplyType::kArray || reply->elements.size() % 2 != 0) {
    return Unexpected(*reply, cmd);
  }
  std::map<std::string, std::string> fields;
  for (size_t i = 0; i + 1 < reply->elements.size(); i += 2) {
    Reply& field = reply->elements[i];
    Reply& value = reply->elements[i + 1];
    if (field.type != ReplyType::kString || value.type != ReplyType::kString) {
      return Unexpected(*reply, cmd);
    }
    fields[std::move(field.str)] = std::move(value.str);
  }
  return fields;
}

Result<std::pair<std::shared_ptr<Client>, std::function<void()>>> NewClient(
    const service::config::RedisConfig& cfg, std::shared_ptr<metrics::Registry> metrics) {
  // Must precede the use of front() below.
  if (cfg.Addrs.empty()) return InternalError(kNoAddress);
  ConnectionOptions options;
  options.password = cfg.Password;
  // A negative size would turn into a huge number in the cast, so anything not positive becomes 0.
  const size_t pool_size = cfg.PoolSize > 0 ? static_cast<size_t>(cfg.PoolSize) : 0;

  std::string type = cfg.Type;
  // The unsigned char parameter matters: toupper is undefined for negative char values. "Cluster"
  // becomes "CLUSTER" and matches, while "clusters" does not and selects the single client.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::shared_ptr<Client> client;
  if (type == "CLUSTER") {
    std::vector<Address> seeds;
    for (const std::string& text : cfg.Addrs) {
      auto addr = ParseAddress(text);
      // One malformed seed fails the whole build, even when the others are good.
      if (!addr.ok()) return std::move(addr).error();
      seeds.push_back(std::move(*addr));
    }
    client = std::make_shared<ClusterClient>(std::move(seeds), options, pool_size);
  } else {
    // Further addresses are ignored and not even parsed.
    auto addr = ParseAddress(cfg.Addrs.front());
    if (!addr.ok()) return std::move(addr).error();
    client = std::make_shared<SingleClient>(std::move(*addr), options, pool_size);
  }

  std::shared_ptr<ErrorCounters> errors;
  if (metrics) {
    // Registered before the ping, so that a failed first connection can be counted.
    errors = std::make_shared<ErrorCounters>(*metrics, "driver_redis_errors_total", kErrorsHelp,
                                             "operation", kOpNames);
  }
  // Runs on the bare client, so a failure moves "connect" alone and not "ping" as well.
  if (auto st = client->Ping(Context::Background()); !st.ok()) {
    if (errors) errors->Inc(kConnectOp);
    (void)client->Close();
    ResponseError err = InternalError(Sprintf(kPingError, st.error()));
    // The new text replaces the ping's message, while the cause is taken over from the ping's
    // error.
    err.ERR = MakeCause(err.Message, CauseOf(st.error()));
    return err;
  }
  if (errors) client = std::make_shared<CountingClient>(std::move(client), std::move(errors));
  // Holds a reference of its own, so the client stays alive as long as the cleanup does. Running
  // it twice closes twice, and the second failure is logged.
  std::function<void()> cleanup = [client] {
    if (auto st = client->Close(); !st.ok()) logger::Errorf(kCloseError, st.error());
  };
  return std::make_pair(client, std::move(cleanup));
}

}  // namespace service::redis
