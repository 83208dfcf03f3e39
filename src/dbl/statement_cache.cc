/*
 * Keeps entries in a list ordered by use and finds them through an index from statement text to
 * list node. Entries that leave pass their names to evicted_, unless the server no longer holds
 * them, and TakeEvicted hands those names over and empties it.
 */
#include "dbl/statement_cache.h"

#include <utility>

namespace tulmar::dbl::detail {

std::optional<std::string> StatementCache::Find(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->name;
}

std::string StatementCache::Add(std::string_view sql) {
  lru_.push_front(Entry{std::string(sql), "tulmar_s" + std::to_string(++next_)});
  // The key must view the node's own text, not `sql`, which may be gone after the call.
  index_[lru_.front().sql] = lru_.begin();
  while (lru_.size() > capacity_) {
    Entry& old = lru_.back();
    // The index entry goes first, because its key views text in the node.
    index_.erase(old.sql);
    evicted_.push_back(std::move(old.name));
    lru_.pop_back();
  }
  // With capacity 0 the new entry itself left again; callers do not add then.
  return lru_.empty() ? evicted_.back() : lru_.front().name;
}

void StatementCache::Drop(std::string_view sql, std::string_view name, bool on_server) {
  auto it = index_.find(sql);
  if (it == index_.end() || it->second->name != name) return;
  List::iterator node = it->second;
  index_.erase(it);
  if (on_server) evicted_.push_back(std::move(node->name));
  lru_.erase(node);
}

void StatementCache::DropAll() {
  index_.clear();
  // Least recently used first, as eviction would have sent them.
  for (auto it = lru_.rbegin(); it != lru_.rend(); ++it) evicted_.push_back(std::move(it->name));
  lru_.clear();
}

void StatementCache::Forget() {
  index_.clear();
  lru_.clear();
  evicted_.clear();
}

std::vector<std::string> StatementCache::TakeEvicted() { return std::exchange(evicted_, {}); }

}  // namespace tulmar::dbl::detail
