#pragma once
// Internal to the package: the books of one connection's prepared
// statements. A statement text with arguments is prepared once under a name
// of its own ("tulmar_s<N>") and run by that name afterwards; the least
// recently used entry goes once the cache is full. The cache only keeps the
// books: the connection prepares, runs and deallocates.
//
// A name is never given twice on one connection, so a name still waiting
// for its DEALLOCATE never clashes with a new statement. Not thread-safe: it
// belongs to its connection.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tulmar::dbl::detail {

class StatementCache {
 public:
  // A capacity of 0 turns the cache off: nothing is ever added. The pool's
  // configuration gives it (PoolConfig::StatementCacheCapacity).
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}

  bool enabled() const { return capacity_ > 0; }
  size_t capacity() const { return capacity_; }
  size_t size() const { return lru_.size(); }

  // The name `sql` is prepared under, now the most recently used; nullopt
  // when it is not in the cache.
  std::optional<std::string> Find(std::string_view sql);
  // Names a new statement for `sql` (not in the cache) and makes it the most
  // recently used. Beyond the capacity the least recently used entry leaves
  // and its name waits for DEALLOCATE.
  std::string Add(std::string_view sql);
  // Drops the entry of `sql` if it still has `name`. `on_server`: the server
  // holds the statement, so its name waits for DEALLOCATE.
  void Drop(std::string_view sql, std::string_view name, bool on_server);
  // Drops every entry; their names wait for DEALLOCATE.
  void DropAll();
  // The server dropped every statement itself (DISCARD ALL, DEALLOCATE
  // ALL): nothing is left to deallocate either.
  void Forget();

  // Names that wait for DEALLOCATE, oldest first.
  size_t Evicted() const { return evicted_.size(); }
  std::vector<std::string> TakeEvicted();

 private:
  struct Entry {
    std::string sql;
    std::string name;
  };
  using List = std::list<Entry>;  // the front was used last

  size_t capacity_;
  uint64_t next_ = 0;
  List lru_;
  // Keys view the texts held by the list nodes.
  std::unordered_map<std::string_view, List::iterator> index_;
  std::vector<std::string> evicted_;
};

}  // namespace tulmar::dbl::detail
