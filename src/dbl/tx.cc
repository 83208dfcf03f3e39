// Transactions over one connection. A nested transaction is a savepoint of
// its parent's.

#include "dbl/pgconn.h"

namespace tulmar::dbl::detail {

using helpers::Error;
using helpers::Res;

namespace {

// conn_ is borrowed and carries the statements; owner_ is handed only to the real transaction,
// since Begin passes nullptr to a nested one, so ending a savepoint leaves the connection with its
// parent.
class TxImpl final : public PgxTx {
 public:
  // savepoint 0: the real transaction; otherwise the savepoint sp_<n>.
  TxImpl(PgConn* conn, std::unique_ptr<Connection> owner, int savepoint, int* counter)
      : conn_(conn), owner_(std::move(owner)), savepoint_(savepoint),
        counter_(counter ? counter : &own_counter_) {}

  ~TxImpl() override {
    // An object dropped without Commit or Rollback undoes its work here. After either call closed_
    // is set and nothing more is sent. The error is discarded because a destructor cannot return
    // it.
    if (!closed_) (void)Rollback(Context::Background());
  }

  Res<std::unique_ptr<PgxTx>> Begin(const Context& ctx) override {
    if (closed_) return ErrTxClosed;
    // The whole tree of transactions shares one counter, so names do not repeat: the first nested
    // one is sp_1, one begun inside it sp_2, a later sibling sp_3. A failed savepoint statement
    // still uses up its number.
    const int n = ++*counter_;
    auto r = conn_->Exec(ctx, fmt::format("savepoint sp_{}", n), {});
    if (!r.ok()) return r.err();
    return std::unique_ptr<PgxTx>(new TxImpl(conn_, nullptr, n, counter_));
  }

  Res<int64_t> CopyFrom(const Context& ctx, const Identifier& table,
                        const std::vector<std::string>& columns, CopySource& rows) override {
    if (closed_) return ErrTxClosed;
    return conn_->CopyFrom(ctx, table, columns, rows);
  }

  Res<CommandTag> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    if (closed_) return ErrTxClosed;
    return conn_->Exec(ctx, sql, args);
  }

  Res<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    if (closed_) return ErrTxClosed;
    return conn_->Query(ctx, sql, args);
  }

  BatchResults SendBatch(const Context& ctx, const Batch& batch) override {
    if (closed_) return BatchResults(ErrTxClosed);
    return conn_->SendBatch(ctx, batch);
  }

  Error Commit(const Context& ctx) override {
    if (closed_) return ErrTxClosed;
    Error err;
    // Releasing a savepoint hands its changes to the parent, whose own rollback still undoes them.
    if (savepoint_ > 0) {
      err = conn_->Exec(ctx, fmt::format("release savepoint sp_{}", savepoint_), {}).err();
    } else {
      auto tag = conn_->Exec(ctx, "commit", {});
      // COMMIT of a failed transaction answers ROLLBACK instead of failing.
      if (!tag.ok())
        err = tag.err();
      else if (tag->String() == "ROLLBACK")
        err = ErrTxCommitRollback;
    }
    // Runs after an error too, so a failed Commit cannot be retried: the next call gets
    // ErrTxClosed.
    End();
    return err;
  }

  Error Rollback(const Context& ctx) override {
    if (closed_) return ErrTxClosed;
    // Rolling back to a savepoint undoes only what followed it and lets the parent carry on, even
    // after a failed statement inside.
    Error err = savepoint_ > 0
                    ? conn_->Exec(ctx, fmt::format("rollback to savepoint sp_{}", savepoint_), {}).err()
                    : conn_->Exec(ctx, "rollback", {}).err();
    End();
    return err;
  }

 private:
  void End() {
    closed_ = true;
    // Back to the pool, or closed when the transaction did not end cleanly.
    owner_.reset();
  }

  PgConn* conn_;
  std::unique_ptr<Connection> owner_;
  int savepoint_;
  int own_counter_ = 0;
  // In a nested transaction this points into the root's own_counter_, so the root has to outlive
  // it.
  int* counter_;
  bool closed_ = false;
};

}  // namespace

Res<std::unique_ptr<PgxTx>> BeginTx(const Context& ctx, PgConn* conn,
                                    std::unique_ptr<Connection> owner) {
  auto r = conn->Exec(ctx, "begin", {});
  if (!r.ok()) return r.err();  // the owner goes back (or is closed) here
  return std::unique_ptr<PgxTx>(new TxImpl(conn, std::move(owner), 0, nullptr));
}

}  // namespace tulmar::dbl::detail
