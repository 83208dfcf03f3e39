/*
 * Backs the bus suites with a small tags store and its handlers, a fixture that serves handlers on
 * a live connection, and a second server for tests that bring their own database handle. Setup
 * seeds the database, connects and picks a subject prefix; bind then subscribes a handler and
 * records its subject, which Call and CallRaw look up to send a request. The fixture's state is
 * static and shared by a suite's tests, so a setup failure is kept in error_ and reported from
 * SetUp. Replies, deployment triggers and audit rows are read back by helpers that bound their
 * waiting instead of blocking.
 */
#include "tags_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <typeindex>
#include <typeinfo>

#include "../dbl/dbl_test_util.h"
#include "args/args.h"
#include "ds/json.h"
#include "qnats/gzip.h"
#include "qnats/nuid.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {

// The rows carry fixed ids, so the sequence is moved to 100 and the first tag a test creates gets
// id 101, clear of 30 to 32 and 77. Tag 30 is given no ownership row here, unlike the other three.
extern const std::string_view kTagsSQL = R"sql(
INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES
  (30, 'globex-tag', false, 5, NOW(), NOW()), (31, 'acme-tag', false, 3, NOW(), NOW()),
  (32, 'global-tag', false, 0, NOW(), NOW()), (77, 'globex-77', false, 5, NOW(), NOW());
SELECT setval('tags_id_seq', 100);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('tag', 31, 7, 3), ('tag', 32, 1, 0), ('tag', 77, 1, 5);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (110, 's-carol-intermediate', 8, 3, 3, false, 0, '', '', NOW() + interval '1 day');
)sql";

namespace {

bool IsAdmin(const ds::Session& s) { return ds::IsSystemAdminAsItself(s); }

}  // namespace

// Asks build for the count column, a window count taken before any LIMIT, so a page of 2 out of 4
// matching tags still carries the total 4.
helpers::Res<dbl::Page<ds::Tag>> fixtureTags::GetByQuery(int64_t orgID, dbl::Query q) const {
  auto [sql, args] = build(orgID, std::move(q), true);
  return dbl::queryCount<ds::Tag>(*db, sql, args);
}

// The organisation filter applies here too: tag 30 of org 5 read with orgID 3 matches no row, just
// like an id that does not exist.
helpers::Res<ds::Tag> fixtureTags::GetByID(int64_t orgID, int64_t id) const {
  dbl::Query q = dbl::NewQuery();
  q.Where("tags.id = ?", id);
  q.Limit(1);
  auto [sql, args] = build(orgID, std::move(q), false);
  return dbl::queryRow<ds::Tag>(*db, sql, args);
}

// Writes the tag and then its ownership row without opening a transaction, so the two are undone
// together only when the caller's handle is in one. The tag is read back with organisation 0,
// which turns the filter off, so the result holds the timestamps the database set.
helpers::Res<ds::Tag> fixtureTags::Insert(const std::string& name, int64_t accountID, int64_t orgID) const {
  int64_t id = 0;
  helpers::Error err = db->QueryRow(dbl::Context::Background(),
                                    "INSERT INTO tags (name, static, org_id, created_at, updated_at) "
                                    "VALUES ($1, false, $2, NOW(), NOW()) RETURNING id",
                                    {name, orgID})
                           .Scan(&id);
  if (!err) err = createOwnership("tag", id, accountID, orgID);
  if (err) return err;
  return GetByID(0, id);
}

// Removes the ownership row after the tag, matching it by type and id. A failure of the first
// statement skips the second; deleting an id that has no row is not an error.
helpers::Error fixtureTags::Delete(const ds::Tag& t) const {
  auto r = db->Exec(dbl::Context::Background(), "DELETE FROM tags WHERE id = $1", {t.ID});
  if (!r.ok()) return r.err();
  return db->Exec(dbl::Context::Background(),
                  "DELETE FROM ownerships WHERE resource_type = 'tag' AND resource_id = $1", {t.ID})
      .err();
}

