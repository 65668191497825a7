/*
 * Runs commands against one server through a connection pool and holds the helpers that frame and
 * unpack a MULTI/EXEC transaction. Do sends a single command and turns an error reply into an
 * error, while Pipeline returns the pool's result without looking into the replies. TxPipeline
 * sends the framed commands in one exchange and lets TransactionReplies reduce the answers to
 * those of the queued commands.
 */
#include "service/redis/single_client.h"

#include "service/errors/format.h"

namespace service::redis {

namespace {
constexpr char kClientClosed[] = "redis: client is closed";
constexpr char kTransactionAborted[] = "redis: transaction aborted";
constexpr char kUnexpectedTransactionReply[] = "redis: unexpected transaction reply %s";
constexpr char kUnexpectedPing[] = "redis: unexpected PING reply %s";
}  // namespace

ResponseError ReplyError(const Reply& reply) { return InternalError(reply.str); }

ResponseError ClosedError() { return InternalError(kClientClosed); }

std::vector<Command> TransactionCommands(const std::vector<Command>& cmds,
                                         const std::vector<Command>& prefix) {
  std::vector<Command> all = prefix;
  all.reserve(prefix.size() + cmds.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), cmds.begin(), cmds.end());
  all.push_back({"EXEC"});
  return all;
}

// Expects the prefix replies, one for MULTI, one per queued command and one for EXEC. With skip 0
// and two commands that is +OK, +QUEUED, +QUEUED and an array: four replies, so queued is 4 - 0 -
// 2 = 2 and the array must hold two elements.
Result<std::vector<Reply>> TransactionReplies(const std::vector<Reply>& replies, size_t skip) {
  // Ensures that replies[skip] and replies.back() exist and are two different replies.
  if (replies.size() < skip + 2) {
    return InternalError(Sprintf(kUnexpectedTransactionReply, "(too few replies)"));
  }
  const Reply& multi = replies[skip];
  if (multi.IsError()) return ReplyError(multi);
  // A command refused at queueing time aborts the transaction; its own error
  // says more than EXEC's EXECABORT.
  for (size_t i = skip + 1; i + 1 < replies.size(); ++i) {
    if (replies[i].IsError()) return ReplyError(replies[i]);
  }
  const Reply& exec = replies.back();
  if (exec.IsError()) return ReplyError(exec);
  // EXEC answers nil when a watched key changed, in which case none of the queued commands ran.
  if (exec.IsNil()) return InternalError(kTransactionAborted);
  const size_t queued = replies.size() - skip - 2;
  if (exec.type != ReplyType::kArray || exec.elements.size() != queued) {
    return InternalError(Sprintf(kUnexpectedTransactionReply, ToString(exec)));
  }
  // An error reply inside the array stays an element, so a command that failed while executing
  // does not fail the call.
  return exec.elements;
}

SingleClient::SingleClient(Address address, ConnectionOptions options, size_t pool_size)
    : pool_(std::move(address), std::move(options), pool_size == 0 ? kDefaultPoolSize : pool_size) {
}

Result<Reply> SingleClient::Do(const Context& ctx, const Command& cmd) {
  auto replies = pool_.Exchange(ctx, {cmd});
  if (!replies.ok()) return std::move(replies).error();
  // Relies on a successful exchange holding at least one reply for the one command sent.
  Reply& reply = replies->front();
  if (reply.IsError()) return ReplyError(reply);
  return std::move(reply);
}

Result<std::vector<Reply>> SingleClient::Pipeline(const Context& ctx,
                                                  const std::vector<Command>& cmds) {
  if (cmds.empty()) return std::vector<Reply>{};
  return pool_.Exchange(ctx, cmds);
}

Result<std::vector<Reply>> SingleClient::TxPipeline(const Context& ctx,
                                                    const std::vector<Command>& cmds) {
  // Returns before framing, so an empty list sends no bare MULTI and EXEC.
  if (cmds.empty()) return std::vector<Reply>{};
  auto replies = pool_.Exchange(ctx, TransactionCommands(cmds));
  if (!replies.ok()) return std::move(replies).error();
  return TransactionReplies(*replies, 0);
}

Status SingleClient::Ping(const Context& ctx) {
  auto reply = Do(ctx, {"PING"});
  if (!reply.ok()) return std::move(reply).error();
  if (reply->type != ReplyType::kStatus || reply->str != "PONG") {
    return InternalError(Sprintf(kUnexpectedPing, ToString(*reply)));
  }
  return Ok();
}

Status SingleClient::Close() {
  // The atomic exchange lets exactly one caller see false and close the pool; later or concurrent
  // callers get the error.
  if (closed_.exchange(true)) return ClosedError();
  pool_.Close();
  return Ok();
}

}  // namespace service::redis
