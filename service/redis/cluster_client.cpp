/*
 * Routes Redis commands to cluster nodes by the hash slot of their keys and follows the
 * redirections the nodes answer with. A command's slot is looked up in a slot map, loaded on first
 * use, and the node found there is reached through a pool created on demand. MOVED replies correct
 * the map and may trigger a reload, while ASK replies divert just the one command. mu_ guards the
 * map, the pools and the closed flag and is not held during network exchanges; refresh_mu_
 * serializes reloads and is taken before mu_, so keep that order.
 */
#include "service/redis/cluster_client.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <thread>

#include "service/errors/format.h"
#include "service/redis/single_client.h"
#include "service/redis/slot.h"

namespace service::redis {

namespace {

constexpr char kNoNodeForSlot[] = "redis: no cluster node serves hash slot %d";
constexpr char kNoNodes[] = "redis: no cluster node is known";
constexpr char kNoSeeds[] = "redis: no cluster address given";
constexpr char kTooManyRedirects[] = "redis: too many cluster redirections, last reply: %s";
constexpr char kCrossSlotTransaction[] =
    "redis: all keys of a transaction on a cluster must hash to one slot";
constexpr char kBadSlotsReply[] = "redis: unexpected CLUSTER SLOTS reply from %s";
constexpr char kUnexpectedPing[] = "redis: unexpected PING reply %s";

// A full reload after a MOVED at most this often; the moved slot itself is
// corrected at once.
constexpr auto kMinReloadInterval = std::chrono::milliseconds(200);
// Pause before retrying a command the server asked to try again (TRYAGAIN:
// its keys are being migrated).
constexpr auto kTryAgainPause = std::chrono::milliseconds(20);

// Where the server sent a command instead of running it. With ask set the diversion holds for one
// attempt and needs ASKING in front; otherwise the slot has moved and the map should learn it.
struct Redirect {
  bool ask = false;
  int slot = 0;
  std::string node;
};

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381". An address with
// an empty host means the host of the node that answered.
std::optional<Redirect> ParseRedirect(const Reply& reply, const std::string& from_node) {
  // nullopt covers ordinary replies, other errors and malformed redirections alike, so callers
  // then handle the reply as the command's own result.
  if (!reply.IsError()) return std::nullopt;
  std::string_view text = reply.str;
  Redirect r;
  if (text.starts_with("MOVED ")) {
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    r.ask = true;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + space, r.slot);
  // LearnMoved uses this number as an index into the slot map, so a value outside 0 to kSlotCount
  // - 1 must stop here.
  if (ec != std::errc() || r.slot < 0 || r.slot >= kSlotCount) return std::nullopt;
  std::string_view addr_text = text.substr(space + 1);
  std::string full;
  if (addr_text.starts_with(":")) {
    auto from = ParseAddress(from_node);
    if (!from.ok()) return std::nullopt;
    // The port part keeps its colon, so only the host goes in front. An IPv6 host needs its
    // brackets back: a reply "MOVED 5 :7001" from [::1]:7000 gives [::1]:7001.
    full = (from->host.find(':') != std::string::npos ? "[" + from->host + "]" : from->host) +
           std::string(addr_text);
    addr_text = full;
  }
  auto addr = ParseAddress(addr_text);
  if (!addr.ok()) return std::nullopt;
  // Formatted again by ToString so that one address has one spelling, since node names are
  // compared as text and serve as the keys of pools_.
  r.node = addr->ToString();
  return r;
}

bool IsTryAgain(const Reply& reply) {
  return reply.IsError() && std::string_view(reply.str).starts_with("TRYAGAIN");
}

// Waits for d but not past the context's deadline: with 5 ms left, a 20 ms pause ends after 5.
// With a cancel source the wait goes through it, so that cancellation can end the pause.
void Pause(const Context& ctx, Clock::duration d) {
  auto until = Clock::now() + d;
  if (ctx.Deadline()) until = std::min(until, *ctx.Deadline());
  if (ctx.CancelSource()) {
    ctx.CancelSource()->WaitUntil(until);
  } else {
    std::this_thread::sleep_until(until);
  }
}

// Slot ranges and their masters from a CLUSTER SLOTS reply sent by `from`.
Result<std::vector<std::string>> ParseSlots(const Reply& reply, const Address& from) {
  auto bad = [&] { return InternalError(Sprintf(kBadSlotsReply, from.ToString())); };
  if (reply.type != ReplyType::kArray) return bad();
  // One entry per slot, whatever the reply covers. A slot outside the reported ranges keeps an
  // empty string, which NodeForSlot and AnyNode read as having no node.
  std::vector<std::string> slots(kSlotCount);
  for (const Reply& range : reply.elements) {
    // A range is first slot, last slot, master, then any replicas. Elements after the third are
    // ignored, so the map holds masters only.
    if (range.type != ReplyType::kArray || range.elements.size() < 3) return bad();
    const Reply& first = range.elements[0];
    const Reply& last = range.elements[1];
    const Reply& master = range.elements[2];
    // These checks keep the fill loop below inside the vector: both ends must lie within the slot
    // numbers and in ascending order.
    if (first.type != ReplyType::kInteger || last.type != ReplyType::kInteger ||
        master.type != ReplyType::kArray || master.elements.size() < 2 ||
        master.elements[0].type != ReplyType::kString ||
        master.elements[1].type != ReplyType::kInteger || first.integer < 0 ||
        last.integer >= kSlotCount || first.integer > last.integer) {
      return bad();
    }
    Address addr;
    addr.host = master.elements[0].str;
    // A node that does not know its own address announces "" or "?".
    if (addr.host.empty() || addr.host == "?") addr.host = from.host;
    addr.port = static_cast<int>(master.elements[1].integer);
    const std::string node = addr.ToString();
    // Both ends belong to the range: 0 to 5460 fills 5461 entries.
    for (int64_t s = first.integer; s <= last.integer; ++s) slots[s] = node;
  }
  return slots;
}

}  // namespace

// Opens no connection; the map is loaded by the first command that needs it. Seeds are stored in
// ToString form, the same form as the node names in the map, so LoadSlots can match the two as
// text. A pool size of 0 selects the default.
ClusterClient::ClusterClient(std::vector<Address> seeds, ConnectionOptions options,
                             size_t pool_size)
    : seeds_([&] {
        std::vector<std::string> nodes;
        nodes.reserve(seeds.size());
        for (const Address& a : seeds) nodes.push_back(a.ToString());
        return nodes;
      }()),
      options_(std::move(options)),
      pool_size_(pool_size == 0 ? kDefaultPoolSize : pool_size) {}

// Returns the node's pool, creating it on first use. The usual case needs just the shared lock.
// Callers take a null result to mean that the client is closed. The shared_ptr keeps a pool alive
// for a caller still using it.
std::shared_ptr<Pool> ClusterClient::PoolFor(const std::string& node) {
  {
    std::shared_lock lock(mu_);
    if (closed_) return nullptr;
    auto it = pools_.find(node);
    if (it != pools_.end()) return it->second;
  }
  auto addr = ParseAddress(node);
  if (!addr.ok()) return nullptr;  // node names come from ParseAddress; cannot happen
  std::unique_lock lock(mu_);
  // Close may have run between the two locks, and a pool added after it took its copy of pools_
  // would never be closed.
  if (closed_) return nullptr;
  // Another thread may have created the pool in the meantime; operator[] yields a null pointer
  // only for a new entry, so the existing pool is kept.
  auto& pool = pools_[node];
  if (!pool) pool = std::make_shared<Pool>(*addr, options_, pool_size_);
  return pool;
}

// Asks one node after another until one gives a usable map, and replaces the old map whole. The
// caller must hold refresh_mu_ and must not hold mu_, which is taken here and in PoolFor.
Status ClusterClient::LoadSlots(const Context& ctx) {
  // Nodes of the current map first, then the configured addresses.
  std::vector<std::string> candidates;
  {
    std::shared_lock lock(mu_);
    std::set<std::string> seen;
    for (const std::string& node : slots_) {
      if (!node.empty() && seen.insert(node).second) candidates.push_back(node);
    }
  }
  for (const std::string& seed : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
      candidates.push_back(seed);
    }
  }
  if (candidates.empty()) return InternalError(kNoSeeds);
  std::optional<ResponseError> last_error;
  for (const std::string& node : candidates) {
    auto pool = PoolFor(node);
    if (!pool) return ClosedError();
    auto replies = pool->Exchange(ctx, {{"CLUSTER", "SLOTS"}});
    if (!replies.ok()) {
      last_error = std::move(replies).error();
      // Once the context is done the remaining nodes could not be asked either, so the error just
      // met is reported.
      if (ctx.Done()) break;
      continue;
    }
    const Reply& reply = replies->front();
    if (reply.IsError()) {
      last_error = ReplyError(reply);
      continue;
    }
    auto slots = ParseSlots(reply, pool->address());
    if (!slots.ok()) {
      last_error = std::move(slots).error();
      continue;
    }
    std::unique_lock lock(mu_);
    slots_ = std::move(*slots);
    last_load_ = Clock::now();
    return Ok();
  }
  // Set by now: there was at least one candidate, and each failed attempt stores its error before
  // moving on.
  return *last_error;
}

