#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "service/redis/client.h"
#include "service/redis/connection.h"

namespace service::redis {

// A Redis Cluster client. It learns which master serves each hash slot with
// CLUSTER SLOTS (from any reachable known node), sends each command to the
// master of its first key's slot, follows MOVED (updating its map) and ASK
// (ASKING, then the command, once) redirections, and keeps one pool per node.
class ClusterClient : public Client {
 public:
  // Most redirections followed for one command.
  static constexpr int kMaxRedirects = 5;

  ClusterClient(std::vector<Address> seeds, ConnectionOptions options, size_t pool_size);

  Result<Reply> Do(const Context& ctx, const Command& cmd) override;
  // Commands are grouped per node, each group sent together; replies come
  // back in the order of `cmds`.
  Result<std::vector<Reply>> Pipeline(const Context& ctx,
                                      const std::vector<Command>& cmds) override;
  Result<std::vector<Reply>> TxPipeline(const Context& ctx,
                                        const std::vector<Command>& cmds) override;
  Status Ping(const Context& ctx) override;
  Status Close() override;

 private:
  // Where to send a command; `asking` for the node named by an ASK redirection.
  struct Route {
    std::string node;
    bool asking = false;
  };

  // Runs one command: a DEL/EXISTS-like command whose keys span several
  // slots is split per slot and its counts added. Error replies are replies.
  Result<Reply> Execute(const Context& ctx, const Command& cmd);
  // Sends `cmd` along `route` and follows redirections.
  Result<Reply> Run(const Context& ctx, const Command& cmd, std::optional<int> slot, Route route);

  Status EnsureSlots(const Context& ctx);
  // Reads the slot map from the first known node that answers. Call with
  // refresh_mu_ held.
  Status LoadSlots(const Context& ctx);
  // Reloads the map unless another caller is doing it or did it very recently.
  void RefreshSoon(const Context& ctx);
  void LearnMoved(const Context& ctx, int slot, const std::string& node);
  Result<std::string> NodeForSlot(const Context& ctx, int slot);
  Result<std::string> AnyNode(const Context& ctx);
  Result<std::string> NodeFor(const Context& ctx, std::optional<int> slot);
  std::shared_ptr<Pool> PoolFor(const std::string& node);

  const std::vector<std::string> seeds_;
  const ConnectionOptions options_;
  const size_t pool_size_;

  std::mutex refresh_mu_;        // one slot-map load at a time
  Clock::time_point last_load_;  // guarded by refresh_mu_

  mutable std::shared_mutex mu_;
  std::vector<std::string> slots_;  // master node per slot; empty until first loaded
  std::map<std::string, std::shared_ptr<Pool>> pools_;
  bool closed_ = false;
};

}  // namespace service::redis
