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
// The bodies are in tags_fixture.cc.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/log_entries.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/api.h"
#include "ds/tag.h"
#include "perms_fixture.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/calls/handler_kit.h"

namespace tulmar::tulmar::testing {

// Stands in for the tags repository: the reads and writes the suites need,
// on the handle of whichever DBL it is made from.
class fixtureTags : public dbl::base {
 public:
  explicit fixtureTags(dbl::DBL& d) { db = d.Tx.db; }

  // Global tags (org 0) are visible to every organisation.
  helpers::Res<dbl::Page<ds::Tag>> GetByQuery(int64_t orgID, dbl::Query q) const;
  helpers::Res<ds::Tag> GetByID(int64_t orgID, int64_t id) const;
  helpers::Res<ds::Tag> Insert(const std::string& name, int64_t accountID, int64_t orgID) const;
  helpers::Error Delete(const ds::Tag& t) const;

 private:
  static std::pair<std::string, dbl::Args> build(int64_t orgID, dbl::Query q, bool withCount);
};

Getter<ds::Tag> TagGetter();

// The tag handlers, each a few lines of the kit.
void AllTags(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload);
void ReadTag(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload);
void DeleteTag(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload);
// Creates a tag of the session's organisation from the body's name.
void CreateTag(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload);

using BusHandler = std::function<void(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload)>;

// Suite fixture: the tenancy and the tags in a fresh clone, an apiHandler
// over the counted handle and the bus, and the handlers the suite serves.
class APIBusTest : public TenancyTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static apiHandler& api() { return *api_; }

  // Serves `fn` as `name` through the dispatch layer.
  static void Serve(const std::string& name, BusHandler fn);

  // Serves the server's own dispatch row of handler `name` with what the
  // server registers for it (subsystems.cc), over the suite's apiHandler.
  static void ServeRow(const std::string& name);

  // From now on the rows are served over an apiHandler whose server object
  // is `server` (for handlers that use its services after the commit).
  // Call before ServeRow.
  static void UseServer(Tulmar* server);
  // A server object for UseServer: its own bus connection, the suite's
  // database handle (not owned) and, with `routers`, a router handler.
  // CloseServer closes the connection and drops it.
  static std::unique_ptr<Tulmar> SuiteServer(bool routers = true);
  static void CloseServer(std::unique_ptr<Tulmar>& server);

  // The reply to `payload` sent to the handler served as `name`, as JSON;
  // null when none came within `wait`.
  static nlohmann::json Call(const std::string& name, const std::string& payload,
                             helpers::Duration wait = helpers::Duration{5 * helpers::Duration::kSecond});
  // The same reply as the bytes that came; empty when none came.
  static std::string CallRaw(const std::string& name, const std::string& payload,
                             helpers::Duration wait = helpers::Duration{5 * helpers::Duration::kSecond});

  // The bus connection the handlers are served on and the subject of a
  // served handler, for callers that need their own request (a longer wait,
  // or other subscriptions on the same connection, whose messages then
  // arrive in the order they were sent).
  static qnats::NatsWrapper& Bus() { return *nc_; }
  static std::string SubjectOf(const std::string& name) { return subjects_.count(name) ? subjects_[name] : ""; }

  // Gives each role read and write on every type of the lists (a record's
  // type and those the permission walk asks for beside it).
  static helpers::Error GrantRights(const std::vector<int64_t>& roles,
                                    const std::vector<std::vector<std::string>>& typeLists);

  // The deployment triggers published from now on, on Bus(), so that they
  // arrive in order with the replies of Call; null (after a test failure)
  // when the subscription cannot be made.
  static std::shared_ptr<qnats::NatsSubHelper> WatchTriggers();

  // An envelope as the gateway sends it.
  static std::string Envelope(std::string_view uid, std::string_view method = "GET", int64_t id = 0,
                              std::optional<std::string> body = std::nullopt,
                              std::map<std::string, std::string> query = {}, std::string_view trace = "trace-1",
                              int64_t id2 = 0);