// Loads the map if there is none yet. Concurrent first callers queue on refresh_mu_, and the
// second check lets those that waited use the map the first one loaded. A loaded map is never
// emptied again, so callers may index it afterwards under a new lock.
Status ClusterClient::EnsureSlots(const Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (!slots_.empty()) return Ok();
  }
  std::lock_guard refresh(refresh_mu_);
  {
    std::shared_lock lock(mu_);
    if (!slots_.empty()) return Ok();
  }
  return LoadSlots(ctx);
}

// Reloads in the calling thread, unless a reload is running or the last one is too recent. It
// takes refresh_mu_, so it must not be called with mu_ held.
void ClusterClient::RefreshSoon(const Context& ctx) {
  std::unique_lock refresh(refresh_mu_, std::try_to_lock);
  if (!refresh.owns_lock()) return;  // someone else is reloading right now
  // last_load_ is written only while refresh_mu_ is held, so reading it here needs no mu_. After a
  // load at 0 ms, a call at 150 ms returns and one at 250 ms reloads. A failed load does not move
  // the time, so it does not delay the next try.
  if (Clock::now() - last_load_ < kMinReloadInterval) return;
  // Failure leaves the current map; the caller's own retries report errors.
  (void)LoadSlots(ctx);
}

// The single entry is corrected first because RefreshSoon may decide to do nothing; later commands
// for this slot then still go straight to the new node. The lock is released before the reload,
// which takes mu_ itself.
void ClusterClient::LearnMoved(const Context& ctx, int slot, const std::string& node) {
  {
    std::unique_lock lock(mu_);
    if (!slots_.empty()) slots_[slot] = node;
  }
  RefreshSoon(ctx);
}

