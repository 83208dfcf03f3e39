/*
 * Reads and writes routers together with what is stored beside them: tags, certificate,
 * configuration and heartbeats. The full reads pass through buildQuery for the SQL and finishRow
 * for the result, which turns the folded configuration texts into a RouterConfig and lays
 * heartbeat data over the row. A few narrow reads skip that path and fill only part of a router.
 * Writes split the fields between the routers row and the link tables, the row first, since the
 * links need its id. Delete removes the rows in one batch and the heartbeat through a callback.
 */
#include "dbl/routers.h"

#include <fmt/format.h>

#include "dbl/accounts_cols.h"
#include "dbl/certificate_cols.h"
#include "dbl/component_repo.h"
#include "dbl/config_fold.h"
#include "dbl/locks.h"
#include "dbl/repository.h"
#include "ds/describe.h"
#include "log/log.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// The router's resource type, token origin and component type alike.
constexpr std::string_view kRouterType = ds::kComponentRouter;

// One flag per RouterConfig field after RouterID, in field order.
constexpr configFlag routerConfigFlags[] = {
    {"latitude", "numeric", "0.0"},
    {"longitude", "numeric", "0.0"},
    {"dns-routing", "boolean", "false"},
    {"http-routing", "boolean", "false"},
    {"https-routing", "boolean", "false"},
    {"mgmt-enabled", "boolean", "false"},
    {"mgmt-port", "int", "0"},
    {"mgmt-host", "text", "''"},
    {"http-port", "int", "0"},
    {"http-host", "text", "''"},
    {"https-port", "int", "0"},
    {"https-host", "text", "''"},
    {"dns-port", "int", "0"},
    {"dns-host", "text", "''"},
    {"request-log", "boolean", "false"},
    {"proxy-headers", "boolean", "false"},
    {"history-reaper-interval", "text", "'0s'"},
    {"ipv4", "text", "''"},
    {"ipv6", "text", "''"},
    {"endpoint-grace", "boolean", "false"},
    {"soa-ttl", "text", "'0s'"},
    {"ns", "text", "''"},
    {"soa-master-ns", "text", "''"},
    {"soa-contact", "text", "''"},
    {"soa-refresh", "text", "'0s'"},
    {"soa-retry", "text", "'0s'"},
    {"soa-minimum", "text", "'0s'"},
    {"soa-expire", "text", "'0s'"},
    {"secure-create-fs-perms", "boolean", "true"},
};

// The select list and FROM of the full read, the certificate blanked as q's
// Internal marks say.
std::string routersSelect(bool counted, const Query& q) {
  subRowSelect select("routers", counted);
  component::SelectTags(select, "routers", kRouterType);
  component::SelectCertificate(select, "routers", kRouterType, q);
  // The alias has to stay "config": routerRow describes FoldedConfig under that column name.
  select.Item(configFoldRow(routerConfigFlags, "routers.id", kRouterType) + " AS config");
  return select.Text();
}

// The fields stored in the routers row itself, in the order they are
// written.
const std::vector<std::string>& routerPlainFields() {
  // Serves both as the insert list of Upsert and as the start of Update's default list, so a new
  // plain column added here reaches both. Tags and certificate are left out because they live in
  // link tables.
  static const std::vector<std::string> f = {"Name",          "PrivateTokenID", "SHA",            "ConfigSHA",
                                             "RouterVersion", "State",          "LastStateChange"};
  return f;
}

// "router creation must run inside a transaction"
const Error& errRouterCreateOutsideTx() {
  static const Error e = Error::New("router creation must run inside a transaction");
  return e;
}

}  // namespace

// A row of the full read: the router, and its configuration as the folded
// texts, which take the config column from the router's own Config.
struct routerRow : ds::Router {
  foldedConfig FoldedConfig;

  static const ds::Description& Describe() {
    using R = routerRow;
    static const ds::Description d = ds::MakeDescription<R>(
        "Router",
        {ds::MakeEmbeddedBase<R, ds::Router>("Router"), DS_FIELD(FoldedConfig, "-", ds::NoColumnAs("config"))});
    return d;
  }
};

