#pragma once
// What the request-framework suites share: a small tags resource over the
// migrated tags table, with its handlers written with the handler kit, and
// a suite fixture that serves handlers through the dispatch layer to a
// queue subscription "tulmar" on the real bus, under a subject prefix of
// its own so that suites running at the same time never meet.
//
// On top of the tenancy of perms_fixture.h: tags 30 (globex), 31 (acme),
// 32 (global) and 77 (globex); session 110 "s-carol-intermediate" (kind 3,
// carol in acme); bob's explicit rights are the suite's to set.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/log_entries.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/api.h"
#include "ds/json.h"
#include "ds/tag.h"
#include "perms_fixture.h"
#include "qnats/nuid.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tulmar/subsystem.h"
#include "tulmar/api_handler.h"
#include "tulmar/dispatch.h"
#include "tulmar/handler_kit.h"

namespace tulmar::tulmar::testing {

inline constexpr std::string_view kTagsSQL = R"sql(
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

// Stands in for the tags repository: the reads and writes the suites need,
// on the handle of whichever DBL it is made from.
class fixtureTags : public dbl::base {
 public:
  explicit fixtureTags(dbl::DBL& d) { db = d.Tx.db; }

  // Global tags (org 0) are visible to every organisation.
  helpers::Res<dbl::Page<ds::Tag>> GetByQuery(int64_t orgID, dbl::Query q) const {
    auto [sql, args] = build(orgID, std::move(q), true);
    return dbl::queryCount<ds::Tag>(*db, sql, args);
  }
  helpers::Res<ds::Tag> GetByID(int64_t orgID, int64_t id) const {
    dbl::Query q = dbl::NewQuery();
    q.Where("tags.id = ?", id);
    q.Limit(1);
    auto [sql, args] = build(orgID, std::move(q), false);
    return dbl::queryRow<ds::Tag>(*db, sql, args);
  }
  helpers::Res<ds::Tag> Insert(const std::string& name, int64_t accountID, int64_t orgID) const {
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
  helpers::Error Delete(const ds::Tag& t) const {
    auto r = db->Exec(dbl::Context::Background(), "DELETE FROM tags WHERE id = $1", {t.ID});
    if (!r.ok()) return r.err();
    return db->Exec(dbl::Context::Background(),
                    "DELETE FROM ownerships WHERE resource_type = 'tag' AND resource_id = $1", {t.ID})
        .err();
  }

 private:
  static std::pair<std::string, dbl::Args> build(int64_t orgID, dbl::Query q, bool withCount) {
    if (orgID > 0) q.Where("tags.org_id IN (?)", std::vector<int64_t>{0, orgID});
    q.GroupBy("tags.id");
    std::string cols = "tags.id, tags.name, tags.static, tags.org_id, tags.created_at, tags.updated_at";
    if (withCount) cols += ", COUNT(*) OVER() AS count";
    return q.ToSQL("SELECT " + cols + " FROM tags");
  }
};

inline Getter<ds::Tag> TagGetter() {
  return Getter<ds::Tag>(
      [](dbl::DBL& d, int64_t orgID, int64_t id) { return fixtureTags(d).GetByID(orgID, id); });
}

// The tag handlers, each a few lines of the kit.
inline void AllTags(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
  ServeList<ds::Tag>(h, reply, payload,
                     {.read = [](dbl::DBL& d, int64_t orgID,
                                 dbl::Query q) { return fixtureTags(d).GetByQuery(orgID, std::move(q)); },
                      .logLine = "{} api req: get all tags (query: {})"});
}

inline void ReadTag(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
  ServeRead<ds::Tag>(h, reply, payload, {.getter = TagGetter(), .logLine = "{} api req: read tag"});
}

inline bool IsAdmin(const ds::Session& s) {
  return s.Account.AccountType == ds::AccountType::SystemAdmin && !s.Impersonate;
}

inline void DeleteTag(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
  ServeDelete<ds::Tag>(
      h, reply, payload,
      {.getter = TagGetter(),
       .remove = [](dbl::DBL& tx, const ds::Tag& t) { return fixtureTags(tx).Delete(t); },
       .check = [](dbl::DBL&, const Parsed<ds::Tag, ds::Tag>& p) -> dbl::Outcome {
         if (IsAdmin(*p.session) || p.record.OrgID == p.session->OrgID) return {};
         return {403, p.record,
                 helpers::Error::New(fmt::format("access denied, not owner of tag with iD {}", p.record.ID))};
       },
       .failed = "could not delete tag, {}",
       .logLine = "{} api req: delete tag",
       .audit = [](const ds::Tag& t) { return fmt::format("delete tag {}({})", t.Name, t.ID); }});
}

// Creates a tag of the session's organisation from the body's name.
inline void CreateTag(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
  ServeWrite<ds::Tag>(h, reply, payload,
                      {.getter = TagGetter(),
                       .work = [](dbl::DBL& tx, Parsed<ds::Tag, ds::Tag>& p, WriteResult& out) -> dbl::Outcome {
                         if (p.body.Name.empty()) return {400, p.record, helpers::Error::New("name cannot be empty")};
                         auto stored = fixtureTags(tx).Insert(p.body.Name, p.session->Account.ID, p.session->OrgID);
                         if (!stored.ok())
                           return {500, p.body, helpers::Errorf("db error while saving tag, {}", stored.err())};
                         out.data = *stored;
                         out.object = *stored;
                         out.audit = fmt::format("create new tag {}({})", stored->Name, stored->ID);
                         return {};
                       }});
}

using BusHandler = std::function<void(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload)>;

// Suite fixture: the tenancy and the tags in a fresh clone, an apiHandler
// over the counted handle and the bus, and the handlers the suite serves.
class APIBusTest : public TenancyTest {
 protected:
  static void SetUpTestSuite() {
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
    subjects_.clear();
  }
  static void TearDownTestSuite() {
    if (nc_) nc_->Close();
    nc_.reset();
    api_.reset();
    handlers_.reset();
    rows_.reset();
    TenancyTest::TearDownTestSuite();
  }
  void SetUp() override {
    TenancyTest::SetUp();
    if (!error_.empty()) GTEST_FAIL() << error_;
  }