Result<std::string> ClusterClient::NodeForSlot(const Context& ctx, int slot) {
  if (auto st = EnsureSlots(ctx); !st.ok()) return std::move(st).error();
  std::shared_lock lock(mu_);
  if (slots_[slot].empty()) return InternalError(Sprintf(kNoNodeForSlot, slot));
  return slots_[slot];
}

Result<std::string> ClusterClient::AnyNode(const Context& ctx) {
  if (auto st = EnsureSlots(ctx); !st.ok()) return std::move(st).error();
  std::shared_lock lock(mu_);
  for (const std::string& node : slots_) {
    if (!node.empty()) return node;
  }
  return InternalError(kNoNodes);
}

// Commands without keys have no slot and go to the first node found in the map.
Result<std::string> ClusterClient::NodeFor(const Context& ctx, std::optional<int> slot) {
  return slot ? NodeForSlot(ctx, *slot) : AnyNode(ctx);
}

// Sends one command until it gets a final reply, at most kMaxRedirects + 1 times. Error replies
// other than redirections and TRYAGAIN are returned as replies, not as errors; Do turns them into
// errors.
Result<Reply> ClusterClient::Run(const Context& ctx, const Command& cmd, std::optional<int> slot,
                                 Route route) {
  Reply last;
  for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
    std::vector<Command> batch;
    // ASKING applies to the next command on the same connection, so both travel in one batch. The
    // command's reply is then the last one.
    if (route.asking) batch.push_back({"ASKING"});
    batch.push_back(cmd);
    auto pool = PoolFor(route.node);
    if (!pool) return ClosedError();
    bool sent = false;
    auto replies = pool->Exchange(ctx, batch, &sent);
    if (!replies.ok()) {
      if (ctx.Done()) return std::move(replies).error();
      // Only a command that never left may be sent elsewhere; the map is
      // reloaded either way, since the node may have failed over.
      RefreshSoon(ctx);
      // A command that was sent may have run even though its reply was lost, and repeating an
      // INCR, say, could count twice.
      if (sent || attempt == kMaxRedirects) return std::move(replies).error();
      auto node = NodeFor(ctx, slot);
      // The failed exchange is the more useful cause, so its error is returned rather than that of
      // the lookup.
      if (!node.ok()) return std::move(replies).error();
      route = {*node, false};
      continue;
    }
    Reply reply = std::move(replies->back());
    if (auto redirect = ParseRedirect(reply, route.node)) {
      // During an ASK the slot still belongs to the old node, so the map stays as it is.
      if (!redirect->ask) LearnMoved(ctx, redirect->slot, redirect->node);
      route = {redirect->node, redirect->ask};
      last = std::move(reply);
      continue;
    }
    if (IsTryAgain(reply)) {
      // The route is left alone, including its asking flag, so the retry goes to the same node
      // with the same prefix.
      Pause(ctx, kTryAgainPause);
      last = std::move(reply);
      continue;
    }
    return reply;
  }
  return InternalError(Sprintf(kTooManyRedirects, last.str));
}