// Shared by both reads. For orgID 3 the filter is org_id IN (0, 3), which lets through tags 31 and
// 32 but not 30 and 77; an orgID of 0 or less adds no filter at all. Grouping by the tag id keeps
// one row per tag even if the caller's query joins other tables, and makes the window count a
// count of tags rather than of joined rows.
std::pair<std::string, dbl::Args> fixtureTags::build(int64_t orgID, dbl::Query q, bool withCount) {
  if (orgID > 0) q.Where("tags.org_id IN (?)", std::vector<int64_t>{0, orgID});
  q.GroupBy("tags.id");
  std::string cols = "tags.id, tags.name, tags.static, tags.org_id, tags.created_at, tags.updated_at";
  if (withCount) cols += ", COUNT(*) OVER() AS count";
  return q.ToSQL("SELECT " + cols + " FROM tags");
}

// Builds the repository on whichever handle the kit passes in, so a read made inside a transaction
// sees that transaction's own changes.
Getter<ds::Tag> TagGetter() {
  return Getter<ds::Tag>([](dbl::DBL& d, int64_t orgID, int64_t id) { return fixtureTags(d).GetByID(orgID, id); });
}

void AllTags(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
  ServeList<ds::Tag>(h, reply, payload,
                     {.read = [](dbl::DBL& d, int64_t orgID,
                                 dbl::Query q) { return fixtureTags(d).GetByQuery(orgID, std::move(q)); },
                      .logLine = "{} api req: get all tags (query: {})"});
}

void ReadTag(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
  ServeRead<ds::Tag>(h, reply, payload, {.getter = TagGetter(), .logLine = "{} api req: read tag"});
}

void DeleteTag(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
  ServeDelete<ds::Tag>(
      h, reply, payload,
      {.getter = TagGetter(),
       .remove = [](dbl::DBL& tx, const ds::Tag& t) { return fixtureTags(tx).Delete(t); },
       .check = [](dbl::DBL&, const Parsed<ds::Tag, ds::Tag>& p) -> dbl::Outcome {
         // Being able to read a tag is not enough to delete it. For a session of org 3, tag 31
         // passes, while global tag 32 is found by the getter but has org 0 and gets a 403 unless
         // the session is an admin's.
         if (IsAdmin(*p.session) || p.record.OrgID == p.session->OrgID) return {};
         return {403, p.record,
                 helpers::Error::New(fmt::format("access denied, not owner of tag with iD {}", p.record.ID))};
       },
       .failed = "could not delete tag, {}",
       .logLine = "{} api req: delete tag",
       .audit = [](const ds::Tag& t) { return fmt::format("delete tag {}({})", t.Name, t.ID); }});
}

void CreateTag(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
  ServeWrite<ds::Tag>(h, reply, payload,
                      {.getter = TagGetter(),
                       .work = [](dbl::DBL& tx, Parsed<ds::Tag, ds::Tag>& p, WriteResult& out) -> dbl::Outcome {
                         // Refused before anything is written.
                         if (p.body.Name.empty()) return {400, p.record, helpers::Error::New("name cannot be empty")};
                         // Owner and organisation come from the session; of the body only the name
                         // is used.
                         auto stored = fixtureTags(tx).Insert(p.body.Name, p.session->Account.ID, p.session->OrgID);
                         if (!stored.ok())
                           return {500, p.body, helpers::Errorf("db error while saving tag, {}", stored.err())};
                         // The stored row rather than the body, so that the new id and timestamps
                         // are in it.
                         out.data = *stored;
                         out.object = *stored;
                         out.audit = fmt::format("create new tag {}({})", stored->Name, stored->ID);
                         return {};
                       }});
}

std::shared_ptr<qnats::NatsWrapper> APIBusTest::nc_;
// Handlers added with Serve look this pointer up when they run, while rows_ is registered against
// the object it holds at that moment.
std::unique_ptr<apiHandler> APIBusTest::api_;
std::unique_ptr<Handlers> APIBusTest::handlers_;
// The server's own registrations, made on the first ServeRow and again after UseServer; handlers_
// holds the functions the suite passes to Serve.
std::unique_ptr<Handlers> APIBusTest::rows_;
std::string APIBusTest::prefix_;
// Handler name to full subject. A name is entered once its subscription is in place, so a missing
// name means it is not served.
std::map<std::string, std::string> APIBusTest::subjects_;
std::string APIBusTest::error_;

