/*
 * Reads batch results, quotes identifiers, feeds in-memory rows to a copy and rolls back a
 * transaction at scope exit. Batch readers share one cursor, so each read consumes an item, failed
 * or not.
 */
#include "dbl/pgx.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

const Error ErrTxClosed = Error::New("tx is closed");
const Error ErrTxCommitRollback = Error::New("commit unexpectedly resulted in rollback");

Res<Rows> BatchResults::NextItem() {
  if (next_ >= items_.size()) {
    // With no item left, the batch-wide error wins over the generic one.
    if (err_) return err_;
    return Error::New("no more results in batch");
  }
  Item& it = items_[next_++];
  if (it.err) return it.err;
  return std::move(it.rows);
}

Res<CommandTag> BatchResults::Exec() {
  auto r = NextItem();
  if (!r.ok()) return r.err();
  return r->Tag();
}

Res<Rows> BatchResults::Query() { return NextItem(); }

Row BatchResults::QueryRow() { return Row(NextItem()); }

Error BatchResults::Close() {
  // Moves the cursor to the end; the error scan below still covers items already read.
  for (; next_ < items_.size(); ++next_) items_[next_].rows.Close();
  if (err_) return err_;
  for (const auto& it : items_)
    if (it.err) return it.err;
  return {};
}

std::string Identifier::Sanitize() const {
  std::string out;
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (i > 0) out += '.';
    out += '"';
    for (char c : parts_[i]) {
      if (c == '\0') continue;
      // Doubles an embedded quote: a"b becomes "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

namespace {
class RowsSource final : public CopySource {
 public:
  explicit RowsSource(std::vector<Args> rows) : rows_(std::move(rows)) {}
  bool Next() override { return ++pos_ < rows_.size(); }
  Res<Args> Values() override { return rows_[pos_]; }
  Error Err() const override { return {}; }

 private:
  std::vector<Args> rows_;
  // The first Next() wraps this to 0.
  size_t pos_ = static_cast<size_t>(-1);
};
}  // namespace

std::unique_ptr<CopySource> CopyFromRows(std::vector<Args> rows) {
  return std::make_unique<RowsSource>(std::move(rows));
}

// A destructor cannot return the error, so it is dropped.
RollbackGuard::~RollbackGuard() { (void)tx_.Rollback(Context::Background()); }

}  // namespace tulmar::dbl