namespace {

// One command as sent to one node: a whole command of the caller, or the
// part of a split DEL/EXISTS-like command that names the keys of one slot.
struct Part {
  size_t cmd = 0;  // index of the caller's command
  Command command;
  std::optional<int> slot;
  Reply reply;
};

// The parts of `cmd` (the caller's command number `index`), in key order.
void SplitBySlot(size_t index, const Command& cmd, std::vector<Part>& parts) {
  // A command without keys gets no slot and is never split, because any_of is false for an empty
  // range and *first is not read.
  const std::vector<size_t> keys = CommandKeyIndexes(cmd);
  std::optional<int> first;
  if (!keys.empty()) first = KeySlot(cmd[keys.front()]);
  const bool split =
      IsCountingMultiKeyCommand(cmd) &&
      std::any_of(keys.begin(), keys.end(), [&](size_t k) { return KeySlot(cmd[k]) != *first; });
  // Multi-key commands that do not return a count also go out whole, routed by their first key, as
  // their replies could not be added up.
  if (!split) {
    parts.push_back({index, cmd, first, {}});
    return;
  }
  // With a and c in one slot and b in another, DEL a b c becomes DEL a c and DEL b. Only the name
  // and the keys are copied, and a repeated key is kept so that its count stays right. All parts
  // of one command are neighbours in parts, which Pipeline relies on when it merges replies.
  std::map<int, size_t> part_of_slot;
  for (size_t k : keys) {
    const int slot = KeySlot(cmd[k]);
    auto [it, added] = part_of_slot.emplace(slot, parts.size());
    if (added) parts.push_back({index, {cmd[0]}, slot, {}});
    parts[it->second].command.push_back(cmd[k]);
  }
}

}  // namespace

Result<Reply> ClusterClient::Execute(const Context& ctx, const Command& cmd) {
  const std::vector<size_t> keys = CommandKeyIndexes(cmd);
  // Such a command may span slots, and Pipeline already knows how to split it and sum the counts.
  // Pipeline continues with Run, not with this method, so there is no recursion.
  if (keys.size() > 1 && IsCountingMultiKeyCommand(cmd)) {
    auto replies = Pipeline(ctx, {cmd});
    if (!replies.ok()) return std::move(replies).error();
    return std::move(replies->front());
  }
  std::optional<int> slot;
  if (!keys.empty()) slot = KeySlot(cmd[keys.front()]);
  auto node = NodeFor(ctx, slot);
  if (!node.ok()) return std::move(node).error();
  return Run(ctx, cmd, slot, {*node, false});
}