// A database handle and the server that refers to it. Both are on the heap, so moving the pair
// into failing_ leaves their addresses, and the references between them, unchanged.
struct APIBusTest::failingServer {
  std::unique_ptr<dbl::DBL> handle;
  std::unique_ptr<OwnHandleServer> served;
  failingServer() = default;
  // The destructor below would otherwise suppress the implicit moves, and the unique_ptr members
  // rule out copies, so the vector needs these.
  failingServer(failingServer&&) = default;
  failingServer& operator=(failingServer&&) = default;
  // The server goes before its handle.
  ~failingServer() { served.reset(); }
};
std::vector<APIBusTest::failingServer> APIBusTest::failing_;

// Stops at the first failure and leaves its text in error_. The base class goes first because the
// seed rows need its database.
void APIBusTest::SetUpTestSuite() {
  TenancyTest::SetUpTestSuite();
  if (auto done = testsupport::QueryValue(Conninfo(), std::string(kTagsSQL)); !done.ok()) {
    error_ = done.err().text();
    return;
  }
  nc_ = ConnectBus();
  if (nc_ == nullptr) {
    error_ = "no bus connection";
    return;
  }
  api_ = std::make_unique<apiHandler>(db(), *nc_);
  handlers_ = std::make_unique<Handlers>();
  prefix_ = "h18." + qnats::NextNUID();
  // Static members outlive a suite, so names served by an earlier one in the same process are
  // dropped.
  subjects_.clear();
}

// Users go before what they use: the failing servers stand on the suite's pool, and the subscribed
// callbacks reach api_ and the handler objects, so the connection is closed before those are
// released. The database is torn down last.
void APIBusTest::TearDownTestSuite() {
  failing_.clear();
  if (nc_) nc_->Close();
  nc_.reset();
  api_.reset();
  handlers_.reset();
  rows_.reset();
  TenancyTest::TearDownTestSuite();
}

// Turns a failed suite setup into a failure of each test, before its body can touch a null api_ or
// nc_.
void APIBusTest::SetUp() {
  TenancyTest::SetUp();
  if (!error_.empty()) GTEST_FAIL() << error_;
}

// The wrapper drops the subject and reads api_ at call time, so a handler served here follows a
// later UseServer. With prefix P, the name x is served on P.x.call.
void APIBusTest::Serve(const std::string& name, BusHandler fn) {
  handlers_->Register<qnats::Bytes>(name, [fn = std::move(fn)](const std::string&, const std::string& reply,
                                                                qnats::Bytes payload) { fn(*api_, reply, payload); });
  bind(*handlers_, name, name + ".call");
}

// Binds the first dispatch row whose handler has this name, keeping the row's own subject behind
// the suite's prefix.
void APIBusTest::ServeRow(const std::string& name) {
  if (rows_ == nullptr) {
    rows_ = std::make_unique<Handlers>();
    api::RegisterAPIHandlers(*rows_, *api_);
  }
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  for (const Binding& row : DispatchTable(gens, "h18"))
    if (row.handler == name) return bind(*rows_, name, row.subject);
  ADD_FAILURE() << "no dispatch row for " << name;
}

// Joins one INSERT per role and type into a single script: 2 roles with lists (a, b) and (b) give
// 6 statements, the second b of each role being a conflict that is skipped. A right that already
// exists keeps its read and write flags as they were.
helpers::Error APIBusTest::GrantRights(const std::vector<int64_t>& roles,
                                       const std::vector<std::vector<std::string>>& typeLists) {
  std::string rights;
  for (const int64_t role : roles)
    for (const std::vector<std::string>& types : typeLists)
      for (const std::string& type : types)
        rights += fmt::format("INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES "
                              "({}, '{}', true, true) ON CONFLICT DO NOTHING;",
                              role, type);
  if (auto done = testsupport::QueryValue(Conninfo(), rights); !done.ok()) return done.err();
  return {};
}

std::shared_ptr<qnats::NatsSubHelper> APIBusTest::WatchTriggers() {
  auto sub = Bus().SubscribeSync("v1.tulmar.deployment.change");
  if (!sub.ok()) {
    ADD_FAILURE() << sub.err().text();
    return nullptr;
  }
  // Waits until the bus has taken the subscription, so a trigger published right after the return
  // is not missed.
  if (auto err = Bus().Flush()) {
    ADD_FAILURE() << err.text();
    return nullptr;
  }
  return *sub;
}

