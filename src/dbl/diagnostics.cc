/*
 * Renders SQL fragments with their arguments as one line for logs, and tells failures the database
 * answered from those where it was not reached.
 */
#include "dbl/diagnostics.h"

#include <initializer_list>
#include <string>

#include "dbl/locks.h"
#include "dbl/pgx.h"
#include "dbl/rows.h"
#include "ds/db_value.h"
#include "ds/number.h"

namespace tulmar::dbl {

std::string StmtArg::TextOf(double v) { return ds::FormatFloatG(v); }
std::string StmtArg::TextOf(float v) { return ds::FormatFloatG(v, 32); }
std::string StmtArg::TextOf(const helpers::Time& t) { return ds::PrintDBValue(ds::DBValue(t)); }
// Bytes print as decimal numbers, not as characters: the bytes 1 and 255 give [1 255].
std::string StmtArg::TextOf(const Bytes& b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(b[i]);
  }
  return s + "]";
}

std::string queryStmtsText(const std::vector<queryStmt>& stmts) {
  std::string out;
  for (size_t i = 0; i < stmts.size(); ++i) {
    std::string clause = stmts[i].clause;
    for (const StmtArg& a : stmts[i].args) {
      // The search restarts at the front each time: "a = ? AND b = ?" with the texts "x?" and "2"
      // becomes "a = x2 AND b = ?".
      const size_t q = clause.find('?');
      if (q == std::string::npos) break;
      clause.replace(q, 1, a.text());
    }
    if (i) out += " AND ";
    out += clause;
  }
  return out;
}

bool IsUnreachable(const helpers::Error& err) {
  if (!err) return false;
  if (const PgError* pe = err.As<PgError>()) {
    const std::string& code = pe->Code;
    // The 57P codes are matched one by one because others of class 57, such as 57014 for a
    // cancelled query, come from a server that did answer.
    return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
  }
  // Verdicts of this side that need no server report to mean something.
  for (const helpers::Error* answered : {&ErrNoRows, &ErrLockTaken, &ErrTxClosed, &ErrTxCommitRollback})
    if (err.Is(*answered)) return false;
  return true;
}

}  // namespace tulmar::dbl