Result<Reply> ClusterClient::Do(const Context& ctx, const Command& cmd) {
  if (auto err = ContextError(ctx)) return *err;
  auto reply = Execute(ctx, cmd);
  if (!reply.ok()) return reply;
  if (reply->IsError()) return ReplyError(*reply);
  return reply;
}

// Groups the parts by node, sends one batch per node in turn, reruns redirected parts singly, and
// puts the replies back in the caller's order. Error replies stay in the result. A returned error
// covers the whole call, though commands on nodes already visited may have run.
Result<std::vector<Reply>> ClusterClient::Pipeline(const Context& ctx,
                                                   const std::vector<Command>& cmds) {
  if (cmds.empty()) return std::vector<Reply>{};
  if (auto err = ContextError(ctx)) return *err;
  // Parts go to their nodes in the caller's order, so commands on one key
  // still run in that order.
  std::vector<Part> parts;
  for (size_t i = 0; i < cmds.size(); ++i) SplitBySlot(i, cmds[i], parts);
  std::map<std::string, std::vector<size_t>> by_node;
  for (size_t p = 0; p < parts.size(); ++p) {
    auto node = NodeFor(ctx, parts[p].slot);
    if (!node.ok()) return std::move(node).error();
    by_node[*node].push_back(p);
  }

  for (const auto& [node, indexes] : by_node) {
    std::vector<Command> batch;
    batch.reserve(indexes.size());
    for (size_t p : indexes) batch.push_back(parts[p].command);
    auto pool = PoolFor(node);
    if (!pool) return ClosedError();
    bool sent = false;
    auto replies = pool->Exchange(ctx, batch, &sent);
    if (!replies.ok()) {
      // If the batch was sent, some of its commands may have run, so none of them is repeated.
      if (sent || ctx.Done()) return std::move(replies).error();
      // The node could not be reached: each part finds its way alone.
      RefreshSoon(ctx);
      for (size_t p : indexes) {
        auto node_now = NodeFor(ctx, parts[p].slot);
        if (!node_now.ok()) return std::move(node_now).error();
        auto reply = Run(ctx, parts[p].command, parts[p].slot, {*node_now, false});
        if (!reply.ok()) return std::move(reply).error();
        parts[p].reply = std::move(*reply);
      }
      continue;
    }
    for (size_t j = 0; j < indexes.size(); ++j) {
      Part& part = parts[indexes[j]];
      Reply& reply = (*replies)[j];
      std::optional<Route> again;
      // The other replies of the batch stand; just this part is sent again through Run, which
      // follows any further redirections.
      if (auto redirect = ParseRedirect(reply, node)) {
        if (!redirect->ask) LearnMoved(ctx, redirect->slot, redirect->node);
        again = Route{redirect->node, redirect->ask};
      } else if (IsTryAgain(reply)) {
        Pause(ctx, kTryAgainPause);
        again = Route{node, false};
      }
      if (!again) {
        part.reply = std::move(reply);
        continue;
      }
      auto rerun = Run(ctx, part.command, part.slot, *again);
      if (!rerun.ok()) return std::move(rerun).error();
      part.reply = std::move(*rerun);
    }
  }

  // Whole commands take their reply; split ones add up their parts' counts
  // (the first error reply of a part is the command's reply).
  std::vector<Reply> out(cmds.size());
  std::vector<bool> split(cmds.size(), false);
  for (size_t p = 0; p < parts.size(); ++p) {
    const size_t i = parts[p].cmd;
    // A part is whole when neither neighbour belongs to the same command. For GET x and a DEL
    // split in two, the cmd values are 0, 1, 1: the first is whole, the others are summed.
    const bool whole =
        (p == 0 || parts[p - 1].cmd != i) && (p + 1 == parts.size() || parts[p + 1].cmd != i);
    if (whole) {
      out[i] = std::move(parts[p].reply);
      continue;
    }
    if (!split[i]) {
      split[i] = true;
      out[i] = Reply::Integer(0);
    }
    if (out[i].IsError()) continue;
    // An error reply is not an integer and so replaces the sum; the check above then skips the
    // command's remaining parts. Without an error, counts of 2 and 1 give 0 + 2 + 1 = 3.
    if (parts[p].reply.type != ReplyType::kInteger) {
      out[i] = std::move(parts[p].reply);
    } else {
      out[i].integer += parts[p].reply.integer;
    }
  }
  return out;
}