// The registrations in rows_ refer to the apiHandler being replaced, so they are dropped and the
// next ServeRow registers afresh over the new one.
void APIBusTest::UseServer(Tulmar* server) {
  api_ = std::make_unique<apiHandler>(db(), *nc_, server);
  rows_.reset();
}

// The connection is not checked here: nc is null when the bus could not be reached, and callers
// test it.
std::unique_ptr<Tulmar> APIBusTest::SuiteServer(bool routers) {
  auto server = std::make_unique<Tulmar>();
  server->nc = ConnectBus();
  // The empty deleter keeps the shared pointer from destroying the fixture's handle. The server
  // must therefore be gone before the suite's database is.
  server->dbl = std::shared_ptr<dbl::DBL>(&db(), [](dbl::DBL*) {});
  if (routers) server->rh = std::make_shared<RouterHandler>(server.get());
  return server;
}

// Accepts a null pointer or a server without a connection, and leaves the caller's pointer null.
void APIBusTest::CloseServer(std::unique_ptr<Tulmar>& server) {
  if (server && server->nc) server->nc->Close();
  server.reset();
}

// Parsing does not throw: bytes that are not JSON give a discarded value, distinct from the null
// of an empty or missing reply.
nlohmann::json APIBusTest::Call(const std::string& name, const std::string& payload, helpers::Duration wait) {
  const std::string data = CallRaw(name, payload, wait);
  if (data.empty()) return nullptr;
  return nlohmann::json::parse(data, nullptr, false);
}

// An unserved name or a failed request also fails the test; an empty reply returns the same empty
// string without doing so.
std::string APIBusTest::CallRaw(const std::string& name, const std::string& payload, helpers::Duration wait) {
  qnats::Msg m;
  const auto it = subjects_.find(name);
  if (it == subjects_.end()) {
    ADD_FAILURE() << name << " is not served";
    return {};
  }
  helpers::Error err = nc_->Request(it->second, payload, &m, nc_->NewRespInbox(), wait);
  EXPECT_FALSE(err) << name << ": " << err.text();
  if (err) return {};
  return m.Data;
}

std::string APIBusTest::Envelope(std::string_view uid, std::string_view method, int64_t id,
                                 std::optional<std::string> body, std::map<std::string, std::string> query,
                                 std::string_view trace, int64_t id2) {
  ds::Request r;
  r.SessionID = uid;
  r.Method = method;
  r.ID = id;
  r.ID2 = id2;
  r.TraceID = trace;
  r.ClientIP = "192.0.2.7";
  // A body given as an empty string is still set, as zero bytes, whereas nullopt leaves the field
  // untouched.
  if (body) r.Body = ds::Bytes(*body);
  if (!query.empty()) r.Query = std::move(query);
  return *ds::Marshal(r);
}

// Stops at the first wait that yields nothing, so a quiet spell always ends the collection. With a
// wait of 5 s and messages at 2.0 s and 2.1 s it returns at about 2.4 s.
std::vector<std::pair<std::string, std::string>> TakeMessages(qnats::NatsSubHelper& sub, helpers::Duration wait) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto m = sub.NextMsg(wait);
    if (!m.ok()) return out;
    out.emplace_back(m->Subject, m->Data);
    wait = helpers::Duration{300 * helpers::Duration::kMillisecond};
  }
}

std::string APIBusTest::SeedWithNatsTimeout(const std::string& sql, const std::string& natsTimeout) {
  if (auto done = testsupport::QueryValue(Conninfo(), sql); !done.ok()) return done.err().text();
  // Clears options parsed earlier in the process, so the timeout given here is the one in force.
  args::ResetForTesting();
  if (auto err = args::ParseFlags("tulmar", {"tulmar", "-nats-timeout=" + natsTimeout}, {})) return err.text();
  return {};
}

