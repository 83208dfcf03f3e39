/*
 * Stores the statistics that agents and routers report, rolls them up into time buckets and reads
 * them back as series of points. Insert compares a report with the stored rows and sends the
 * differences as one batch, keeping a running average and a count per series. AggregateStatistics
 * folds those averages and the counter growth into the bucket tables and then calls resetStats,
 * which restarts the averages and deletes expired buckets. The order matters, because the reset
 * discards the averages that the buckets are built from. Advisory locks and table locks keep
 * several instances from doing the same work at once.
 */
#include "dbl/quellorstat.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <memory>
#include <utility>

#include "dbl/locks.h"
#include "dbl/repository.h"
#include "dbl/stmtgen.h"
#include "ds/describe.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

constexpr std::string_view kSelectDescrs = "SELECT * FROM quellor_stat_descr";
// PostgreSQL refuses this statement when two tuples carry the same name, so the caller has to fold
// duplicates first.
constexpr std::string_view kUpsertDescrs =
    "INSERT INTO quellor_stat_descr (name, descr, flag, format) VALUES {} ON CONFLICT (name) DO UPDATE SET "
    "descr = excluded.descr, flag = excluded.flag, format = excluded.format;";
// The right-hand sides see the row as it was before the update, so average uses the old count.
// With average 10, count 4 and a new value of 20 the result is (10 * 4 + 20) / 5 = 12 and count 5.
constexpr std::string_view kUpdateStats =
    "UPDATE quellor_stat SET value = new.value, average = (((average * count) + new.value) / (count + 1)), "
    "count = (count + 1), flag = new.flag, timestamp = NOW() FROM (VALUES {}) AS new(id,value,flag) "
    "WHERE quellor_stat.id = new.id";
// A series that another writer created after the stored rows were read keeps its row, and the
// tuple here is dropped without an error. A later report then finds the row and updates it.
constexpr std::string_view kInsertStats =
    "INSERT INTO quellor_stat (agent_id, router_id, qtx_group_id, domain_id, name, value, average, count, flag, "
    "timestamp) VALUES {} ON CONFLICT (name, agent_id, router_id, domain_id, qtx_group_id) DO NOTHING";

// The fields of an insert tuple, in the order of kInsertStats.
const std::vector<std::string>& StatInsertFields() {
  // Nine names for the first nine columns of the statement. The tenth, timestamp, has no field
  // here: planStatWrites writes NOW() into the tuple.
  static const std::vector<std::string> names = {"AgentID", "RouterID", "QTXGroupID", "DomainID", "Name",
                                                 "Value",   "Average",  "Count",      "Flag"};
  return names;
}
const std::vector<std::string>& DescrInsertFields() {
  // Same order as the column list of kUpsertDescrs, since the values are matched by position.
  static const std::vector<std::string> names = {"Name", "Descr", "Flag", "Format"};
  return names;
}

// One index selects the table, its bucket start and its retention time, so the three arrays must
// keep the same order. At 14:37:20 the bucket starts are 14:36, 14:30 (37 / 10 is 3 in integers),
// 14:00, midnight and the first of the month.
constexpr std::array<std::string_view, 5> kStatBucketTables = {
    "quellor_stat_values_1m", "quellor_stat_values_10m", "quellor_stat_values_1h",
    "quellor_stat_values_1d", "quellor_stat_values_1mo",
};

// The start of the bucket a roll-up writes, per table of kStatBucketTables.
constexpr std::array<std::string_view, 5> kStatBucketStarts = {
    "date_trunc('minute', NOW()) - interval '1 min'",
    "date_trunc('hour', NOW()) + date_part('minute', NOW())::int / 10 * interval '10 min'",
    "date_trunc('hour', NOW())",
    "date_trunc('day', NOW())",
    "date_trunc('month', NOW())",
};

// Tells whether the previous minute has been rolled up. The 1m table stands for the whole run,
// because the bucket tables are written in one transaction.
constexpr std::string_view kRolledUpGuard =
    "SELECT count(quellor_stat_id) > 0 FROM quellor_stat_values_1m "
    "WHERE timestamp = date_trunc('minute', NOW()) - interval '1 min'";

