#pragma once
// Results. Every value comes back in the server's text form; a row set holds
// its whole result, so the connection it ran on is free again as soon as the
// call returns.

#include <charconv>
#include <concepts>
#include <limits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "helpers/res.h"

struct pg_result;  // libpq's result, kept out of this header

namespace tulmar::dbl {

// "no rows in result set": Row::Scan found no row. Matched with Is().
extern const helpers::Error ErrNoRows;

// A statement error the server reported; Error::As<PgError>() finds it.
struct PgError {
  std::string Severity;  // "ERROR", "FATAL"
  std::string Code;      // SQLSTATE, "23505"
  std::string Message;
  std::string Detail;
  std::string Hint;
  std::string SchemaName;
  std::string TableName;
  std::string ColumnName;
  std::string ConstraintName;
};

// The server refused a row for a unique index (SQLSTATE 23505).
inline bool IsUniqueViolation(const helpers::Error& e) {
  const PgError* pe = e.As<PgError>();
  return pe != nullptr && pe->Code == "23505";
}

// The server's summary of a statement: "INSERT 0 3", "UPDATE 2", "SELECT 1".
class CommandTag {
 public:
  CommandTag() = default;
  explicit CommandTag(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  // The rows the statement touched (the tag's last number), 0 when it has none.
  int64_t RowsAffected() const;

 private:
  std::string text_;
};

struct FieldDescription {
  std::string Name;
  uint32_t DataTypeOID = 0;
};

namespace detail {
using ResultPtr = std::shared_ptr<pg_result>;
// Takes ownership of a libpq result.
ResultPtr AdoptResult(pg_result* r);
}  // namespace detail

// A row set: Next() moves to the next row (false at the end), the current
// row's values are read by column position. Close() may be called any number
// of times; a closed set has no rows.
class Rows {
 public:
  Rows() = default;
  explicit Rows(detail::ResultPtr result);

  bool Next();
  const std::vector<FieldDescription>& FieldDescriptions() const { return fields_; }
  int NumFields() const { return static_cast<int>(fields_.size()); }
  // Rows of the whole set.
  int NumRows() const { return nrows_; }
  // Of the current row; col in [0, NumFields()).
  bool IsNull(int col) const;
  // The text of a column of the current row; empty for NULL.
  std::string_view Value(int col) const;
  // Fills the targets from the current row's columns in order: std::string,
  // std::optional<std::string>, bool, integers, double.
  template <class... T>
  helpers::Error Scan(T*... dest) const;
  // The error that ended the set, if any.
  const helpers::Error& Err() const { return err_; }
  const CommandTag& Tag() const { return tag_; }
  void Close();

 private:
  detail::ResultPtr res_;
  std::vector<FieldDescription> fields_;
  int row_ = -1;
  int nrows_ = 0;
  CommandTag tag_;
  helpers::Error err_;
};

// The first row of a statement's result.
class Row {
 public:
  Row(helpers::Res<Rows> r) : rows_(std::move(r.partial())), err_(r.err()) {}  // NOLINT

  // Fills the targets from the first row; ErrNoRows when there is none, the
  // statement's error when it failed.
  template <class... T>
  helpers::Error Scan(T*... dest) {
    if (err_) return err_;
    if (!rows_.Next()) {
      rows_.Close();
      return ErrNoRows;
    }
    helpers::Error e = rows_.Scan(dest...);
    rows_.Close();
    return e;
  }
  // The statement's error, if it failed.
  const helpers::Error& Err() const { return err_; }

 private:
  Rows rows_;
  helpers::Error err_;
};

namespace detail {
helpers::Error ScanText(std::string_view v, bool null, std::string* dst);
helpers::Error ScanText(std::string_view v, bool null, std::optional<std::string>* dst);
helpers::Error ScanText(std::string_view v, bool null, bool* dst);
helpers::Error ScanText(std::string_view v, bool null, double* dst);
helpers::Error ScanInteger(std::string_view v, bool null, int64_t* dst, int64_t min, int64_t max);

template <std::integral T>
  requires(!std::same_as<T, bool>)
helpers::Error ScanText(std::string_view v, bool null, T* dst) {
  int64_t x = 0;
  helpers::Error e = ScanInteger(v, null, &x, static_cast<int64_t>(std::numeric_limits<T>::min()),
                                 static_cast<int64_t>(std::numeric_limits<T>::max()));
  if (!e) *dst = static_cast<T>(x);
  return e;
}
helpers::Error ScanCountMismatch(int fields, int dests);
helpers::Error ScanFailed(int col, const helpers::Error& e);
}  // namespace detail

template <class... T>
helpers::Error Rows::Scan(T*... dest) const {
  if (NumFields() != static_cast<int>(sizeof...(T)))
    return detail::ScanCountMismatch(NumFields(), static_cast<int>(sizeof...(T)));
  helpers::Error err;
  int col = 0;
  (
      [&] {
        if (err) return;
        helpers::Error e = detail::ScanText(Value(col), IsNull(col), dest);
        if (e) err = detail::ScanFailed(col, e);
        ++col;
      }(),
      ...);
  return err;
}

}  // namespace tulmar::dbl
