/*
 * Builds one configuration tree from the etcd entries under a prefix, or returns the first error:
 * one unreadable entry discards what was merged before it.
 */
#include "service/config/etcd_source.h"

#include <utility>

namespace service::config {

Result<Tree> ReadEtcdSource(etcd::Client& client, const Context& ctx, std::string_view prefix) {
  auto entries = client.GetPrefix(ctx, prefix);
  if (!entries.ok()) return std::move(entries).error();
  Tree out = Tree::object();
  for (const auto& kv : *entries) {
    auto tree = ParseDocument(kv.key, FormatOf(kv.key), kv.value);
    if (!tree.ok()) return std::move(tree).error();
    MergeInto(out, *tree);
  }
  return out;
}

}  // namespace service::config