// {0} the bucket table, {1} its bucket start. A new row's last is the
// counter's current value: the growth up to it is in this row's sum already.
constexpr std::string_view kAggregateCounters =
    "WITH _last_values AS (SELECT quellor_stat_id, last, count FROM {0} WHERE timestamp = "
    "(SELECT max(timestamp) FROM {0})), "
    "_stat_values AS NOT MATERIALIZED (SELECT id, value FROM quellor_stat WHERE name != ALL($1) AND flag = $2) "
    "INSERT INTO {0} (timestamp, quellor_stat_id, sum, last, count) "
    "SELECT {1}, _stat_values.id, COALESCE(CASE WHEN _stat_values.value < _last_values.last "
    "THEN _stat_values.value ELSE _stat_values.value - _last_values.last END, 0), _stat_values.value, 1 "
    "FROM _stat_values LEFT JOIN _last_values ON _stat_values.id = _last_values.quellor_stat_id "
    "ON CONFLICT (quellor_stat_id, timestamp) DO UPDATE SET sum = {0}.sum + EXCLUDED.sum, "
    "count = {0}.count + EXCLUDED.count, "
    "last = (SELECT value FROM _stat_values WHERE id = EXCLUDED.quellor_stat_id)";

// For series that are not counters. Each run adds the running average to sum and 1 to count, so
// sum / count is the mean over the runs: averages 4 and 6 in one bucket give sum 10, count 2 and
// last 6. A new row starts with the last of the newest bucket if that one had more than one run,
// otherwise with its own average.
constexpr std::string_view kAggregateLevels =
    "WITH _last_values AS (SELECT quellor_stat_id, last, count FROM {0} WHERE timestamp = "
    "(SELECT max(timestamp) FROM {0})), "
    "_stat_values AS NOT MATERIALIZED (SELECT id, average FROM quellor_stat WHERE name != ALL($1) AND "
    "flag = ANY($2)) "
    "INSERT INTO {0} (timestamp, quellor_stat_id, sum, last, count) "
    "SELECT {1}, _stat_values.id, _stat_values.average AS sum, CASE WHEN _last_values.count > 1 "
    "THEN _last_values.last ELSE _stat_values.average END, 1 "
    "FROM _stat_values LEFT JOIN _last_values ON _stat_values.id = _last_values.quellor_stat_id "
    "ON CONFLICT (quellor_stat_id, timestamp) DO UPDATE SET sum = {0}.sum + EXCLUDED.sum, "
    "count = {0}.count + EXCLUDED.count, last = EXCLUDED.sum";

// Grouping by value and timestamp as well as id keeps the points of a series apart, while a series
// that matches several tags still gives each point once. The quellor_stat prefix is replaced by
// the real source in GetQuery.
constexpr std::string_view kStatGrouping =
    "descr, quellor_stat.id, quellor_stat.name, quellor_stat.router_id, quellor_stat.domain_id, "
    "quellor_stat.agent_id, quellor_stat.qtx_group_id, quellor_stat.value, quellor_stat.timestamp, "
    "quellor_stat.flag";

// A series passes when its agent or its router is listed. The first placeholder takes the agent
// ids, the second the router ids.
constexpr std::string_view kRestrictionClause =
    "(quellor_stat.agent_id = ANY(?) OR quellor_stat.router_id = ANY(?))";

// The relation a read takes its rows from; empty for an unknown aggregation.
std::string_view StatSource(std::string_view aggregation) {
  // The result is written into the SQL text as a table name. The caller's string is compared but
  // never copied, so a new aggregation needs its own line here.
  if (aggregation.empty()) return "quellor_stat";
  if (aggregation == "1m") return "summarise_1m";
  if (aggregation == "10m") return "summarise_10m";
  if (aggregation == "1h") return "summarise_1h";
  if (aggregation == "1d") return "summarise_1d";
  if (aggregation == "1mo") return "summarise_1mo";
  return {};
}

void AppendPlaceholder(std::string& out, int64_t n) {
  // An int64_t needs at most 20 characters with its sign, so the conversion cannot run out of room
  // and its error code is not looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out += '$';
  out.append(buf, r.ptr);
}

