/*
 * Runs a unit of work between begin and commit on a DBL built for that one transaction. The three
 * public runners differ in the lock arguments they pass to run.
 */
#include "dbl/transaction.h"

#include "dbl/dbl.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Errorf;

// Lock 0 skips the locking step in run, so wait has no effect here.
Outcome transaction::Run(const Work& work) { return run(0, false, work); }

Outcome transaction::RunWithLock(LockType lock, const Work& work) { return run(lock, false, work); }

Outcome transaction::RunWithLockWait(LockType lock, const Work& work) { return run(lock, true, work); }

helpers::Res<std::unique_ptr<PgxTx>> transaction::Begin() {
  if (db == nullptr) return Error::New("DB not initialized");
  return db->Begin(Context::Background());
}

Outcome transaction::run(LockType lock, bool wait, const Work& work) {
  if (db == nullptr) return {0, {}, Error::New("DB not initialized")};
  const Context ctx = Context::Background();
  auto begun = db->Begin(ctx);
  if (!begun.ok()) return {0, {}, begun.err()};
  std::unique_ptr<PgxTx> tx = std::move(*begun);
  // Declared after tx, so it is destroyed first, while the transaction still exists; it covers the
  // early returns below and exceptions from work.
  RollbackGuard guard(*tx);

  if (lock > 0) {
    if (wait) {
      if (auto r = tx->Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {lock}); !r.ok()) return {0, {}, r.err()};
    } else {
      bool granted = false;
      if (Error e = tx->QueryRow(ctx, "SELECT pg_try_advisory_xact_lock($1)", {lock}).Scan(&granted))
        return {0, {}, e};
      if (!granted) return {0, {}, Errorf("{}: {}", ErrLockTaken, lock)};
    }
  }

  AfterCommitActions actions;
  DBL bound;
  bound.debug = debug;
  bound.dbName = dbName;
  bound.heartbeats = heartbeats;
  // The actions live in this stack frame, one reason bound must not outlive the call.
  bound.afterCommit_ = &actions;
  bound.loadModels(tx.get());

  Outcome out = work(bound);
  // Returning before the commit also drops the collected actions without running them.
  if (out.err) return out;
  if (Error e = tx->Commit(ctx)) return {0, {}, e};

  if (pending != nullptr) {
    // A savepoint was released: the actions wait for the outer commit.
    for (auto& a : actions) pending->push_back(std::move(a));
  } else {
    for (auto& a : actions) a();
  }
  return {};
}

}  // namespace tulmar::dbl
