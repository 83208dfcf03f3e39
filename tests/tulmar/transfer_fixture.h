#pragma once
// What the agent and router transfer suites share: the suite server
// serving the transfer call, the component played on the bus (refusing
// every configuration push unless a test says otherwise), the rows a
// transfer writes, read back as text, and the background
// resynchronisation kept instead of run.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/args.h"
#include "component_player.h"
#include "route_suite.h"
#include "tulmar/config/configuration.h"

namespace tulmar::tulmar::testing {

class TransferSuite : public RouteSuite {
 protected:
  // From the suite's SetUpTestSuite: seeds `sql` with a nats-timeout of
  // 5 s and serves `handler`, the transfer call of components of `kind`.
  static void SetUpTransferSuite(std::string_view sql, std::string kind, std::string handler) {
    APIBusTest::SetUpTestSuite();
    kind_ = std::move(kind);
    handler_ = std::move(handler);
    error_ = SeedWithNatsTimeout(std::string(sql), "5s");
    if (!error_.empty()) return;
    server_ = SuiteServer();
    UseServer(server_.get());
    ServeRow(handler_);
  }
  static void TearDownTestSuite() {
    transferResyncSpawnForTesting = nullptr;
    RouteSuite::TearDownTestSuite();
    args::ResetForTesting();
  }
  void SetUp() override {
    RouteSuite::SetUp();
    spawned_.clear();
    transferResyncSpawnForTesting = [this](std::function<void()> task) { spawned_.push_back(std::move(task)); };
    player_.answer = componentPlayer::Answer::kRefuse;
    ASSERT_TRUE(player_.Start());
  }

  // A transfer waits for two configuration pushes of up to nats-timeout
  // each.
  static nlohmann::json Transfer(std::string_view uid, int64_t id, const nlohmann::json& body,
                                 std::string_view trace) {
    return Call(handler_, Envelope(uid, "POST", id, body.dump(), {}, trace),
                helpers::Duration{60 * helpers::Duration::kSecond});
  }
  // The subject of the component's configuration (or heartbeat) requests.
  static std::string subject(int64_t tokenID, const std::string& name, bool heartbeat) {
    return componentSubject(kind_, tokenID, name, heartbeat);
  }

  // "<hasOverride>|<override>|<setFrom>" of the component's "private-token"
  // row.
  static std::string TokenConfig(std::string_view kind, int64_t id) {
    return Value(fmt::format(
        "SELECT has_override || '|' || override || '|' || set_from FROM configs "
        "WHERE id = {} AND type = '{}' AND flag = 'private-token'",
        id, kind));
  }
  // "<account>:<org>" of each ownership row of the component, by row id.
  static std::string Owners(std::string_view kind, int64_t id) {
    return Value(fmt::format("SELECT COALESCE(string_agg(account_id || ':' || org_id, ',' ORDER BY id), '') "
                             "FROM ownerships WHERE resource_type = '{}' AND resource_id = {}",
                             kind, id));
  }
  // "<token sha>:<origin>" of each old_tokens row of the name.
  static std::string OldTokens(const std::string& name) {
    return Value(fmt::format("SELECT COALESCE(string_agg(private_token || ':' || token_origin, ',' ORDER BY id), '') "
                             "FROM old_tokens WHERE name = '{}'",
                             name));
  }
  static std::string Sha256(const std::string& text) {
    return Value(fmt::format("SELECT encode(sha256('{}'::bytea), 'hex')", text));
  }
  // Everything a transfer may write, but the audit rows; `components` the
  // SQL text of each row of the component table `table`.
  static std::string Snapshot(std::string_view table, std::string_view components) {
    return Value(fmt::format(
        "SELECT (SELECT string_agg(id || ':' || name, ',' ORDER BY id) FROM private_tokens) || '/' || "
        "(SELECT string_agg(resource_type || resource_id || ':' || account_id || ':' || org_id, ',' ORDER BY id) "
        "FROM ownerships) || '/' || "
        "(SELECT string_agg(id || ':' || has_override || ':' || override || ':' || value || ':' || set_from, ',' "
        "ORDER BY id) FROM configs WHERE flag = 'private-token') || '/' || "
        "(SELECT COUNT(*) FROM old_tokens) || '/' || "
        "(SELECT string_agg({1}, ',' ORDER BY id) FROM {0})",
        table, components));
  }

  static inline std::string kind_, handler_;
  componentPlayer player_{kind_};
  std::vector<std::function<void()>> spawned_;
};

}  // namespace tulmar::tulmar::testing
