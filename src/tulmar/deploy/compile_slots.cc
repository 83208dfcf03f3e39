#include "tulmar/deploy/compile_slots.h"

#include <map>
#include <memory>
#include <mutex>

#include "tulmar/runtime/bounded_queue.h"

namespace tulmar::tulmar {

namespace {

// A slot is a queue of one place: taking it puts a token in, freeing it
// takes the token out.
using slot = BoundedQueue<char>;

struct compileSemMap {
  std::mutex mu;
  std::map<int64_t, std::unique_ptr<slot>> slots;
};

// One map for the process, never destroyed: detached deploys may still
// free a slot while the process exits.
compileSemMap& compileSem() {
  static auto* m = new compileSemMap;
  return *m;
}

slot* slotOf(int64_t agentID, bool make) {
  compileSemMap& m = compileSem();
  std::lock_guard lock(m.mu);
  auto it = m.slots.find(agentID);
  if (it != m.slots.end()) return it->second.get();
  if (!make) return nullptr;
  return m.slots.emplace(agentID, std::make_unique<slot>(1)).first->second.get();
}

}  // namespace

void acquireCompileSem(int64_t agentID) { slotOf(agentID, true)->Send(1); }

void releaseCompileSem(int64_t agentID) {
  if (slot* s = slotOf(agentID, false)) (void)s->TryReceive();
}

}  // namespace tulmar::tulmar
