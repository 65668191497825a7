#pragma once

#include <string_view>

#include "service/config/source.h"
#include "service/context/context.h"
#include "service/errors/result.h"
#include "service/etcd/client.h"

namespace service::config {

// Every etcd entry whose key begins with `prefix`, in key order, each value
// decoded in the format named by the text after the last "." of its key and
// merged over the entries before it.
Result<Tree> ReadEtcdSource(etcd::Client& client, const Context& ctx, std::string_view prefix);

}  // namespace service::config
