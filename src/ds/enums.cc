#include "ds/enums.h"

namespace tulmar::ds {

namespace {
// names[v] for 0 <= v < N, else the fallback.
template <size_t N>
std::string_view Name(int64_t v, const std::string_view (&names)[N], std::string_view fallback) {
  if (v < 0 || v >= static_cast<int64_t>(N) || names[v].empty()) return fallback;
  return names[v];
}
}  // namespace

std::string_view NodeStateText(NodeState state) {
  static constexpr std::string_view kNames[] = {"", "Running", "Failing", "Down", "ReadOnly", "Locked"};
  return Name(static_cast<int64_t>(state), kNames, "Unknown");
}

std::string_view SeverityText(SeverityLevel level) {
  static constexpr std::string_view kNames[] = {"", "Info", "Warning", "Error"};
  return Name(static_cast<int64_t>(level), kNames, "Unknown");
}

std::string_view String(QuellorState v) {
  static constexpr std::string_view kNames[] = {"", "Running", "Stopped", "Starting", "Stopping", "Died, restarting"};
  return Name(static_cast<int64_t>(v), kNames, "Unknown");
}

std::string_view String(SessionKind v) {
  static constexpr std::string_view kNames[] = {"", "User Login", "API Token", "Intermediate Login"};
  return Name(static_cast<int64_t>(v), kNames, "Unknown");
}

std::string_view String(DeployMethod v) {
  static constexpr std::string_view kNames[] = {"", "random", "all", "agents", "tag", "tag-all"};
  return Name(static_cast<int64_t>(v), kNames, "unknown");
}

std::string_view String(DeployStatus v) {
  static constexpr std::string_view kNames[] = {"", "running", "success", "fail"};
  return Name(static_cast<int64_t>(v), kNames, "unknown");
}

std::string_view String(RollingUpgradeStatus v) {
  static constexpr std::string_view kNames[] = {"pending", "running", "success", "failed", "aborted"};
  return Name(static_cast<int64_t>(v), kNames, "unknown");
}

std::string_view String(QGRollingUpgradeStatus v) {
  static constexpr std::string_view kNames[] = {"none", "pending", "ongoing", "applied"};
  return Name(static_cast<int64_t>(v), kNames, "unknown");
}

std::string_view String(RequestAction v) {
  static constexpr std::string_view kNames[] = {"", "Tag"};
  return Name(static_cast<int64_t>(v), kNames, "unknown");
}

std::string_view String(DeploymentTrigger v) {
  static constexpr std::string_view kNames[] = {
      "",
      "DeleteTag",
      "ChangeTag",
      "DeleteDomain",
      "ChangeDomain",
      "AddAgentTag",
      "DeleteQTXGroup",
      "DeleteStageQTXGroup",
      "ChangeQTXGroup",
      "DeployQTXGroup",
      "UndeployQTXGroup",
      "RollbackQTXGroup",
      "StageQTXGroup",
      "DeleteDeployment",
      "ChangeDeployment",
      "DeleteFile",
      "Periodical",
      "NodeDown",
      "AgentChangeState",
      "NewAgent",
      "ReloadQTXGroup",
      "DeleteSharedToken",
      "UseSharedToken",
      "DeletePrivateToken",
      "TriggerCertificateChange",
      "TriggerAgentTransfer",
      "TriggerRollingUpgrade",
  };
  return Name(static_cast<int64_t>(v), kNames, "unknown");
}

std::vector<NodeState> NodeStatesForComponent(const ComponentType& component) {
  using S = NodeState;
  if (component.value == kComponentAgent) return {S::Running, S::Failing, S::Down, S::ReadOnly, S::Locked};
  if (component.value == kComponentRouter) return {S::Running, S::Failing, S::Down, S::Locked};
  if (component.value == kComponentAPIGW || component.value == kComponentTulmar) return {S::Running, S::Down};
  return {};
}

}  // namespace tulmar::ds