std::pair<std::string, Args> routers::buildQuery(int64_t orgID, bool counted, Query q) const {
  // Callers not bound to an organisation, such as GetAll, pass orgID 0.
  component::ScopeToOrg(q, "routers", orgID);
  // Joins can repeat a router, for instance once per matching ownership row; grouping by id brings
  // it back to one row.
  q.GroupBy("routers.id");
  component::JoinRequested(q, "routers", kRouterType);
  // The select text is built from q as well, because the marks that decide on blanking the
  // certificate travel in it.
  return q.ToSQL(routersSelect(counted, q));
}

void routers::applyHBData(ds::Router& r) const {
  // MergeHeartbeat returns a function, which is called at once with r. The lambda names the two
  // fields that the heartbeat store supplies in place of the database row.
  component::MergeHeartbeat<ds::Router>(heartbeats, &HeartbeatStore::RouterHeartbeat,
                                        [](ds::Router& rec, const Heartbeat& hb) {
                                          rec.LastHb = hb.Last;
                                          rec.UptimeSeconds = hb.UptimeSeconds;
                                        })(r);
}

// Last step of the full reads. A configuration text that does not convert costs only its own flag,
// not the row: "abc" for mgmt-port logs a warning and reads as 0.
ds::Router routers::finishRow(routerRow& row) const {
  // Moves out just the ds::Router part; row.FoldedConfig is untouched by this and is still read
  // below.
  ds::Router r = std::move(static_cast<ds::Router&>(row));
  // Values are what routers report or users set: escaped, so a line break
  // cannot forge a log line.
  for (const foldFailure& bad : readConfigFold(routerConfigFlags, row.FoldedConfig, ds::RouterConfig::Describe(),
                                               &r.Config, foldFallback::kDefault))
    log::Warning("router {}: configuration {} value {:?} does not convert, read as its default", r.ID, bad.flag,
                 bad.text);
  applyHBData(r);
  return r;
}

// readList, readOne and GetByQuery differ in the component reader and the counted flag, which must
// fit each other: ReadPage needs true, the other two false.
Res<std::vector<ds::Router>> routers::readList(int64_t orgID, Query q) const {
  return component::ReadRows<routerRow, ds::Router>(*db, buildQuery(orgID, false, std::move(q)),
                                                    [this](routerRow& row) { return finishRow(row); });
}

Res<ds::Router> routers::readOne(int64_t orgID, Query q) const {
  return component::ReadRow<routerRow, ds::Router>(*db, buildQuery(orgID, false, std::move(q)),
                                                   [this](routerRow& row) { return finishRow(row); });
}

Res<Page<ds::Router>> routers::GetByQuery(int64_t orgID, Query q) const {
  // Rows of counted<routerRow>: the router followed by Countable.
  return component::ReadPage<routerRow, ds::Router>(*db, buildQuery(orgID, true, std::move(q)),
                                                    [this](routerRow& row) { return finishRow(row); });
}

Res<std::vector<ds::Router>> routers::GetAll() const {
  Query q = NewQuery();
  q.OrderBy("routers.id asc");
  return readList(0, std::move(q));
}

Res<ds::Router> routers::GetByIDSecure(int64_t orgID, int64_t routerID) const {
  return readOne(orgID, whereOne("routers.id = ?", routerID));
}

Res<ds::Router> routers::GetByIDInsecure(int64_t orgID, int64_t routerID) const {
  // The Insecure mark on the query is the whole difference from GetByIDSecure; it reaches
  // SelectCertificate through buildQuery.
  return readOne(orgID, component::Insecure(whereOne("routers.id = ?", routerID)));
}

Res<ds::Router> routers::GetByNamePrivate(std::string_view name, int64_t privateTokenID) const {
  // Name and private token together identify a router, so the name alone would not be enough here.
  Query q = whereOne("routers.name = ?", name);
  q.Where("routers.private_token_id = ?", privateTokenID);
  return readOne(0, std::move(q));
}

Res<std::vector<ds::Router>> routers::GetByPrivateTokenID(int64_t privateTokenID) const {
  Query q = NewQuery();
  q.Where("routers.private_token_id = ?", privateTokenID);
  // The private token API lists them in this order.
  q.OrderBy("routers.id asc");
  return readList(0, std::move(q));
}