// Compares the dispatch table with a fresh registry and binds nothing to the bus. The result is
// keyed by subject, so a handler with several rows appears once for each.
std::map<std::string, std::string> APIBusTest::RegisteredRows(const std::vector<std::string>& names) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  const std::vector<Binding> table = DispatchTable(gens, "rows-check");
  Handlers handlers;
  api::RegisterAPIHandlers(handlers, api());
  std::set<std::string> missing;
  for (const Handlers::Missing& m : handlers.Unregistered(table)) missing.insert(m.handler);
  std::map<std::string, std::string> out;
  for (const Binding& row : table)
    if (std::find(names.begin(), names.end(), row.handler) != names.end() && !missing.contains(row.handler))
      out[row.subject] = row.handler;
  return out;
}

// Data that will not unpack fails the test and is parsed as an empty string, giving a discarded
// value rather than an exception.
nlohmann::json APIBusTest::Unpacked(std::string raw, bool* packed) {
  const bool gz = qnats::isGzip(raw);
  if (packed != nullptr) *packed = gz;
  if (gz) {
    auto unpacked = qnats::gunzipData(raw);
    EXPECT_TRUE(unpacked.ok()) << unpacked.err().text();
    raw = unpacked.ok() ? *unpacked : std::string();
  }
  return nlohmann::json::parse(raw, nullptr, false);
}

// Wraps the suite's pool in a hook that refuses statements by plain, case-sensitive substring,
// then serves the one handler over it. Each call adds a server with its own bus connection, which
// lasts until the suite is torn down.
nlohmann::json APIBusTest::CallFailing(const std::string& name, const std::string& payload,
                                       const std::string& fragment, Tulmar* server, bool inTransactions) {
  auto hooked = std::make_shared<dbl::testing::HookedPool>(db().db);
  hooked->hookTransactions = inTransactions;
  // The fragment is captured by value because the hook outlives this call.
  hooked->hook.fail = [fragment](std::string_view sql) {
    return sql.find(fragment) != std::string_view::npos ? helpers::Error::New("statement refused for the test")
                                                        : helpers::Error();
  };
  failingServer f;
  f.handle = std::make_unique<dbl::DBL>();
  EXPECT_FALSE(f.handle->InitFromDB(hooked, "failing-" + name, false));
  f.served = std::make_unique<OwnHandleServer>(*f.handle, std::vector<std::string>{name}, server);
  nlohmann::json got = f.served->Call(name, payload);
  failing_.push_back(std::move(f));
  return got;
}

// An Error that is not an object, such as null, counts as success, and an error object without an
// errorCode gives 0 as well.
int APIBusTest::ReplyCode(const nlohmann::json& reply) {
  return reply["Error"].is_object() ? reply["Error"].value("errorCode", 0) : 0;
}

// Polls every 20 ms. When the 5 s run out it returns the rows found so far, possibly fewer than
// atLeast, so callers still have to check the count. With atLeast 0 the first successful query is
// the answer.
std::vector<ds::LogEntry> APIBusTest::AuditRows(std::string_view trace, size_t atLeast) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Built anew on each round because the read below consumes it.
    dbl::Query q = dbl::NewQuery();
    q.Where("log_entries.trace_id = ?", std::string(trace));
    q.OrderBy("log_entries.id");
    auto page = db().LogEntries.GetByQuery(0, std::move(q));
    EXPECT_TRUE(page.ok()) << page.err().text();
    if (!page.ok() || !page->Items) return {};
    if (page->Items->size() >= atLeast || std::chrono::steady_clock::now() > until) return *page->Items;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Registers all the server's handlers but binds only those named, each to a fresh subject that
// cannot meet the suite's. Without a bus connection it returns early, and Call then reports the
// name as not served.
OwnHandleServer::OwnHandleServer(dbl::DBL& handle, const std::vector<std::string>& names, Tulmar* server) {
  bus_ = ConnectBus();
  if (bus_ == nullptr) return;
  api_ = std::make_unique<apiHandler>(handle, *bus_, server);
  api::RegisterAPIHandlers(handlers_, *api_);
  reg_ = std::make_unique<qnats::PayloadRegistrar>(*bus_);
  for (const std::string& name : names) {
    subjects_[name] = "own-handle." + qnats::NextNUID();
    EXPECT_TRUE(handlers_.Bind(*reg_, Binding{"", subjects_[name], Binding::Kind::kQueue,
                                              std::type_index(typeid(qnats::Bytes)), name}))
        << name;
  }
  EXPECT_FALSE(reg_->err) << reg_->err.text();
  // The subscriptions must have reached the bus before the first Call, or its request would find
  // nobody listening.
  EXPECT_FALSE(bus_->Flush());
}

