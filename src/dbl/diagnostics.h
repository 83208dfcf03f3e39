#pragma once
// Statement fragments and their one-line text for log lines: a clause with
// question marks as placeholders and its arguments in placeholder order.
//
//   std::vector<queryStmt> f = {{"tags.org_id IN (?)", {std::vector<int64_t>{0, 7}}},
//                               {"tags.name = ?", {"web"}}};
//   queryStmtsText(f)  // tags.org_id IN ([0 7]) AND tags.name = web
//
// Nothing parses this text; it is for people reading logs.
//
// And the one question callers ask of a failed call: was the database
// reached at all (IsUnreachable)?

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dbl/args.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/time.h"

namespace tulmar::dbl {

// An argument of a fragment: the value as the statement sends it, and its
// default text form (numbers in decimal, texts as they are, true or false,
// a list as its elements' forms between [ and ] separated by blanks, a null
// value as <nil>).
class StmtArg {
 public:
  template <class T>
    requires std::constructible_from<Arg, const T&>
  StmtArg(const T& v) : arg_(v), text_(TextOf(v)) {}  // NOLINT: like the value

  const Arg& arg() const { return arg_; }
  const std::string& text() const { return text_; }

 private:
  static std::string TextOf(std::nullptr_t) { return "<nil>"; }
  static std::string TextOf(std::nullopt_t) { return "<nil>"; }
  static std::string TextOf(bool v) { return v ? "true" : "false"; }
  static std::string TextOf(double v);
  static std::string TextOf(float v);
  static std::string TextOf(const std::string& v) { return v; }
  static std::string TextOf(std::string_view v) { return std::string(v); }
  static std::string TextOf(const char* v) { return v ? std::string(v) : "<nil>"; }
  static std::string TextOf(const helpers::Time& t);
  static std::string TextOf(helpers::Duration d) { return d.String(); }
  static std::string TextOf(const Bytes& b);
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  static std::string TextOf(I v) {
    return std::to_string(v);
  }
  template <class E>
    requires std::is_enum_v<E>
  static std::string TextOf(E v) {
    return std::to_string(static_cast<std::underlying_type_t<E>>(v));
  }
  template <class T>
  static std::string TextOf(const std::optional<T>& v) {
    return v ? TextOf(*v) : "<nil>";
  }
  template <class T>
    requires(!std::same_as<T, uint8_t>)
  static std::string TextOf(const std::vector<T>& list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) s += ' ';
      s += TextOf(list[i]);
    }
    return s + "]";
  }

  Arg arg_;
  std::string text_;
};

// One SQL fragment: a clause with ? placeholders and its arguments.
struct queryStmt {
  std::string clause;
  std::vector<StmtArg> args;
};

// Each clause with its arguments' texts put in, in order, each for the first
// ? still in the text (so an argument whose text holds a ? lends it to the
// next one); a ? without an argument stays, an argument without a ? is
// dropped. The clauses joined with " AND "; no fragments give "".
std::string queryStmtsText(const std::vector<queryStmt>& stmts);

// True when `err` (or an error it wraps) says the database could not be
// reached, rather than that it answered: an error without a server report
// (libpq could not connect or lost the connection, a time-out waiting for a
// pool connection or for an answer, which the pool cannot tell apart), or a
// report of SQLSTATE class 08 (connection exception) or 57P01 to 57P03
// (the server shuts down, crashed or does not take connections yet). Never
// for no error, ErrNoRows, a refused lock or a transaction that ended
// (ErrTxClosed, ErrTxCommitRollback). A failure of this side after an
// answer (a row that does not fit its record) carries no report either and
// counts as unreachable: either way it is not a missing row.
bool IsUnreachable(const helpers::Error& err);

}  // namespace tulmar::dbl