// Every `from` in `text` replaced by `to`, left to right.
std::string ReplaceEveryStatText(std::string text, std::string_view from, std::string_view to) {
  // Equal texts are the normal case for a read of current values, where the source is quellor_stat
  // itself. The search goes on behind each hit, so inserted text is not searched again. The text
  // to find must not be empty, or the position would never advance.
  if (from == to) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

// An agent query selects by agent tags: some filter on agent_id asks for
// anything but agent 0 alone.
bool IsAgentStatQuery(const Query& q) {
  // A filter agent_id = ? with the argument 0 does not count, whereas the argument 5 or a clause
  // with two arguments does. Without such a filter the query is treated as one for routers.
  for (const queryStmt& f : q.Filter) {
    if (f.clause.find("agent_id") == std::string::npos) continue;
    if (f.args.size() != 1 || f.args[0].text() != "0") return true;
  }
  return false;
}

// No restriction leaves the query as it is. A restriction whose two lists are empty matches no
// series, which is not the same thing.
void AddRestriction(Query& q, const std::optional<StatsRestriction>& r) {
  if (r) q.Where(std::string(kRestrictionClause), r->AgentIDs, r->RouterIDs);
}

// A chunk's tuples and their arguments, numbered from $1.
struct StatTuples {
  std::string text;
  Args args;
  // Number of the next free placeholder. It has to advance by one for each argument added,
  // otherwise the text and the arguments drift apart.
  int64_t next = 1;

  // Puts a comma before every tuple but the first. Closing the parenthesis is left to the caller,
  // because the tuples end differently.
  void Open() {
    if (!text.empty()) text += ',';
    text += '(';
  }
};

// Changed descriptions written under the description lock; a lock held
// elsewhere writes nothing.
Error WriteDescriptions(Pgx& db, const std::vector<ds::StatDescr>& reported) {
  // Read before the lock is taken, so an unchanged set of descriptions costs one SELECT and no
  // transaction.
  auto stored = query<ds::StatDescr>(db, kSelectDescrs);
  if (!stored.ok()) return Errorf("error retrieving stats from db {}", stored.err());
  // The keys are views of the stored names and the values point into the stored list, so that list
  // must stay alive and unchanged while the map is in use.
  std::unordered_map<std::string_view, const ds::StatDescr*> byName;
  byName.reserve(stored->value().size());
  for (const ds::StatDescr& d : stored->value()) byName[d.Name] = &d;

  // A name reported twice is written once, as last reported: one upsert
  // cannot touch a row twice.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < reported.size(); ++i) last[reported[i].Name] = i;

  StatTuples tuples;
  for (size_t i = 0; i < reported.size(); ++i) {
    const ds::StatDescr& d = reported[i];
    if (last[d.Name] != i) continue;
    const auto it = byName.find(d.Name);
    if (it != byName.end() && it->second->Flag == d.Flag && it->second->Format == d.Format &&
        it->second->Descr == d.Descr)
      continue;
    // The second argument is the number of placeholders already used: 0 for the first tuple, 4 for
    // the second, whose values then become $5 to $8.
    auto ins = generateInsertStmt(d, tuples.next - 1, DescrInsertFields());
    if (!ins.ok()) return Errorf("error building insert statement stats descr: {}", ins.err());
    tuples.Open();
    tuples.text += fmt::format("{}", fmt::join(ins->placeholders, ","));
    tuples.text += ')';
    tuples.next += static_cast<int64_t>(ins->placeholders.size());
    for (Arg& a : ins->values) tuples.args.push_back(std::move(a));
  }
  if (tuples.args.empty()) return {};

  const Context ctx = Context::Background();
  auto begun = db.Begin(ctx);
  if (!begun.ok()) return begun.err();
  std::unique_ptr<PgxTx> tx = std::move(*begun);
  RollbackGuard rollback(*tx);
  bool granted = false;
  // The try form does not wait. Without the lock the empty transaction is committed and the call
  // succeeds; descriptions that still differ are found again the next time they are reported. A
  // transaction-level lock is released when the transaction ends.
  if (Error e = tx->QueryRow(ctx, "SELECT pg_try_advisory_xact_lock($1)", {LockStatsDescr}).Scan(&granted))
    return Errorf("error acquiring advisory lock for stats descriptions {}", e);
  if (granted)
    if (auto r = tx->Exec(ctx, fmt::format(kUpsertDescrs, tuples.text), tuples.args); !r.ok())
      return Errorf("error updating stats descriptions in db {}", r.err());
  return tx->Commit(ctx);
}

}  // namespace

