#pragma once
// transaction: the transaction runner of a DBL (its field Tx). It runs one
// unit of work in one PostgreSQL transaction:
//
//   Outcome o = d.Tx.Run([&](DBL& tx) -> Outcome {
//     if (auto err = tx.Tags.Insert(tag)) return {500, tag, err};
//     return {};
//   });
//
// The callback gets a DBL bound to the transaction: every repository of it
// works on that transaction, and it has no pool. The runner commits when the
// callback returns no error and rolls back on every other way out, an
// exception included (which passes on to the caller). It returns the
// callback's outcome unchanged when the callback fails; on success, and when
// begin, lock or commit fail, the status is 0 and there is no object. A lock
// type above 0 first takes a transaction-level advisory lock of exactly that
// key, released by the commit or rollback. Nothing is logged or retried.
//
// Any thread may run a transaction; the bound DBL serves its callback alone
// and must not be kept after it returns.

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "dbl/base.h"
#include "dbl/locks.h"
#include "dbl/pgx.h"
#include "ds/describe.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class DBL;

// What a unit of work concerns, for the error reply and the audit entry: a
// described value (a record, a list of records ...) or nothing.
class Object {
 public:
  Object() = default;
  Object(std::nullptr_t) {}  // NOLINT: nothing

  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Object> && !std::same_as<std::remove_cvref_t<T>, std::nullptr_t>)
  Object(T value)  // NOLINT: any described value converts
      : value_(std::make_shared<const T>(std::move(value))), type_(ds::TypeOf<T>()) {}

  bool empty() const { return value_ == nullptr; }
  // The value's description; nullptr when empty.
  const ds::TypeInfo* type() const { return type_; }
  const void* get() const { return value_.get(); }
  // The value when it is a T, else nullptr.
  template <class T>
  const T* As() const {
    return type_ == ds::TypeOf<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }

 private:
  std::shared_ptr<const void> value_;
  const ds::TypeInfo* type_ = nullptr;
};

// A unit of work's result: an HTTP-like status chosen by the callback, the
// object a failure concerns, and the error.
struct Outcome {
  int status = 0;
  Object object;
  helpers::Error err;
};

using Work = std::function<Outcome(DBL&)>;

// Actions that wait for a commit; see DBL::AfterCommit.
using AfterCommitActions = std::vector<std::function<void()>>;

class transaction : public base {
 public:
  Outcome Run(const Work& work);
  // Gives up at once, with ErrLockTaken wrapped as "...: <lock>", when
  // another transaction holds the lock; the work is then not run.
  Outcome RunWithLock(LockType lock, const Work& work);
  // Waits, without a time limit, until the lock is granted.
  Outcome RunWithLockWait(LockType lock, const Work& work);
  // A bare transaction on the handle (a savepoint on a transaction).
  helpers::Res<std::unique_ptr<PgxTx>> Begin();

  // Where actions of a committed unit go when this runner itself works on a
  // transaction (the outer commit runs them); null for the main handle.
  AfterCommitActions* pending = nullptr;

 private:
  Outcome run(LockType lock, bool wait, const Work& work);
};

}  // namespace tulmar::dbl