  static apiHandler& api() { return *api_; }

  // Serves `fn` as `name` through the dispatch layer.
  static void Serve(const std::string& name, BusHandler fn) {
    handlers_->Register<qnats::Bytes>(name, [fn = std::move(fn)](const std::string&, const std::string& reply,
                                                                  qnats::Bytes payload) { fn(*api_, reply, payload); });
    bind(*handlers_, name, name + ".call");
  }

  // Serves the server's own dispatch row of handler `name` with what the
  // server registers for it (subsystems.cc), over the suite's apiHandler.
  static void ServeRow(const std::string& name) {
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

  // The reply to `payload` sent to the handler served as `name`, as JSON;
  // null when none came.
  static nlohmann::json Call(const std::string& name, const std::string& payload) {
    qnats::Msg m;
    const auto it = subjects_.find(name);
    if (it == subjects_.end()) {
      ADD_FAILURE() << name << " is not served";
      return nullptr;
    }
    helpers::Error err = nc_->Request(it->second, payload, &m, nc_->NewRespInbox(),
                                      helpers::Duration{5 * helpers::Duration::kSecond});
    EXPECT_FALSE(err) << name << ": " << err.text();
    if (err || m.Data.empty()) return nullptr;
    return nlohmann::json::parse(m.Data, nullptr, false);
  }

  // An envelope as the gateway sends it.
  static std::string Envelope(std::string_view uid, std::string_view method = "GET", int64_t id = 0,
                              std::optional<std::string> body = std::nullopt,
                              std::map<std::string, std::string> query = {}, std::string_view trace = "trace-1") {
    ds::Request r;
    r.SessionID = uid;
    r.Method = method;
    r.ID = id;
    r.TraceID = trace;
    r.ClientIP = "192.0.2.7";
    if (body) r.Body = ds::Bytes(*body);
    if (!query.empty()) r.Query = std::move(query);
    return *ds::Marshal(r);
  }

  // The audit rows of one trace id, oldest first. An error reply goes out
  // before its audit row is written: this waits up to 5 s for `atLeast`.
  static std::vector<ds::LogEntry> AuditRows(std::string_view trace, size_t atLeast = 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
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

 private:
  static void bind(const Handlers& from, const std::string& name, const std::string& subject) {
    const std::string full = prefix_ + "." + subject;
    qnats::PayloadRegistrar reg(*nc_);
    const Binding row{"", full, Binding::Kind::kQueue, std::type_index(typeid(qnats::Bytes)), name};
    ASSERT_TRUE(from.Bind(reg, row)) << name;
    ASSERT_FALSE(reg.err) << reg.err.text();
    ASSERT_FALSE(nc_->Flush());
    subjects_[name] = full;
  }

  static inline std::shared_ptr<qnats::NatsWrapper> nc_;
  static inline std::unique_ptr<apiHandler> api_;
  static inline std::unique_ptr<Handlers> handlers_;
  static inline std::unique_ptr<Handlers> rows_;
  static inline std::string prefix_;
  static inline std::map<std::string, std::string> subjects_;
  static inline std::string error_;
};

}  // namespace tulmar::tulmar::testing