size_t statKeyHash::operator()(const statKey& k) const {
  size_t h = std::hash<std::string_view>{}(k.Name);
  // The ids are mixed in one after the other with the hash so far, so swapping the ids of two
  // fields normally gives another hash: agent 1 with router 2 does not collapse onto agent 2 with
  // router 1.
  for (const int64_t v : {k.AgentID, k.RouterID, k.QTXGroupID, k.DomainID})
    h ^= std::hash<int64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// The index points into the given vector, which must outlive it and must not grow meanwhile. If
// two rows share a key, emplace keeps the first.
statIndex indexStats(const std::vector<ds::QuellorStatInternal>& stored) {
  statIndex idx;
  idx.reserve(stored.size());
  for (const ds::QuellorStatInternal& s : stored) idx.emplace(statKey::Of(s), &s);
  return idx;
}

const ds::Description& quellorStatsCount::Describe() {
  using R = quellorStatsCount;
  // Combines the fields of the stored statistic with the count that GetQuery selects as
  // stat_count, so one row scan fills both. The description is built on the first call and reused.
  static const ds::Description d = ds::MakeDescription<R>(
      "quellorStatsCount", {ds::MakeEmbeddedBase<R, ds::QuellorStatInternal>("QuellorStatInternal"),
                            DS_FIELD(StatCount)});
  return d;
}

// Sorts a report into updates and inserts without touching the database. Unchanged values produce
// nothing, so the result can be empty, and Insert then opens no transaction.
Res<std::vector<statWrite>> planStatWrites(const std::vector<ds::QuellorStatInternal>& reported,
                                           const statIndex& stored) {
  // The insert columns resolved once; a missing one fails before anything
  // is written.
  const ds::Description& desc = ds::DescriptionOf<ds::QuellorStatInternal>();
  std::vector<stmtgen::Found> fields;
  for (const std::string& name : StatInsertFields()) {
    const stmtgen::Found f = stmtgen::FindField(desc, name);
    if (f.field == nullptr) return Errorf("{}: {}", ErrStructFieldNotFound, name);
    fields.push_back(f);
  }

  std::vector<statWrite> updates, inserts;
  // Each chunk gives at most one update and one insert statement, both numbered from $1. A known
  // series takes three parameters and a new one nine, so nine times kStatChunk has to stay within
  // the 65,535 parameters PostgreSQL accepts.
  for (size_t begin = 0; begin < reported.size(); begin += kStatChunk) {
    const size_t end = std::min(reported.size(), begin + kStatChunk);
    StatTuples upd, ins;
    for (size_t i = begin; i < end; ++i) {
      const ds::QuellorStatInternal& c = reported[i];
      const auto it = stored.find(statKey::Of(c));
      const ds::QuellorStatInternal* row = it == stored.end() ? nullptr : it->second;
      // A stored entry without a positive ID cannot be updated by id and is handled as new. For a
      // known series, reporting 5 when 5 is stored writes nothing, so its count, average and
      // timestamp stay as they are.
      if (row != nullptr && row->ID > 0) {
        // != holds for a NaN on either side.
        if (!(row->Value != c.Value)) continue;
        upd.Open();
        AppendPlaceholder(upd.text, upd.next++);
        // Parameters in a VALUES list take no type from the table being updated, so the casts
        // supply the types for the id comparison and the assignments.
        upd.text += "::INT, ";
        AppendPlaceholder(upd.text, upd.next++);
        upd.text += "::NUMERIC, ";
        AppendPlaceholder(upd.text, upd.next++);
        upd.text += "::flag)";
        upd.args.emplace_back(row->ID);
        upd.args.emplace_back(c.Value);
        upd.args.emplace_back(c.Flag);
        continue;
      }
      // A new series starts with its first value as the average and a count of 1, whatever the
      // report carries in those fields. The update formula then continues correctly: 10 followed
      // by 20 gives (10 * 1 + 20) / 2 = 15.
      ds::QuellorStatInternal fresh = c;
      fresh.Average = c.Value;
      fresh.Count = 1;
      ins.Open();
      for (size_t k = 0; k < fields.size(); ++k) {
        if (k > 0) ins.text += ',';
        AppendPlaceholder(ins.text, ins.next++);
        if (Error e = stmtgen::AppendFieldArg(*fields[k].field->type, fields[k].field->In(&fresh), ins.args))
          return e;
      }
      ins.text += ", NOW())";
    }
    if (!upd.text.empty()) updates.push_back({true, fmt::format(kUpdateStats, upd.text), std::move(upd.args)});
    if (!ins.text.empty()) inserts.push_back({false, fmt::format(kInsertStats, ins.text), std::move(ins.args)});
  }
  // Updates of all chunks come first, inserts after them. Insert relies on the update mark, not on
  // the position, to name the failing kind.
  for (statWrite& w : inserts) updates.push_back(std::move(w));
  return updates;
}

// Descriptions are written in a transaction of their own, so they stay stored even when writing
// the counters fails. The counters go in together or not at all.
Error quellorStats::Insert(std::string_view component, const std::vector<ds::QuellorStatInternal>& counters,
                           const std::vector<ds::StatDescr>& descriptions) const {
  if (db == nullptr) return Error::New("DB not initialized");
  if (!descriptions.empty())
    if (Error e = WriteDescriptions(*db, descriptions)) return e;
  if (counters.empty()) return {};

  const bool agent = component == "agent";
  if (!agent && component != "router") return Error::New("unsupported statistics component type");
  // The first counter decides whose rows are loaded, so one call must carry the counters of a
  // single agent or router. A known series of another one would not be found here, would be
  // planned as an insert and then be dropped by the conflict clause.
  auto stored = agent ? query<ds::QuellorStatInternal>(*db, "SELECT * FROM quellor_stat WHERE agent_id = $1",
                                                       {counters.front().AgentID})
                      : query<ds::QuellorStatInternal>(*db, "SELECT * FROM quellor_stat WHERE router_id = $1",
                                                       {counters.front().RouterID});
  if (!stored.ok()) {
    if (agent) return Errorf("error retrieving agent stats from db {}", stored.err());
    return Errorf("error retrieving router stats from db {}", stored.err());
  }
  auto writes = planStatWrites(counters, indexStats(stored->value()));
  if (!writes.ok()) return writes.err();
  if (writes->empty()) return {};

  const Context ctx = Context::Background();
  auto begun = db->Begin(ctx);
  if (!begun.ok()) return begun.err();
  std::unique_ptr<PgxTx> tx = std::move(*begun);
  RollbackGuard rollback(*tx);
  Batch batch;
  // The SQL and arguments are moved into the batch, but the update mark stays in the list for the
  // error texts below. Results arrive in the order queued, which lets the second loop pair them
  // with the writes.
  for (statWrite& w : *writes) batch.Queue(std::move(w.sql), std::move(w.args));
  BatchResults results = tx->SendBatch(ctx, batch);
  for (const statWrite& w : *writes)
    if (auto r = results.Exec(); !r.ok()) {
      (void)results.Close();
      if (w.update) return Errorf("error updating stats to db {}", r.err());
      return Errorf("error inserting stats to db {}", r.err());
    }
  // Closing can still report an error of the batch, so it has to succeed before the commit.
  if (Error e = results.Close()) return Errorf("error inserting stats to db {}", e);
  return tx->Commit(ctx);
}

Res<Page<ds::QuellorStat>> quellorStats::GetQuery(std::string_view aggregation, Query q,
                                                  const std::optional<StatsRestriction>& restriction) const {
  const std::string_view source = StatSource(aggregation);
  if (source.empty()) return Error::New("unknown aggregation");
  if (db == nullptr) return Error::New("DB not initialized");

  // Must be decided before the restriction is added: its clause contains agent_id with a list as
  // argument and would turn a router query into an agent query.
  const bool agentQuery = IsAgentStatQuery(q);
  q.GroupBy(std::string(kStatGrouping));
  // Descriptions are stored under the last part of a dotted name, so CORE.uptime finds the
  // description of uptime. LEFT JOIN keeps series without a description, whose text becomes empty
  // in the select list.
  q.Join(fmt::format("LEFT JOIN quellor_stat_descr ON substring({}.name FROM '[^.]*$') = quellor_stat_descr.name",
                     source));
  if (q.ShouldJoin("agents")) q.Join(fmt::format("JOIN agents ON {}.agent_id = agents.id", source));
  if (q.ShouldJoin("routers")) q.Join(fmt::format("JOIN routers ON {}.router_id = routers.id", source));
  if (q.ShouldJoin("qtx_groups")) q.Join(fmt::format("JOIN qtx_groups ON {}.qtx_group_id = qtx_groups.id", source));
  // Agents and routers keep their tags in separate link tables. The choice made here must agree
  // with the replacement of tags.id further down.
  if (q.ShouldJoin("tags")) {
    if (agentQuery)
      q.Join(fmt::format("JOIN agent_tags ON {}.agent_id = agent_tags.agent_id", source));
    else
      q.Join(fmt::format("JOIN router_tags ON {}.router_id = router_tags.router_id", source));
  }
  AddRestriction(q, restriction);

  // The window count runs over the grouped rows before a page limit applies, so the total counts
  // points and not series.
  auto [sql, args] = q.ToSQL(fmt::format(
      "SELECT {0}.*, COALESCE(quellor_stat_descr.descr, '') AS descr, COUNT(*) OVER() AS stat_count FROM {0}",
      source));
  // Conditions, grouping and order are written against quellor_stat and are moved to the chosen
  // source once the text is complete: quellor_stat.name becomes summarise_1h.name for 1h. The dot
  // in the search text leaves quellor_stat_descr alone.
  sql = ReplaceEveryStatText(std::move(sql), "quellor_stat.", fmt::format("{}.", source));
  // The tag id is taken from the link table, so the tags table itself need not be joined.
  sql = ReplaceEveryStatText(std::move(sql), "tags.id", agentQuery ? "agent_tags.tag_id" : "router_tags.tag_id");

  auto rows = query<quellorStatsCount>(*db, sql, args);
  if (!rows.ok()) return rows.err();

  Page<ds::QuellorStat> page;
  // An empty list instead of a null one, also when no row is found.
  page.Items = std::vector<ds::QuellorStat>{};
  std::vector<ds::QuellorStat>& series = *page.Items;
  std::unordered_map<int64_t, size_t> seen;
  const bool current = aggregation.empty();
  for (const quellorStatsCount& r : rows->value()) {
    if (page.Total == 0) page.Total = r.StatCount;
    // Maps a series id to its index in the list; an index stays valid when the vector grows, a
    // pointer would not. Series appear in the order of their first row, and their points in row
    // order.
    auto [it, added] = seen.try_emplace(r.ID, series.size());
    if (added) {
      ds::QuellorStat& s = series.emplace_back();
      s.ID = r.ID;
      s.QTXGroupID = r.QTXGroupID;
      s.AgentID = r.AgentID;
      s.RouterID = r.RouterID;
      s.DomainID = r.DomainID;
      s.Name = r.Name;
      s.Descr = r.Descr;
      s.Flag = r.Flag;
      s.Values = std::vector<ds::StatValue>{};
    }
    // Current counters show the raw value, other current series the average since the last reset.
    // Aggregated reads take the value that the source delivers.
    const double value = current && r.Flag != "c" ? r.Average : r.Value;
    series[it->second].Values->push_back({value, r.Timestamp});
  }
  return page;
}

Res<std::vector<ds::StatDescr>> quellorStats::GetDescr() const {
  if (db == nullptr) return Error::New("DB not initialized");
  auto rows = query<ds::StatDescr>(*db, kSelectDescrs);
  if (!rows.ok()) return rows.err();
  std::vector<ds::StatDescr> out = std::move(rows->value());
  return out;
}

// Removes the selected series and their buckets in one transaction and returns the number of
// series. Failures give -1, so 0 means that nothing matched.
Res<int64_t> quellorStats::Delete(Query q, const std::optional<StatsRestriction>& restriction) const {
  if (db == nullptr) return Res<int64_t>(-1, Error::New("DB not initialized"));
  const Context ctx = Context::Background();
  auto begun = db->Begin(ctx);
  if (!begun.ok()) return Res<int64_t>(-1, begun.err());
  std::unique_ptr<PgxTx> tx = std::move(*begun);
  RollbackGuard rollback(*tx);
  // Held until the transaction ends, so the selection finds the same series in every statement of
  // the batch.
  if (auto r = tx->Exec(ctx, "LOCK TABLE quellor_stat"); !r.ok())
    return Res<int64_t>(-1, Errorf("error acquiring advisory lock for stats {}", r.err()));

  AddRestriction(q, restriction);
  const auto [ids, args] = q.ToSQL("SELECT id FROM quellor_stat");
  Batch batch;
  // The buckets have to go first: their series are found through quellor_stat, and once those rows
  // were gone the same selection would find nothing.
  for (std::string_view table : kStatBucketTables)
    batch.Queue(fmt::format("WITH _quellor_stat_ids AS ( {} ) DELETE FROM {} WHERE quellor_stat_id = "
                            "ANY(SELECT * FROM _quellor_stat_ids)",
                            ids, table),
                args);
  auto [series, seriesArgs] = q.ToSQL("DELETE FROM quellor_stat");
  batch.Queue(std::move(series), std::move(seriesArgs));

  BatchResults results = tx->SendBatch(ctx, batch);
  int64_t deleted = 0;
  for (size_t i = 0; i < batch.Len(); ++i) {
    auto r = results.Exec();
    if (!r.ok()) {
      (void)results.Close();
      return Res<int64_t>(-1, Errorf("error cleaning up statistics {}", r.err()));
    }
    // Overwritten on each pass, so the value left is that of the last statement, the one on
    // quellor_stat. Bucket rows are not counted.
    deleted = r->RowsAffected();
  }
  if (Error e = results.Close()) return Res<int64_t>(-1, Errorf("error cleaning up statistics {}", e));
  if (Error e = tx->Commit(ctx))
    return Res<int64_t>(-1, Error::New(fmt::format("error executing aggregation transaction {}", e.text())));
  return deleted;
}

// Meant to be called repeatedly by several instances: the guard, the lock and the second guard let
// one of them do the work for a minute, and the others return without an error.
Error quellorStats::AggregateStatistics(helpers::Duration keep1m, helpers::Duration keep10m,
                                        helpers::Duration keep1h, helpers::Duration keep1d,
                                        helpers::Duration keep1mo) const {
  if (db == nullptr) return Error::New("DB not initialized");
  const std::array<helpers::Duration, 5> keep = {keep1m, keep10m, keep1h, keep1d, keep1mo};
  const Context ctx = Context::Background();
  bool done = false;
  // A cheap check outside a transaction that ends most repeated calls early. It cannot replace the
  // check under the lock.
  if (Error e = db->QueryRow(ctx, kRolledUpGuard).Scan(&done))
    return Errorf("error acquiring count of aggregated stats {}", e);
  if (done) return {};

  auto begun = db->Begin(ctx);
  if (!begun.ok()) return begun.err();
  std::unique_ptr<PgxTx> tx = std::move(*begun);
  RollbackGuard rollback(*tx);
  bool granted = false;
  if (Error e = tx->QueryRow(ctx, "SELECT pg_try_advisory_xact_lock($1)", {LockStatsAggregate}).Scan(&granted))
    return Errorf("error acquiring advisory lock for stats aggregation {}", e);
  // Another instance holds the lock and is rolling up, so there is nothing to wait for.
  if (!granted) return {};
  // An instance that committed this minute between our guard and the lock
  // has rolled it up already.
  if (Error e = tx->QueryRow(ctx, kRolledUpGuard).Scan(&done))
    return Errorf("error acquiring count of aggregated stats {}", e);
  if (done) return {};
  if (auto r = tx->Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {LockStatsModify}); !r.ok())
    return Errorf("error acquiring advisory lock for stats aggregation modification {}", r.err());

  // CORE.uptime is kept out of the buckets in both statements. Flag c selects the counters, whose
  // growth is summed; g, q and b are rolled up through their averages.
  const Args counters = {std::vector<std::string>{"CORE.uptime"}, "c"};
  const Args levels = {std::vector<std::string>{"CORE.uptime"}, std::vector<std::string>{"g", "q", "b"}};
  for (size_t i = 0; i < kStatBucketTables.size(); ++i) {
    // A retention of 0 skips the roll-up for this table, and resetStats then deletes its rows
    // older than the present moment.
    if (keep[i].ns == 0) continue;
    // With a last value of 100, a counter at 130 adds 30. At 20 it has started over, so the 20
    // counts as growth. A series without an entry in the newest bucket adds 0 and records its
    // value as the base for the next run.
    if (auto r = tx->Exec(ctx, fmt::format(kAggregateCounters, kStatBucketTables[i], kStatBucketStarts[i]), counters);
        !r.ok())
      return Errorf("error aggregating counters {}", r.err());
    if (auto r = tx->Exec(ctx, fmt::format(kAggregateLevels, kStatBucketTables[i], kStatBucketStarts[i]), levels);
        !r.ok())
      return Errorf("error aggregating not counters {}", r.err());
  }
  if (Error e = tx->Commit(ctx)) return Errorf("error executing aggregation transaction {}", e);
  // Runs after the commit in a transaction of its own. If it fails, the buckets stay written and
  // the averages keep accumulating until a later reset.
  return resetStats(keep1m, keep10m, keep1h, keep1d, keep1mo);
}

