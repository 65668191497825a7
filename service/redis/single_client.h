#pragma once

#include <atomic>
#include <memory>

#include "service/redis/client.h"
#include "service/redis/connection.h"

namespace service::redis {

// Default number of pooled connections per server.
inline constexpr size_t kDefaultPoolSize = 10;

// A client of one server.
class SingleClient : public Client {
 public:
  SingleClient(Address address, ConnectionOptions options, size_t pool_size);

  Result<Reply> Do(const Context& ctx, const Command& cmd) override;
  Result<std::vector<Reply>> Pipeline(const Context& ctx,
                                      const std::vector<Command>& cmds) override;
  Result<std::vector<Reply>> TxPipeline(const Context& ctx,
                                        const std::vector<Command>& cmds) override;
  Status Ping(const Context& ctx) override;
  Status Close() override;

 private:
  Pool pool_;
  std::atomic<bool> closed_{false};
};

// Wraps `cmds` in MULTI ... EXEC, after `prefix` (such as ASKING).
std::vector<Command> TransactionCommands(const std::vector<Command>& cmds,
                                         const std::vector<Command>& prefix = {});

// The replies of the commands of a transaction, from the replies to
// TransactionCommands (`skip` leading ones belong to the prefix).
Result<std::vector<Reply>> TransactionReplies(const std::vector<Reply>& replies, size_t skip);

// The error of an error reply, for calls that return server errors as errors.
ResponseError ReplyError(const Reply& reply);

// Error of Close on a closed client.
ResponseError ClosedError();

}  // namespace service::redis
