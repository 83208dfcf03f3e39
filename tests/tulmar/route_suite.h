#pragma once
// The fixture of the route-API suites: one server per suite serving the
// suite's rows, the routing-dirty mark cleared before each test, and the
// mark as a gateway sees it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tags_fixture.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {

constexpr std::string_view kRouteEmptyReply = R"({"Count":null,"Error":null,"Format":"","RespData":null})";
constexpr std::string_view kRouteTextReply = R"({"Count":null,"Error":null,"Format":"","RespData":""})";

// A suite's SetUpTestSuite seeds its rows, sets `server_` (or `error_`) and
// serves its handlers; the rest is here.
class RouteSuite : public APIBusTest {
 protected:
  static void TearDownTestSuite() {
    CloseServer(server_);
    error_.clear();
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    server_->rh->routingDirty.store(0);
  }

  // Waits for the routing-dirty mark (set after the reply).
  static bool MarkedDirty() {
    for (int i = 0; i < 3000; ++i) {
      if (server_->rh->routingDirty.load() == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The mark once every earlier call of `handler` has ended: one more call
  // of the same handler (refused, it marks nothing) is served after them.
  static uint32_t DirtyAfter(const std::string& handler) {
    nlohmann::json after = Call(handler, Envelope("s-erin", "DELETE", 987654, std::nullopt, {}, "after"));
    EXPECT_EQ(ReplyCode(after), 404) << after.dump();
    return server_->rh->routingDirty.load();
  }

  static inline std::string error_;
  static inline std::unique_ptr<Tulmar> server_;
};

}  // namespace tulmar::tulmar::testing
