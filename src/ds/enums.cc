/*
 * Maps enumeration values to their printed names and component types to the node states they can
 * have. Each name function uses the number of the value as an index into its own table, so the
 * order of a table must follow the numbers in the enumeration. The last argument to NameAt is the
 * fallback name, spelled "Unknown" for some types and "unknown" for others.
 */
#include "ds/enums.h"

#include "helpers/text.h"

namespace tulmar::ds {

// Adding a String() overload for NodeState would make HasString true and switch {} from the number
// to the name.
std::string_view NodeStateText(NodeState state) {
  // The empty first slot lines the names up with values that start at 1, so Locked, 5, is the
  // sixth entry.
  static constexpr std::string_view kNames[] = {"", "Running", "Failing", "Down", "ReadOnly", "Locked"};
  return helpers::NameAt(static_cast<int64_t>(state), kNames, "Unknown");
}

std::string_view SeverityText(SeverityLevel level) {
  static constexpr std::string_view kNames[] = {"", "Info", "Warning", "Error"};
  return helpers::NameAt(static_cast<int64_t>(level), kNames, "Unknown");
}

std::string_view String(QuellorState v) {
  static constexpr std::string_view kNames[] = {"", "Running", "Stopped", "Starting", "Stopping", "Died, restarting"};
  return helpers::NameAt(static_cast<int64_t>(v), kNames, "Unknown");
}

std::string_view String(SessionKind v) {
  static constexpr std::string_view kNames[] = {"", "User Login", "API Token", "Intermediate Login"};
  return helpers::NameAt(static_cast<int64_t>(v), kNames, "Unknown");
}

std::string_view String(DeployMethod v) {
  static constexpr std::string_view kNames[] = {"", "random", "all", "agents", "tag", "tag-all"};
  return helpers::NameAt(static_cast<int64_t>(v), kNames, "unknown");
}

std::string_view String(DeployStatus v) {
  static constexpr std::string_view kNames[] = {"", "running", "success", "fail"};
  return helpers::NameAt(static_cast<int64_t>(v), kNames, "unknown");
}

std::string_view String(RollingUpgradeStatus v) {
  // Pending is 0 here, so the table starts with a real name and needs no filler.
  static constexpr std::string_view kNames[] = {"pending", "running", "success", "failed", "aborted"};
  return helpers::NameAt(static_cast<int64_t>(v), kNames, "unknown");
}

std::string_view String(QGRollingUpgradeStatus v) {
  static constexpr std::string_view kNames[] = {"none", "pending", "ongoing", "applied"};
  return helpers::NameAt(static_cast<int64_t>(v), kNames, "unknown");
}

std::string_view String(RequestAction v) {
  // Certificate, 2, and Intermediate, 3, lie past the end of this table and have no name of their
  // own.
  static constexpr std::string_view kNames[] = {"", "Tag"};
  return helpers::NameAt(static_cast<int64_t>(v), kNames, "unknown");
}

std::string_view String(DeploymentTrigger v) {
  // Holds 27 entries for the numbers 0 to 26. A new trigger belongs at the end of both lists, as
  // one put in the middle would renumber those after it, and stored numbers would change meaning.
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
  return helpers::NameAt(static_cast<int64_t>(v), kNames, "unknown");
}

std::vector<NodeState> NodeStatesForComponent(const ComponentType& component) {
  using S = NodeState;
  // The comparison is exact, letter case included, so "Agent" gets no states.
  if (component.value == kComponentAgent) return {S::Running, S::Failing, S::Down, S::ReadOnly, S::Locked};
  if (component.value == kComponentRouter) return {S::Running, S::Failing, S::Down, S::Locked};
  if (component.value == kComponentAPIGW || component.value == kComponentTulmar) return {S::Running, S::Down};
  return {};
}

}  // namespace tulmar::ds