  // For suites whose handlers ask agents: runs the suite's seed rows `sql`
  // and parses the options afresh with nats-timeout `natsTimeout` ("5s").
  // The failure's text; empty when both went well.
  static std::string SeedWithNatsTimeout(const std::string& sql, const std::string& natsTimeout);

  // A reply beside the deployment triggers queued when it came.
  struct TriggeredReply {
    nlohmann::json reply;
    std::string raw;
    std::vector<int> before;
  };
  // The deployment triggers that reach `triggers` (a subscription on
  // Bus()): the first within `wait`, each further one within 300 ms.
  static std::vector<int> TriggersOn(qnats::NatsSubHelper& triggers, helpers::Duration wait);
  // The reply of handler `name` to `payload` on Bus(), and the triggers
  // queued on `triggers` by then: one published before the reply is
  // already there.
  static TriggeredReply CallWatching(qnats::NatsSubHelper& triggers, const std::string& name,
                                     const std::string& payload, helpers::Duration wait);

  // The server's dispatch rows (subject to handler name) of the handlers in
  // `names` that the subsystems register.
  static std::map<std::string, std::string> RegisteredRows(const std::vector<std::string>& names);

  // A reply as JSON, unpacked when it came gzip-compressed (`packed` tells
  // which).
  static nlohmann::json Unpacked(std::string raw, bool* packed = nullptr);

  // The reply of the server's handler `name` (with `server`) served over a
  // handle of the suite's pool whose statements containing `fragment` fail
  // with "statement refused for the test". Handle and server stay until the
  // suite ends, for handlers that still write after their reply. With
  // `inTransactions` the statements of its transactions are refused too.
  static nlohmann::json CallFailing(const std::string& name, const std::string& payload, const std::string& fragment,
                                    Tulmar* server = nullptr, bool inTransactions = false);

  // The status of an error reply; 0 for a success.
  static int ReplyCode(const nlohmann::json& reply);

  // The audit rows of one trace id, oldest first. An error reply goes out
  // before its audit row is written: this waits up to 5 s for `atLeast`.
  static std::vector<ds::LogEntry> AuditRows(std::string_view trace, size_t atLeast = 0);
  // The messages of those rows, waiting for at least one.
  static std::vector<std::string> AuditTexts(std::string_view trace);

  // The first cell of the last statement's result (several statements
  // allowed), on a connection of its own; the error's text on failure.
  static std::string Value(const std::string& sql);
  // The errorMsg of a reply's Error; empty without one.
  static std::string Msg(const nlohmann::json& reply);

 private:
  static void bind(const Handlers& from, const std::string& name, const std::string& subject);

  static std::shared_ptr<qnats::NatsWrapper> nc_;
  static std::unique_ptr<apiHandler> api_;
  static std::unique_ptr<Handlers> handlers_;
  static std::unique_ptr<Handlers> rows_;
  static std::string prefix_;
  static std::map<std::string, std::string> subjects_;
  static std::string error_;
  struct failingServer;
  static std::vector<failingServer> failing_;
};

// The server's handlers of `names` over a handle of the test's own (over a
// hooked pool, say), on a bus connection and subjects of their own; served
// until the object goes, which must be before the handle (and the server
// object, for handlers that use its services).
class OwnHandleServer {
 public:
  OwnHandleServer(dbl::DBL& handle, const std::vector<std::string>& names, Tulmar* server = nullptr);
  ~OwnHandleServer();

  // The reply to `payload` sent to handler `name`, as JSON; null when none
  // came.
  nlohmann::json Call(const std::string& name, const std::string& payload);

 private:
  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::unique_ptr<apiHandler> api_;
  Handlers handlers_;
  std::unique_ptr<qnats::PayloadRegistrar> reg_;
  std::map<std::string, std::string> subjects_;
};

// The messages that reach `sub` as (subject, data): the first within
// `wait`, each further one within 300 ms of the one before.
std::vector<std::pair<std::string, std::string>> TakeMessages(qnats::NatsSubHelper& sub, helpers::Duration wait);

// The seed rows of the tag suites.
extern const std::string_view kTagsSQL;

}  // namespace tulmar::tulmar::testing
