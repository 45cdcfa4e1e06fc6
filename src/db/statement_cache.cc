#include "db/statement_cache.h"

namespace yolvanex::db::internal {

std::optional<StatementCache::Entry> StatementCache::Take(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return std::nullopt;
  Order::iterator node = it->second;
  index_.erase(it);
  Entry entry = std::move(*node);
  order_.erase(node);
  return entry;
}

void StatementCache::Put(Entry entry) {
  if (limit_ == 0 || index_.contains(entry.sql)) {
    sqlite3_finalize(entry.stmt);
    return;
  }
  if (index_.size() >= limit_) {
    Entry& oldest = order_.front();
    index_.erase(oldest.sql);
    sqlite3_finalize(oldest.stmt);
    order_.pop_front();
  }
  order_.push_back(std::move(entry));
  index_.emplace(order_.back().sql, std::prev(order_.end()));
}

void StatementCache::Clear() {
  index_.clear();
  for (Entry& entry : order_) sqlite3_finalize(entry.stmt);
  order_.clear();
}

}  // namespace yolvanex::db::internal
