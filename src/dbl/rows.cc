/*
 * Reads a libpq result as text, one row at a time, and turns each text into a C++ value.
 * AdoptResult ties the result's release to a shared pointer; Rows keeps that pointer beside a
 * cursor that starts at -1, so Next() must succeed before IsNull() and Value() see a row.
 * Rows::Scan hands each column's text and null flag to the ScanText overload of its target, where
 * malformed text, or NULL for a target that cannot hold it, becomes an error.
 */
#include "dbl/rows.h"

#include <libpq-fe.h>

#include <cstdlib>

namespace tulmar::dbl {

using helpers::Error;
using helpers::Errorf;

const Error ErrNoRows = Error::New("no rows in result set");

int64_t CommandTag::RowsAffected() const {
  // The number is the tag's last word: "INSERT 0 3", "DELETE 2".
  size_t end = text_.size();
  size_t start = end;
  while (start > 0 && text_[start - 1] >= '0' && text_[start - 1] <= '9') --start;
  // For "DELETE 2" the scan stops at start 7, just behind the blank; "CREATE TABLE" ends in no
  // digit and gives 0.
  if (start == end || (start > 0 && text_[start - 1] != ' ')) return 0;
  int64_t n = 0;
  std::from_chars(text_.data() + start, text_.data() + end, n);
  return n;
}

namespace detail {
ResultPtr AdoptResult(pg_result* r) { return ResultPtr(r, [](pg_result* p) { PQclear(p); }); }
}  // namespace detail

Rows::Rows(detail::ResultPtr result) : res_(std::move(result)) {
  if (!res_) return;
  PGresult* r = res_.get();
  const int n = PQnfields(r);
  fields_.reserve(n);
  for (int i = 0; i < n; ++i) fields_.push_back({PQfname(r, i), static_cast<uint32_t>(PQftype(r, i))});
  nrows_ = PQntuples(r);
  tag_ = CommandTag(PQcmdStatus(r));
}

bool Rows::Next() {
  if (!res_) return false;
  // The cursor parks at nrows_, so further calls keep returning false and the accessors see no
  // current row.
  if (row_ + 1 >= nrows_) {
    row_ = nrows_;
    return false;
  }
  ++row_;
  return true;
}

bool Rows::IsNull(int col) const {
  if (!res_ || row_ < 0 || row_ >= nrows_) return true;
  return PQgetisnull(res_.get(), row_, col) != 0;
}

std::string_view Rows::Value(int col) const {
  if (!res_ || row_ < 0 || row_ >= nrows_) return {};
  // The view points into the libpq result, so it must not outlive the last Rows that shares it.
  return std::string_view(PQgetvalue(res_.get(), row_, col),
                          static_cast<size_t>(PQgetlength(res_.get(), row_, col)));
}

void Rows::Close() {
  res_.reset();
  row_ = -1;
  nrows_ = 0;
}

namespace detail {

namespace {
Error NullInto(const char* type) { return Errorf("cannot scan NULL into {}", type); }
}  // namespace

Error ScanText(std::string_view v, bool null, std::string* dst) {
  if (null) return NullInto("string");
  dst->assign(v);
  return {};
}

Error ScanText(std::string_view v, bool null, std::optional<std::string>* dst) {
  if (null)
    dst->reset();
  else
    dst->emplace(v);
  return {};
}

Error ScanText(std::string_view v, bool null, bool* dst) {
  if (null) return NullInto("bool");
  if (v == "t" || v == "true") {
    *dst = true;
  } else if (v == "f" || v == "false") {
    *dst = false;
  } else {
    return Errorf("invalid boolean text {}", v);
  }
  return {};
}

Error ScanText(std::string_view v, bool null, double* dst) {
  if (null) return NullInto("float");
  // strtod reads NaN and Infinity as the server writes them.
  std::string s(v);
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // strtod needs the copy's terminating zero, and end must reach it: "1.5x" stops at the x and is
  // refused.
  if (s.empty() || end != s.c_str() + s.size()) return Errorf("invalid float text {}", v);
  *dst = d;
  return {};
}

Error ScanInteger(std::string_view v, bool null, int64_t* dst, int64_t min, int64_t max) {
  if (null) return NullInto("integer");
  int64_t x = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (ec != std::errc() || p != v.data() + v.size()) return Errorf("invalid integer text {}", v);
  // For an int16_t target the bounds are -32768 and 32767, so 40000 parses but is refused before
  // *dst changes.
  if (x < min || x > max) return Errorf("integer {} out of range", v);
  *dst = x;
  return {};
}

Error ScanCountMismatch(int fields, int dests) {
  return Errorf("number of field descriptions must equal number of destinations, got {} and {}",
                fields, dests);
}

Error ScanFailed(int col, const Error& e) { return Errorf("can't scan into dest[{}]: {}", col, e); }

}  // namespace detail
}  // namespace tulmar::dbl
