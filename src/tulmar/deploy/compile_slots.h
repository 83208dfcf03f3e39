#pragma once
// The compile slots: one slot per agent id, held by one compile request at
// a time, so that within this process an agent never has two compile
// requests outstanding, whichever deploy, validate, compile or rollback
// sent them. Other server instances keep their own.
//
// A slot is made on first use and kept for the life of the process. Safe
// from any thread; a wait for a slot blocks only the waiting thread.

#include <cstdint>

namespace tulmar::tulmar {

// Takes the agent's slot, making it when missing; waits, without a time
// limit, while another holder has it.
void acquireCompileSem(int64_t agentID);
// Frees the agent's slot; nothing when the agent has none or it is free.
void releaseCompileSem(int64_t agentID);

// Holds the agent's slot from construction until release() or
// destruction, whichever comes first.
class compileSlot {
 public:
  explicit compileSlot(int64_t agentID) : agentID_(agentID) { acquireCompileSem(agentID_); }
  ~compileSlot() { release(); }
  compileSlot(const compileSlot&) = delete;
  compileSlot& operator=(const compileSlot&) = delete;

  void release() {
    if (held_) releaseCompileSem(agentID_);
    held_ = false;
  }

 private:
  int64_t agentID_;
  bool held_ = true;
};

}  // namespace tulmar::tulmar