Error quellorStats::resetStats(helpers::Duration keep1m, helpers::Duration keep10m, helpers::Duration keep1h,
                               helpers::Duration keep1d, helpers::Duration keep1mo) const {
  if (db == nullptr) return Error::New("DB not initialized");
  const std::array<helpers::Duration, 5> keep = {keep1m, keep10m, keep1h, keep1d, keep1mo};
  const Context ctx = Context::Background();
  auto begun = db->Begin(ctx);
  if (!begun.ok()) return begun.err();
  std::unique_ptr<PgxTx> tx = std::move(*begun);
  RollbackGuard rollback(*tx);
  if (auto r = tx->Exec(ctx, "LOCK TABLE quellor_stat"); !r.ok())
    return Errorf("error acquiring advisory lock for stats {}", r.err());
  // Restarts the average from the latest value: average 12, count 5 and value 20 become average 20
  // and count 1, and a following 30 gives 25. Rows with a count of 1 need no write.
  if (auto r = tx->Exec(ctx, "UPDATE quellor_stat SET average = value, count = 1 WHERE count > 1"); !r.ok())
    return Errorf("error resetting statistics rows {}", r.err());

  Batch batch;
  // The retention is turned from nanoseconds into whole seconds, so one hour becomes '3600
  // second'. Fractions are rounded by the format.
  for (size_t i = 0; i < kStatBucketTables.size(); ++i)
    batch.Queue(fmt::format("DELETE FROM {} WHERE timestamp < now() - interval '{:.0f} second'",
                            kStatBucketTables[i],
                            static_cast<double>(keep[i].ns) / static_cast<double>(helpers::Duration::kSecond)));
  BatchResults results = tx->SendBatch(ctx, batch);
  for (size_t i = 0; i < batch.Len(); ++i)
    if (auto r = results.Exec(); !r.ok()) {
      (void)results.Close();
      return Errorf("error cleaning up statistics {}", r.err());
    }
  if (Error e = results.Close()) return Errorf("error cleaning up statistics {}", e);
  return tx->Commit(ctx);
}

TULMAR_DBL_REPOSITORY(quellorStats);

}  // namespace tulmar::dbl
