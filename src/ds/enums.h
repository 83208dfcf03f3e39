#pragma once
// Enumerations and their printed names. JSON and the database carry the
// number (for a text type the text). Every type but NodeState and
// SeverityLevel has String(), which {} in a format prints; those two print
// their number with {} and their name through NodeStateText and
// SeverityText.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tulmar::ds {

// State of an agent, router, server or API gateway.
enum class NodeState : int64_t { Running = 1, Failing = 2, Down = 3, ReadOnly = 4, Locked = 5 };
// "Running" ... "Locked"; any other value "Unknown".
std::string_view NodeStateText(NodeState state);

// Severity of an audit entry.
enum class SeverityLevel : int64_t { Info = 1, Warning = 2, Error = 3 };
// "Info", "Warning", "Error"; any other value "Unknown".
std::string_view SeverityText(SeverityLevel level);

// Process state of an agent's cache server.
enum class QuellorState : int64_t { Running = 1, Stopped = 2, Starting = 3, Stopping = 4, DiedRestarting = 5 };
std::string_view String(QuellorState v);

enum class SessionKind : int64_t { UserLogin = 1, APIToken = 2, IntermediateLogin = 3 };
std::string_view String(SessionKind v);

enum class DeployMethod : int64_t { Random = 1, All = 2, Agents = 3, Tag = 4, TagAll = 5 };
std::string_view String(DeployMethod v);

// Of a deploy and of one agent's deploy state.
enum class DeployStatus : int64_t { Running = 1, Success = 2, Fail = 3 };
std::string_view String(DeployStatus v);

// Of one agent in a rolling upgrade.
enum class RollingUpgradeStatus : int64_t { Pending = 0, Running = 1, Success = 2, Failed = 3, Aborted = 4 };
std::string_view String(RollingUpgradeStatus v);

// Rolling-upgrade mark on a group's per-agent state.
enum class QGRollingUpgradeStatus : int64_t { None = 0, Pending = 1, Ongoing = 2, Applied = 3 };
std::string_view String(QGRollingUpgradeStatus v);

// Action of a forwarded API call: 1 a tag assignment, 2 a certificate
// assignment, 3 a call allowed while only an intermediate login exists; 0
// none. Only 1 has a name.
enum class RequestAction : int64_t { None = 0, Tag = 1, Certificate = 2, Intermediate = 3 };
std::string_view String(RequestAction v);

// Why a deployment change was triggered.
enum class DeploymentTrigger : int64_t {
  DeleteTag = 1,
  ChangeTag,
  DeleteDomain,
  ChangeDomain,
  AddAgentTag,
  DeleteQTXGroup,
  DeleteStageQTXGroup,
  ChangeQTXGroup,
  DeployQTXGroup,
  UndeployQTXGroup,
  RollbackQTXGroup,
  StageQTXGroup,
  DeleteDeployment,
  ChangeDeployment,
  DeleteFile,
  Periodical,
  NodeDown,
  AgentChangeState,
  NewAgent,
  ReloadQTXGroup,
  DeleteSharedToken,
  UseSharedToken,
  DeletePrivateToken,
  TriggerCertificateChange,
  TriggerAgentTransfer,
  TriggerRollingUpgrade,  // 26
};
std::string_view String(DeploymentTrigger v);

// Without printed names.
enum class AccountType : int64_t { SystemAdmin = 1, Org = 2, IdentityProvider = 3 };
// 2 and 3 are final.
enum class InvalidationState : int64_t { Running = 1, Succeeded = 2, Failed = 3, Retrying = 4, WaitingRetry = 5 };

// Text types: the text itself is the value, any text allowed.
struct ComponentType {
  static constexpr bool kTextType = true;
  std::string value;

