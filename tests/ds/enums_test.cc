/*
 * Pins down how the enumerations print and travel in JSON, which node states go with a component
 * type, and how names are checked and cleaned up. The printing tests run tables of raw integers
 * through one helper that casts them to the enumeration, so numbers without a name are covered
 * beside the named ones. NodeState and SeverityLevel print through functions of their own, the
 * other enumerations through String. The tests share no mutable state, so their order does not
 * matter.
 */
#include "ds/enums.h"

#include <gtest/gtest.h>

#include "ds/describe.h"
#include "ds/json.h"
#include "ds/names.h"

namespace tulmar::ds {
namespace {

// The number is an int64_t and not an E, so a table can list values that no enumerator has, such
// as -1.
template <class E>
struct Named {
  int64_t value;
  std::string_view name;
};

// E has to be spelled out by the caller because a braced list gives nothing to deduce it from,
// while F follows from the argument. The number goes into the failure text since rows can share
// one fallback name.
template <class E, class F>
void ExpectNames(const std::vector<Named<E>>& cases, F print) {
  for (const auto& c : cases) EXPECT_EQ(print(static_cast<E>(c.value)), c.name) << c.value;
}

TEST(Enums, PrintedNames) {
  ExpectNames<NodeState>({{0, "Unknown"},
                          {1, "Running"},
                          {2, "Failing"},
                          {3, "Down"},
                          {4, "ReadOnly"},
                          {5, "Locked"},
                          {6, "Unknown"},
                          {-1, "Unknown"}},
                         NodeStateText);
  ExpectNames<SeverityLevel>({{0, "Unknown"}, {1, "Info"}, {2, "Warning"}, {3, "Error"}, {4, "Unknown"}}, SeverityText);
  // String takes several enumeration types, so its bare name could not be deduced as F; the lambda
  // picks the overload per call.
  auto str = [](auto e) { return String(e); };
  ExpectNames<QuellorState>({{0, "Unknown"},
                             {1, "Running"},
                             {2, "Stopped"},
                             {3, "Starting"},
                             {4, "Stopping"},
                             {5, "Died, restarting"},
                             {6, "Unknown"}},
                            str);
  ExpectNames<SessionKind>(
      {{0, "Unknown"}, {1, "User Login"}, {2, "API Token"}, {3, "Intermediate Login"}, {4, "Unknown"}}, str);
  ExpectNames<DeployMethod>(
      {{0, "unknown"}, {1, "random"}, {2, "all"}, {3, "agents"}, {4, "tag"}, {5, "tag-all"}, {6, "unknown"}}, str);
  ExpectNames<DeployStatus>({{0, "unknown"}, {1, "running"}, {2, "success"}, {3, "fail"}, {4, "unknown"}}, str);
  // Zero is a named state here, so a default value prints "pending"; the fallback shows up outside
  // 0 to 4.
  ExpectNames<RollingUpgradeStatus>(
      {{0, "pending"}, {1, "running"}, {2, "success"}, {3, "failed"}, {4, "aborted"}, {5, "unknown"}, {-1, "unknown"}},
      str);
  ExpectNames<QGRollingUpgradeStatus>({{0, "none"}, {1, "pending"}, {2, "ongoing"}, {3, "applied"}, {4, "unknown"}},
                                      str);
  ExpectNames<RequestAction>({{0, "unknown"}, {1, "Tag"}, {2, "unknown"}, {3, "unknown"}, {4, "unknown"}}, str);
  // Rows 0 and 27 bracket the named range, so a trigger added after 26 must move the last row.
  ExpectNames<DeploymentTrigger>({{0, "unknown"},
                                  {1, "DeleteTag"},
                                  {2, "ChangeTag"},
                                  {3, "DeleteDomain"},
                                  {4, "ChangeDomain"},
                                  {5, "AddAgentTag"},
                                  {6, "DeleteQTXGroup"},
                                  {7, "DeleteStageQTXGroup"},
                                  {8, "ChangeQTXGroup"},
                                  {9, "DeployQTXGroup"},
                                  {10, "UndeployQTXGroup"},
                                  {11, "RollbackQTXGroup"},
                                  {12, "StageQTXGroup"},
                                  {13, "DeleteDeployment"},
                                  {14, "ChangeDeployment"},
                                  {15, "DeleteFile"},
                                  {16, "Periodical"},
                                  {17, "NodeDown"},
                                  {18, "AgentChangeState"},
                                  {19, "NewAgent"},
                                  {20, "ReloadQTXGroup"},
                                  {21, "DeleteSharedToken"},
                                  {22, "UseSharedToken"},
                                  {23, "DeletePrivateToken"},
                                  {24, "TriggerCertificateChange"},
                                  {25, "TriggerAgentTransfer"},
                                  {26, "TriggerRollingUpgrade"},
                                  {27, "unknown"}},
                                 str);
  // A component type wraps free text, so an unlisted word prints as itself instead of a fallback.
  EXPECT_EQ(ComponentType("agent").String(), "agent");
  EXPECT_EQ(ComponentType("whatever").String(), "whatever");
}

TEST(Enums, FormatPrintsNamesOrNumbers) {
  EXPECT_EQ(fmt::format("{}", DeployMethod::TagAll), "tag-all");
  EXPECT_EQ(fmt::format("{}", DeploymentTrigger::NodeDown), "NodeDown");
  // NodeState and SeverityLevel have no String(): {} prints the number.
  EXPECT_EQ(fmt::format("{}", NodeState::Down), "3");
  EXPECT_EQ(fmt::format("{}", SeverityLevel::Error), "3");
  EXPECT_EQ(fmt::format("{}", ComponentType("router")), "router");
}

TEST(Enums, JSONCarriesTheNumberOrTheText) {
  // Component is marked OmitEmpty and Method is not, which is why the default record below prints
  // as {"method":0}.
  struct Rec {
    DeployMethod Method{};
    ComponentType Component;
    static const Description& Describe() {
      using R = Rec;
      static const Description d =
          MakeDescription<R>({DS_FIELD(Method, "method"), DS_FIELD(Component, "component", OmitEmpty)});
      return d;
    }
  };
  Rec r{DeployMethod::Tag, ComponentType("api-gw")};
  EXPECT_EQ(Marshal(r).value(), R"({"method":4,"component":"api-gw"})");
  EXPECT_EQ(Marshal(Rec{}).value(), R"({"method":0})");
  // Decoding keeps a number without a name instead of refusing it; 77 survives as the value, and
  // the fallback appears when it is printed.
  auto back = Unmarshal<Rec>(R"({"method":77,"component":"ui-server"})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(static_cast<int64_t>(back->Method), 77);
  EXPECT_EQ(String(back->Method), "unknown");
  EXPECT_EQ(back->Component, ComponentType("ui-server"));
}

TEST(Enums, NodeStatesForComponent) {
  using S = NodeState;
  // The vectors are compared element by element, so the order of the states counts too. A type
  // without states yields an empty list, not an error.
  const struct {
    const char* type;
    std::vector<NodeState> states;
  } cases[] = {
      {"agent", {S::Running, S::Failing, S::Down, S::ReadOnly, S::Locked}},
      {"router", {S::Running, S::Failing, S::Down, S::Locked}},
      {"api-gw", {S::Running, S::Down}},
      {"tulmar", {S::Running, S::Down}},
      {"ui-server", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeStatesForComponent(c.type), c.states) << c.type;
}

TEST(Names, ValidateAndSanitize) {
  const struct {
    const char* name;
    bool valid;
  } valid[] = {{"node-01", true}, {"A-z-9", true},        {"-", true},   {"", false}, {"a_b", false},
               {"a b", false},    {"caf\xC3\xA9", false}, {"a\n", false}};
  for (const auto& c : valid) {
    helpers::Error err = ValidateName(c.name);
    EXPECT_EQ(!err, c.valid) << c.name;
    if (err) {
      // The message starts with the name exactly as given, so for the empty name it begins with a
      // space.
      EXPECT_EQ(err.text(), std::string(c.name) + " is not a valid name");
    }
  }
  // A run of bytes outside letters, digits and hyphens turns into one hyphen, then hyphens at both
  // ends are trimmed: "--my host!.local--" becomes "--my-host-local--" and then "my-host-local".
  // Hyphens already in the input are not merged, so "-a--b-" keeps its inner pair.
  const struct {
    const char* in;
    const char* out;
  } sanitize[] = {
      {"--my host!.local--", "my-host-local"},
      {"***", ""},
      {"", ""},
      {"node-01", "node-01"},
      {"a__b", "a-b"},
      {"caf\xC3\xA9 bar", "caf-bar"},
      {"x\xFF\xFEy", "x-y"},
      {"-a--b-", "a--b"},
  };
  for (const auto& c : sanitize) EXPECT_EQ(SanitizeName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tulmar::ds
