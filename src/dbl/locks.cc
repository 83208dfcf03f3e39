#include <zlib.h>

#include "dbl/dbl.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

const Error ErrLockTaken = Error::New("transaction lock already acquired");

namespace {

constexpr helpers::Duration kLockTimeout{5 * helpers::Duration::kSecond};
constexpr helpers::Duration kUnlockTimeout{2 * helpers::Duration::kSecond};

void CountDeadline(const Error& err) {
  if (err.Is(ErrDeadlineExceeded)) connectionExhaustedCounter.fetch_add(1);
}

}  // namespace

LockType GenerateAdvisoryLockIDOf(std::initializer_list<std::string_view> parts) {
  // The CRC of the parts one after the other is that of their concatenation.
  uLong crc = crc32_z(0L, Z_NULL, 0);
  for (std::string_view p : parts) crc = crc32_z(crc, reinterpret_cast<const Bytef*>(p.data()), p.size());
  const uint32_t id = static_cast<uint32_t>(crc) * 1486364155u;
  return static_cast<LockType>(id);
}

Res<std::unique_ptr<Connection>> DBL::AcquireAdvisoryLock(LockType type) const {
  if (!db) return Error::New("DB not initialized");
  // One limit for taking the connection and for the lock statement.
  const Context ctx = Context::WithTimeout(kLockTimeout);
  auto conn = db->Acquire(ctx);
  if (!conn.ok()) {
    CountDeadline(conn.err());
    return Errorf("failed to acquire DB connection: {}", conn.err());
  }
  bool locked = false;
  Error err = (*conn)->QueryRow(ctx, "SELECT pg_try_advisory_lock($1)", {kSessionLockBase + type})
                  .Scan(&locked);
  if (err) {
    CountDeadline(err);
    // The statement may have taken the lock before it failed, and a session
    // lock outlives its statement: closing the connection is the only sure
    // way to let it go.
    (*conn)->Destroy();
    return Errorf("failed to acquire advisory lock (lockID: {}): {}", type, err);
  }
  if (!locked) {
    (*conn)->Release();
    return Errorf("{}: {}", ErrLockTaken, type);
  }
  return std::move(*conn);
}

Error DBL::ReleaseAdvisoryLock(std::unique_ptr<Connection> conn, LockType type) const {
  if (!conn) return Error::New("connection is nil, cannot release advisory lock");
  const Context ctx = Context::WithTimeout(kUnlockTimeout);
  bool released = false;
  Error err =
      conn->QueryRow(ctx, "SELECT pg_advisory_unlock($1)", {kSessionLockBase + type}).Scan(&released);
  if (err) {
    CountDeadline(err);
    // Whether the unlock happened is unknown; the lock must not stay behind
    // on a pooled connection.
    conn->Destroy();
    return Errorf("failed to release advisory lock (lockID: {}): {}", type, err);
  }
  conn->Release();
  if (!released)
    return Errorf("failed to release lock, possibly not held by this session (lockID: {})", type);
  return {};
}

}  // namespace tulmar::dbl