  ComponentType() = default;
  ComponentType(std::string v) : value(std::move(v)) {}  // NOLINT: a text type
  ComponentType(std::string_view v) : value(v) {}        // NOLINT
  ComponentType(const char* v) : value(v) {}             // NOLINT
  const std::string& String() const { return value; }
  friend bool operator==(const ComponentType&, const ComponentType&) = default;
  friend auto operator<=>(const ComponentType&, const ComponentType&) = default;
};
inline constexpr std::string_view kComponentAgent = "agent";
inline constexpr std::string_view kComponentRouter = "router";
inline constexpr std::string_view kComponentAPIGW = "api-gw";
inline constexpr std::string_view kComponentTulmar = "tulmar";
inline constexpr std::string_view kComponentUIServer = "ui-server";

// Origin of a configuration value: these, or what the component reports
// ("file", "environment", "argument").
struct FlagFromType {
  static constexpr bool kTextType = true;
  std::string value;

  FlagFromType() = default;
  FlagFromType(std::string v) : value(std::move(v)) {}  // NOLINT
  FlagFromType(std::string_view v) : value(v) {}        // NOLINT
  FlagFromType(const char* v) : value(v) {}             // NOLINT
  friend bool operator==(const FlagFromType&, const FlagFromType&) = default;
  friend auto operator<=>(const FlagFromType&, const FlagFromType&) = default;
};
inline constexpr std::string_view kFlagFromOverride = "override";
inline constexpr std::string_view kFlagFromConfigSet = "configset";
inline constexpr std::string_view kFlagFromDefault = "default";

// Error key of a login error.
struct OAuthErrKey {
  static constexpr bool kTextType = true;
  std::string value;

  OAuthErrKey() = default;
  OAuthErrKey(std::string v) : value(std::move(v)) {}  // NOLINT
  OAuthErrKey(std::string_view v) : value(v) {}        // NOLINT
  OAuthErrKey(const char* v) : value(v) {}             // NOLINT
  friend bool operator==(const OAuthErrKey&, const OAuthErrKey&) = default;
  friend auto operator<=>(const OAuthErrKey&, const OAuthErrKey&) = default;
};
inline constexpr std::string_view kOAuthAccessDenied = "access_denied";
inline constexpr std::string_view kOAuthInactiveOrg = "inactive_org";
inline constexpr std::string_view kOAuthInactiveUser = "inactive_user";
inline constexpr std::string_view kOAuthInvalidRequest = "invalid_request";
inline constexpr std::string_view kOAuthServerError = "server_error";

// The node states a component of that type can be in, in order: "agent" all
// five; "router" Running, Failing, Down, Locked; "api-gw" and "tulmar"
// Running, Down; any other type none.
std::vector<NodeState> NodeStatesForComponent(const ComponentType& component);

template <class E>
concept HasString = std::is_enum_v<E> && requires(E e) {
  String(e);
};

// Enumerations that {} prints as their number.
template <class E>
struct PrintsNumber : std::false_type {};
template <>
struct PrintsNumber<NodeState> : std::true_type {};
template <>
struct PrintsNumber<SeverityLevel> : std::true_type {};
template <>
struct PrintsNumber<AccountType> : std::true_type {};
template <>
struct PrintsNumber<InvalidationState> : std::true_type {};

template <class T>
concept IsTextType = requires {
  requires T::kTextType;
};

}  // namespace tulmar::ds

// {} prints the name of an enumeration that has String(), the number of
// the others (NodeState, SeverityLevel, AccountType, ...), the text of a text
// type.
template <class E>
struct fmt::formatter<E, char, std::enable_if_t<tulmar::ds::HasString<E>>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(E e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(String(e), ctx);
  }
};

template <class E>
struct fmt::formatter<E, char, std::enable_if_t<tulmar::ds::PrintsNumber<E>::value && !tulmar::ds::HasString<E>>>
    : fmt::formatter<int64_t> {
  template <class Ctx>
  auto format(E e, Ctx& ctx) const {
    return fmt::formatter<int64_t>::format(static_cast<int64_t>(e), ctx);
  }
};

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<tulmar::ds::IsTextType<T>>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.value, ctx);
  }
};
