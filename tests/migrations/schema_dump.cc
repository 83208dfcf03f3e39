/*
 * Turns the catalogs of a live PostgreSQL database into sorted lines of text and compares them
 * with a golden description. One large query yields a line per fact; DumpSchema runs it in a short
 * transaction, and the overload for a connection string opens a pool just for that call.
 * ReadGolden brings a file into the same form. DiffLines relies on both lists having the same byte
 * order, which is why both go through SortC.
 */
#include "schema_dump.h"

#include <algorithm>
#include <fstream>

#include "dbl/pool.h"

namespace tulmar::migrations::testing {

using helpers::Errorf;
using helpers::Res;

namespace {
// Every branch of the union yields one kind of line. Columns of an index are counted from 1 but
// indkey from 0, hence s.k - 1; an indkey of 0 marks an expression, whose text comes from
// pg_get_indexdef. In indoption bit 1 means descending and bit 2 nulls first, and only departures
// from the default are written: 3 gives " desc", 1 gives " desc nulls last", 2 gives " nulls
// first" and 0 nothing. A primary key is listed without its constraint name, so a difference in
// that name alone does not show.
constexpr std::string_view kDump = R"sql(WITH rel AS (
  SELECT c.oid, c.relname, c.relkind, c.relpersistence
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = 'public'
)
SELECT line FROM (
  SELECT r.relname || ' table' || CASE WHEN r.relpersistence = 'u' THEN ' unlogged' ELSE '' END AS line
  FROM rel r WHERE r.relkind IN ('r', 'p')
UNION ALL
  SELECT r.relname || ' column ' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
    || CASE WHEN a.attnotnull THEN ' not null' ELSE ' null' END
    || COALESCE(' default ' || pg_get_expr(d.adbin, d.adrelid), '')
  FROM rel r JOIN pg_attribute a ON a.attrelid = r.oid AND a.attnum > 0 AND NOT a.attisdropped
  LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
  WHERE r.relkind IN ('r', 'p')
UNION ALL
  SELECT r.relname || CASE k.contype
      WHEN 'p' THEN ' primary key (' || cols.list || ')'
      WHEN 'u' THEN ' constraint ' || k.conname || ' UNIQUE (' || cols.list || ')'
      ELSE ' constraint ' || k.conname || ' ' || pg_get_constraintdef(k.oid) END
  FROM rel r JOIN pg_constraint k ON k.conrelid = r.oid
  CROSS JOIN LATERAL (SELECT string_agg(a.attname, ', ' ORDER BY u.ord) AS list
                      FROM unnest(k.conkey) WITH ORDINALITY AS u(attnum, ord)
                      JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = u.attnum) cols
UNION ALL
  SELECT t.relname || ' index ' || i.relname || CASE WHEN x.indisunique THEN ' unique' ELSE '' END
    || ' ' || am.amname || ' ('
    || (SELECT string_agg(CASE WHEN x.indkey[s.k - 1] > 0
                               THEN (SELECT a.attname FROM pg_attribute a
                                     WHERE a.attrelid = x.indrelid AND a.attnum = x.indkey[s.k - 1])
                               ELSE pg_get_indexdef(x.indexrelid, s.k, false) END
                          || CASE WHEN x.indoption[s.k - 1] & 1 = 1 THEN ' desc' ELSE '' END
                          || CASE WHEN x.indoption[s.k - 1] & 3 = 2 THEN ' nulls first'
                                  WHEN x.indoption[s.k - 1] & 3 = 1 THEN ' nulls last' ELSE '' END,
                          ', ' ORDER BY s.k)
        FROM generate_series(1, x.indnkeyatts) AS s(k)) || ')'
    || COALESCE(' include (' || (SELECT string_agg(a.attname, ', ' ORDER BY s.k)
        FROM generate_series(x.indnkeyatts + 1, x.indnatts) AS s(k)
        JOIN pg_attribute a ON a.attrelid = x.indrelid AND a.attnum = x.indkey[s.k - 1]) || ')', '')
    || COALESCE(' where ' || pg_get_expr(x.indpred, x.indrelid), '')
  FROM pg_index x
  JOIN rel t ON t.oid = x.indrelid
  JOIN pg_class i ON i.oid = x.indexrelid
  JOIN pg_am am ON am.oid = i.relam
  WHERE NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = x.indexrelid AND k.conrelid = x.indrelid)
UNION ALL
  SELECT r.relname || ' view (' || string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod), ', ' ORDER BY a.attnum) || ')'
  FROM rel r JOIN pg_attribute a ON a.attrelid = r.oid AND a.attnum > 0 AND NOT a.attisdropped
  WHERE r.relkind IN ('v', 'm') GROUP BY r.relname