Res<std::vector<ds::Router>> routers::GetPrivateForOrg(int64_t orgID) const {
  Query q = NewQuery();
  // Matches the ownership row of the router's private token rather than one of the router itself.
  // No join is added here, so the ownerships table has to come in through buildQuery.
  q.Where("(ownerships.resource_type = ? AND ownerships.resource_id = routers.private_token_id)",
          component::PrivateTokenType());
  return readList(orgID, std::move(q));
}

Res<std::vector<ds::Router>> routers::GetAllStates() const {
  // Fills four fields and nothing else: configuration, tags and heartbeat data are not read, and
  // the empty callback leaves the rows as they are.
  return component::ReadAll<ds::Router>(*db, "SELECT id, name, private_token_id, state FROM routers", {},
                                        [](ds::Router&) {});
}

Error routers::GetStateByNamePrivToken(std::string_view name, int64_t privateTokenID, ds::Router& into) const {
  auto row = queryRow<ds::Router>(
      *db, "SELECT id, router_version, state FROM routers WHERE name = $1 AND private_token_id = $2 LIMIT 1",
      {name, privateTokenID});
  if (!row.ok()) return row.err();
  // Copies just these three fields, and only after a successful read, so whatever else the caller
  // has in `into` survives.
  into.ID = row->ID;
  into.RouterVersion = std::move(row->RouterVersion);
  into.State = row->State;
  return {};
}

Res<std::vector<ds::Router>> routers::GetAllDown() const {
  // A plain table read with heartbeats laid over it; the tags and folded configuration of the full
  // read are missing, so do not pass these routers on as complete.
  return component::ReadAll<ds::Router>(*db, "SELECT * FROM routers WHERE routers.state = $1",
                                        {ds::NodeState::Down}, [this](ds::Router& r) { applyHBData(r); });
}

Res<int64_t> routers::CountExcludingState(ds::NodeState state) const {
  return component::CountExcludingState(*db, "routers", state);
}

Res<std::map<int64_t, std::string>> routers::GetNamesByIds(const std::vector<int64_t>& ids) const {
  return component::NamesByIds(*db, "routers", ids);
}

Res<bool> routers::HasNameOldPrivToken(std::string_view name, int64_t privateTokenID) const {
  log::Debug("searching for old {} token, name: {} PT ID: {}", kRouterType, name, privateTokenID);
  // old_tokens holds the SHA-256 of a former token's text, never the text
  // (agents.h InsertToOldPrivToken; the table is shared).
  int64_t count = 0;
  // The current token's text is hashed inside the database and compared as hex, so it need not be
  // fetched. The token_origin condition keeps out entries that other component types put in the
  // shared table under the same name.
  Error err = db->QueryRow(Context::Background(),
                           "SELECT COUNT(ot.id) FROM old_tokens ot, private_tokens pt WHERE ot.name = $1 AND "
                           "pt.id = $2 AND ot.private_token = encode(sha256(convert_to(pt.token, 'UTF8')), 'hex') "
                           "AND ot.token_origin = $3",
                           {name, privateTokenID, kRouterType})
                  .Scan(&count);
  // A failed query is logged as 0 found; the result below still carries the error beside its
  // false, so callers must check it before using the value.
  if (err) count = 0;
  log::Debug("number of old {} tokens found: {}", kRouterType, count);
  if (err) return Res<bool>(false, std::move(err));
  return count > 0;
}

Res<int64_t> routers::UpdateColumns(const ds::Router& r, const std::vector<std::string>& fields) const {
  return component::UpdateColumns(*db, "routers", r, fields);
}

Error routers::syncTags(const ds::Router& r) const {
  return component::SyncTags(*db, kRouterType, r.ID, r.Tags, r.StaticTags);
}

