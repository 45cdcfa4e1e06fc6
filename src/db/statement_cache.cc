/*
 * Hands prepared statements out and takes them back: Take gives one to the caller, Put keeps it or
 * finalizes it. Each index key is a view of the string in its list node, so a node's text is
 * changed or freed only after its key has left the index.
 */
#include "db/statement_cache.h"

namespace yolvanex::db::internal {

std::optional<StatementCache::Entry> StatementCache::Take(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return std::nullopt;
  Order::iterator node = it->second;
  spare_keys_.push_back(index_.extract(it));
  Entry entry = std::move(*node);
  spare_.splice(spare_.end(), order_, node);
  return entry;
}

void StatementCache::Put(Entry entry) {
  // With a limit of 0 nothing is kept, and the eviction below can rely on a non-empty list.
  if (limit_ == 0 || index_.contains(entry.sql)) {
    sqlite3_finalize(entry.stmt);
    return;
  }
  if (index_.size() >= limit_) {
    spare_keys_.push_back(index_.extract(order_.front().sql));
    sqlite3_finalize(order_.front().stmt);
    order_.front() = Entry{};
    spare_.splice(spare_.end(), order_, order_.begin());
  }
  Append(std::move(entry));
}

void StatementCache::Append(Entry entry) {
  if (spare_.empty()) {
    order_.push_back(std::move(entry));
  } else {
    spare_.front() = std::move(entry);
    order_.splice(order_.end(), spare_, spare_.begin());
  }
  const Order::iterator last = std::prev(order_.end());
  if (spare_keys_.empty()) {
    index_.emplace(last->sql, last);
    return;
  }
  Index::node_type key = std::move(spare_keys_.back());
  spare_keys_.pop_back();
  // The key must view the node's own string: short text may live inside the string object, so a
  // view of the argument would dangle.
  key.key() = last->sql;
  key.mapped() = last;
  index_.insert(std::move(key));
}

void StatementCache::Clear() {
  index_.clear();
  spare_keys_.clear();
  for (Entry& entry : order_) sqlite3_finalize(entry.stmt);
  order_.clear();
  spare_.clear();
}

}  // namespace yolvanex::db::internal