UNION ALL
  SELECT s.relname || ' sequence ' || format_type(q.seqtypid, NULL) || ' owned by '
    || COALESCE((SELECT t.relname || '.' || a.attname FROM pg_depend dep
                 JOIN pg_class t ON t.oid = dep.refobjid
                 JOIN pg_attribute a ON a.attrelid = dep.refobjid AND a.attnum = dep.refobjsubid
                 WHERE dep.classid = 'pg_class'::regclass AND dep.objid = s.oid
                   AND dep.refclassid = 'pg_class'::regclass AND dep.refobjsubid > 0
                   AND dep.deptype IN ('a', 'i')), 'none')
  FROM rel s JOIN pg_sequence q ON q.seqrelid = s.oid
UNION ALL
  SELECT t.typname || ' enum (' || string_agg(e.enumlabel, ', ' ORDER BY e.enumsortorder) || ')'
  FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace JOIN pg_enum e ON e.enumtypid = t.oid
  WHERE n.nspname = 'public' GROUP BY t.typname
UNION ALL
  SELECT t.typname || ' type ' || t.typtype::text
  FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace
  WHERE n.nspname = 'public'
    AND (t.typtype IN ('d', 'r', 'm')
         OR (t.typtype = 'c' AND EXISTS (SELECT 1 FROM pg_class c WHERE c.oid = t.typrelid AND c.relkind = 'c')))
UNION ALL
  SELECT p.proname || ' function (' || pg_get_function_identity_arguments(p.oid) || ')'
  FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
  WHERE n.nspname = 'public'
UNION ALL
  SELECT r.relname || ' trigger ' || g.tgname || ' ' || p.proname
  FROM rel r JOIN pg_trigger g ON g.tgrelid = r.oid AND NOT g.tgisinternal
  JOIN pg_proc p ON p.oid = g.tgfoid
UNION ALL
  SELECT r.relname || ' comment ' || CASE WHEN d.objsubid = 0 THEN 'table'
           ELSE 'column ' || (SELECT a.attname FROM pg_attribute a WHERE a.attrelid = r.oid AND a.attnum = d.objsubid) END
    || ' ' || d.description
  FROM rel r JOIN pg_description d ON d.classoid = 'pg_class'::regclass AND d.objoid = r.oid
) facts
ORDER BY line COLLATE "C")sql";

// Comparing std::string goes byte by byte, which is the order of the collation "C" and does not
// depend on the locale of the machine.
void SortC(std::vector<std::string>& v) { std::sort(v.begin(), v.end()); }
}  // namespace

Res<std::vector<std::string>> DumpSchema(dbl::Pgx& db) {
  // The planner overrates the catalog subqueries and would spend seconds on
  // JIT compilation of a query that runs in milliseconds.
  auto tx = db.Begin(dbl::Context());
  if (!tx.ok()) return tx.err();
  // SET LOCAL ends with the transaction, so a pooled connection goes back without the changed
  // setting. This is the reason for opening a transaction around a single query.
  if (auto r = (*tx)->Exec(dbl::Context(), "SET LOCAL jit = off"); !r.ok()) return r.err();
  auto rows = (*tx)->Query(dbl::Context(), kDump);
  if (!rows.ok()) return rows.err();
  // The rows are read only after the commit, so this relies on Query having fetched the whole
  // result by then.
  if (helpers::Error e = (*tx)->Commit(dbl::Context())) return e;
  std::vector<std::string> out;
  while (rows->Next()) out.emplace_back(rows->Value(0));
  // The query already sorts by the collation "C"; sorting here again ties the order to the one
  // ReadGolden uses, whatever the query does.
  SortC(out);
  return out;
}

Res<std::vector<std::string>> DumpSchema(const std::string& conninfo) {
  auto cfg = dbl::ParseConfig(conninfo);
  if (!cfg.ok()) return cfg.err();
  // Begin, query and commit all run on the same connection, so one is enough.
  cfg->MaxConns = 1;
  auto pool = dbl::Pool::New(*cfg);
  if (!pool.ok()) return pool.err();
  // The result is kept in a variable so that the pool is closed on success and on failure alike
  // before anything is returned.
  auto out = DumpSchema(**pool);
  (*pool)->Close();
  return out;
}

Res<std::vector<std::string>> ReadGolden(const std::string& name) {
  // The folder comes from a macro that the build has to define, so the tests do not depend on the
  // working directory.
  const std::string path = std::string(TULMAR_MIGRATIONS_TESTDATA) + "/" + name;
  std::ifstream in(path);
  // A missing file is an error and not an empty list, which would otherwise report every line of
  // the database as extra.
  if (!in) return Errorf("cannot read {}", path);
  std::vector<std::string> out;
  // Blank lines are dropped, so a golden file may use them to separate groups, and its lines may
  // stand in any order.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  SortC(out);
  return out;
}

// Both lists must be sorted in byte order, or std::set_difference gives wrong results. With want
// {a, b} and got {b, c} the text is "- a" and "+ c", each on its own line.
std::string DiffLines(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::vector<std::string> missing, extra;
  // Repeated lines are counted: a line that stands twice in want and once in got is reported as
  // missing once.
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::string out;
  for (const auto& l : missing) out += "- " + l + "\n";
  for (const auto& l : extra) out += "+ " + l + "\n";
  return out;
}

}  // namespace tulmar::migrations::testing