Res<ds::Router> routers::Update(const ds::Router& r, std::vector<std::string> fields) const {
  // Error results carry a router as well: an empty one here, the caller's r for the write failures
  // below.
  if (r.ID == 0) return Res<ds::Router>(ds::Router{}, ErrMissingPrimaryKey);
  // An empty list means everything: the plain columns plus the three names kept in link tables.
  if (fields.empty()) {
    fields = routerPlainFields();
    fields.insert(fields.end(), {"Certificate", "Tags", "StaticTags"});
  }
  // Either name rewrites both link tables, so both go.
  const bool tags = component::TakeField(fields, "Tags") | component::TakeField(fields, "StaticTags");
  // TakeField also strips the name from the list, which has to happen before UpdateColumns because
  // these names are not columns of routers. This is why the tags line uses | and not ||: with both
  // names listed, || would stop after Tags and leave StaticTags behind.
  const bool certificate = component::TakeField(fields, "Certificate");

  // The routers row goes first, and an error in it stops the update before a link table is
  // touched.
  if (auto n = component::UpdateColumns(*db, "routers", r, fields); !n.ok()) return Res<ds::Router>(r, n.err());
  if (certificate)
    if (Error e = syncCertificate(kRouterType, r.ID, r.Certificate.ID)) return Res<ds::Router>(r, std::move(e));
  if (tags)
    if (Error e = syncTags(r)) return Res<ds::Router>(r, std::move(e));
  return component::ReadBack(*this, r);
}

Res<ds::Router> routers::Upsert(const ds::Router& r) const {
  // An id sends the whole router through Update with its default field list, so fields left blank
  // in r are written blank.
  if (r.ID != 0) return Update(r, {});
  // An existing name and token return no id: ErrNoRows.
  return component::InsertNew(*this, "routers", r, routerPlainFields(), [this](const ds::Router& rec) {
    // Runs on rec, which has the id given by the insert; r still holds 0, and links written from
    // it would belong to no router.
    if (Error e = syncCertificate(kRouterType, rec.ID, rec.Certificate.ID)) return e;
    return syncTags(rec);
  });
}

Res<ds::Router> routers::CreateIfNotExists(const ds::Router& r) const {
  // Has to run on a transaction-bound handle, as the error passed along says; the creation lock is
  // handed over with it.
  return component::CreateIfNotExists(*this, LockRouterCreate, errRouterCreateOutsideTx(), r);
}

Error routers::InsertToOldPrivToken(std::string_view name, std::string_view tokenText) const {
  // Stored under the same origin that HasNameOldPrivToken filters on, so the two must keep using
  // kRouterType.
  return component::InsertToOldPrivToken(*db, kRouterType, name, tokenText);
}

Error routers::Delete(const ds::Router& r) const {
  if (r.ID == 0) return ErrMissingPrimaryKey;
  std::string name = r.Name;
  int64_t privateTokenID = r.PrivateTokenID;
  // The heartbeat is found by name and token id, so both must be known before the row is gone.
  // They are looked up only when Name is empty: a caller that sets Name must set PrivateTokenID
  // too, or the heartbeat is sought under the wrong token.
  if (name.empty())
    if (Error e = component::ReadIdentity(*db, "routers", r.ID, name, privateTokenID)) return e;

  Batch b;
  // Finds the name through the routers row, so it has to stay ahead of the next statement; once
  // that row is deleted, it would match nothing.
  b.Queue("DELETE FROM old_tokens o USING routers r WHERE o.name = r.name AND o.token_origin = $1 AND r.id = $2;",
          {kRouterType, r.ID});
  b.Queue("DELETE FROM routers WHERE id = $1;", {r.ID});
  // Ownerships, certificates_resources and configs are shared with other resources, whose ids may
  // be the same number, so their deletes also test the type. The router_ tables need the id alone.
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {kRouterType, r.ID});
  b.Queue("DELETE FROM router_tags WHERE router_id = $1;", {r.ID});
  b.Queue("DELETE FROM router_static_tags WHERE router_id = $1;", {r.ID});
  b.Queue("DELETE FROM certificates_resources WHERE resource_type = $1 AND resource_id = $2;", {kRouterType, r.ID});
  b.Queue("DELETE FROM router_states WHERE router_id = $1;", {r.ID});
  b.Queue("DELETE FROM configs WHERE id = $1 AND type = $2;", {r.ID, kRouterType});
  // The callback captures locals by reference, so it must not outlive this call. A repository
  // without a heartbeat store skips the removal.
  return component::Delete(*this, kRouterType, r.ID, name, b, [&] {
    if (heartbeats != nullptr) heartbeats->DeleteRouter(name, privateTokenID);
  });
}

Error routers::CleanOldPrivToken() const { return component::CleanOldPrivToken(*db); }

TULMAR_DBL_REPOSITORY(routers);

}  // namespace tulmar::dbl
