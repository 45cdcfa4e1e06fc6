#pragma once

// The prepared statements of one connection that are not in use, by their
// SQL text, with the least recently used one given up first when the cache
// is full: a connection that ran many statements once (migrations, start-up
// checks) still keeps the ones its requests run over and over.

#include <sqlite3.h>

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace yolvanex::db::internal {

class StatementCache {
 public:
  explicit StatementCache(size_t limit) : limit_(limit) {}
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
  };

  // Takes the statement of `sql` out of the cache: a statement in use is not
  // in it, so a nested query with the same text prepares its own.
  std::optional<Entry> Take(std::string_view sql);
  // Keeps `entry` as the most recently used; finalizes it instead when the
  // cache already holds its text, and the least recently used one when the
  // cache is full.
  void Put(Entry entry);
  // Finalizes every statement.
  void Clear();
  size_t size() const { return index_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Order = std::list<Entry>;
  using Index = std::unordered_map<std::string_view, Order::iterator, Hash, std::equal_to<>>;

  // Takes a spare list node (or a new one) holding `entry` to the end of
  // order_, and indexes it with a spare index node (or a new one).
  void Append(Entry entry);

  size_t limit_;
  Order order_;  // least recently used first
  // Keys view the text of their entry in order_, whose nodes never move.
  Index index_;
  // The nodes of the statements out in use, kept for their return: a hot
  // statement goes out and comes back on every query, and so costs no
  // allocation.
  Order spare_;
  std::vector<Index::node_type> spare_keys_;
};

}  // namespace yolvanex::db::internal