// Runs before the members are destroyed, so the subscriptions and the connection end while the
// handlers and the apiHandler they use still exist.
OwnHandleServer::~OwnHandleServer() {
  if (reg_)
    for (auto& sub : reg_->subs) sub.reset();
  if (bus_) bus_->Close();
}

nlohmann::json OwnHandleServer::Call(const std::string& name, const std::string& payload) {
  const auto it = subjects_.find(name);
  if (bus_ == nullptr || it == subjects_.end()) {
    ADD_FAILURE() << name << " is not served";
    return nullptr;
  }
  qnats::Msg m;
  helpers::Error err = bus_->Request(it->second, payload, &m, bus_->NewRespInbox(),
                                     helpers::Duration{5 * helpers::Duration::kSecond});
  EXPECT_FALSE(err) << name << ": " << err.text();
  if (err || m.Data.empty()) return nullptr;
  return nlohmann::json::parse(m.Data, nullptr, false);
}

// Returns as soon as one row is there; a test expecting more should call AuditRows with that
// number.
std::vector<std::string> APIBusTest::AuditTexts(std::string_view trace) {
  std::vector<std::string> out;
  for (const ds::LogEntry& e : AuditRows(trace, 1)) out.push_back(e.Msg);
  return out;
}

// Handing back the error's text in place of the value lets a failed comparison show what went
// wrong.
std::string APIBusTest::Value(const std::string& sql) {
  auto v = testsupport::QueryValue(Conninfo(), sql);
  return v.ok() ? *v : v.err().text();
}

// A message without a trigger field is kept as -1, so it still counts.
std::vector<int> APIBusTest::TriggersOn(qnats::NatsSubHelper& triggers, helpers::Duration wait) {
  std::vector<int> out;
  for (const auto& [subject, data] : TakeMessages(triggers, wait))
    out.push_back(nlohmann::json::parse(data, nullptr, false).value("trigger", -1));
  return out;
}

APIBusTest::TriggeredReply APIBusTest::CallWatching(qnats::NatsSubHelper& triggers, const std::string& name,
                                                    const std::string& payload, helpers::Duration wait) {
  TriggeredReply out;
  qnats::Msg m;
  helpers::Error err = Bus().Request(SubjectOf(name), payload, &m, Bus().NewRespInbox(), wait);
  EXPECT_FALSE(err) << name << ": " << err.text();
  // Replies and triggers share one connection and arrive in order, so a trigger sent before the
  // reply is already queued and 1 ms is enough to find it. Once one is found, TakeMessages allows
  // 300 ms for each further one. This runs even when the request failed.
  out.before = TriggersOn(triggers, helpers::Duration{helpers::Duration::kMillisecond});
  if (err) return out;
  out.raw = m.Data;
  out.reply = nlohmann::json::parse(m.Data, nullptr, false);
  return out;
}

std::string APIBusTest::Msg(const nlohmann::json& reply) {
  return reply["Error"].is_object() ? reply["Error"].value("errorMsg", std::string()) : "";
}

// Subscribes one handler in the queue group with raw bytes as its payload type, the type Serve
// registers under. The failed assertions return from here, so the subject is recorded last: after
// a failure the name stays unknown and CallRaw reports it instead of waiting for a reply.
void APIBusTest::bind(const Handlers& from, const std::string& name, const std::string& subject) {
  const std::string full = prefix_ + "." + subject;
  qnats::PayloadRegistrar reg(*nc_);
  const Binding row{"", full, Binding::Kind::kQueue, std::type_index(typeid(qnats::Bytes)), name};
  ASSERT_TRUE(from.Bind(reg, row)) << name;
  ASSERT_FALSE(reg.err) << reg.err.text();
  ASSERT_FALSE(nc_->Flush());
  subjects_[name] = full;
}

}  // namespace tulmar::tulmar::testing