// Runs the commands as one MULTI/EXEC on one node, since a transaction cannot span nodes. The loop
// follows the same retry rules as Run, but always resends the transaction as a whole.
Result<std::vector<Reply>> ClusterClient::TxPipeline(const Context& ctx,
                                                     const std::vector<Command>& cmds) {
  if (cmds.empty()) return std::vector<Reply>{};
  if (auto err = ContextError(ctx)) return *err;
  std::optional<int> slot;
  for (const Command& cmd : cmds) {
    for (size_t k : CommandKeyIndexes(cmd)) {
      const int s = KeySlot(cmd[k]);
      // Refused before anything is sent. Commands without keys do not count, and if none has a
      // key, any node will do.
      if (slot && *slot != s) return InternalError(kCrossSlotTransaction);
      slot = s;
    }
  }
  auto node = NodeFor(ctx, slot);
  if (!node.ok()) return std::move(node).error();
  Route route{*node, false};
  std::string last;
  for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
    std::vector<Command> prefix;
    if (route.asking) prefix.push_back({"ASKING"});
    auto pool = PoolFor(route.node);
    if (!pool) return ClosedError();
    bool sent = false;
    auto replies = pool->Exchange(ctx, TransactionCommands(cmds, prefix), &sent);
    if (!replies.ok()) {
      if (ctx.Done()) return std::move(replies).error();
      RefreshSoon(ctx);
      if (sent || attempt == kMaxRedirects) return std::move(replies).error();
      auto node_now = NodeFor(ctx, slot);
      if (!node_now.ok()) return std::move(replies).error();
      route = {*node_now, false};
      continue;
    }
    // All commands share the slot: the first redirected one tells where to go.
    std::optional<Route> again;
    // Replies are the prefix, MULTI, one per queued command, then EXEC. With ASKING and two
    // commands that is five replies, and i runs over 2 and 3. A command refused while queuing
    // makes EXEC abort, so nothing ran and all of it can go again.
    for (size_t i = prefix.size() + 1; i + 1 < replies->size() && !again; ++i) {
      const Reply& queued = (*replies)[i];
      if (auto redirect = ParseRedirect(queued, route.node)) {
        if (!redirect->ask) LearnMoved(ctx, redirect->slot, redirect->node);
        again = Route{redirect->node, redirect->ask};
        last = queued.str;
      } else if (IsTryAgain(queued)) {
        Pause(ctx, kTryAgainPause);
        again = route;
        last = queued.str;
      }
    }
    // EXEC itself answers TRYAGAIN when the keys are split by a migration;
    // nothing ran, so the transaction may be sent again.
    if (!again && IsTryAgain(replies->back())) {
      Pause(ctx, kTryAgainPause);
      again = route;
      last = replies->back().str;
    }
    if (!again) return TransactionReplies(*replies, prefix.size());
    route = *again;
  }
  return InternalError(Sprintf(kTooManyRedirects, last));
}

// PING has no key, so this checks one node of the map, not the whole cluster. It also loads the
// map if needed.
Status ClusterClient::Ping(const Context& ctx) {
  auto reply = Do(ctx, {"PING"});
  if (!reply.ok()) return std::move(reply).error();
  if (reply->type != ReplyType::kStatus || reply->str != "PONG") {
    return InternalError(Sprintf(kUnexpectedPing, ToString(*reply)));
  }
  return Ok();
}

// Setting the flag under the lock stops PoolFor from adding pools, so the copy is complete. The
// pools are closed after the lock is released, so that callers waiting for mu_ are not held up. A
// second call returns the closed error.
Status ClusterClient::Close() {
  std::map<std::string, std::shared_ptr<Pool>> pools;
  {
    std::unique_lock lock(mu_);
    if (closed_) return ClosedError();
    closed_ = true;
    pools = pools_;
  }
  for (auto& [node, pool] : pools) pool->Close();
  return Ok();
}

}  // namespace service::redis
