#pragma once
// The deployment fingerprint: one short text that changes whenever anything
// the deployment engine's desired state depends on changes. Ten aggregate
// statements, each the md5 of one ordered concatenation of a table's relevant
// columns (empty text for no rows), computed in the database and sent
// together as one batch; their results folded with FNV-1a 64, a zero byte
// after each. DBL::DeploymentFingerprint (dbl/dbl.h) runs it on the pool.
//
// The value is compared only with earlier values of the same process; it is
// stable while the data stays the same.

#include <array>
#include <string>
#include <string_view>

namespace tulmar::dbl {

inline constexpr size_t kFingerprintStatements = 10;

// The statements in their fixed order; each returns one row of one text.
const std::array<std::string_view, kFingerprintStatements>& DeploymentFingerprintStatements();

// The lower-case hexadecimal FNV-1a 64 of the results, each followed by a
// zero byte; ten empty results give 69d307cc20f6ef8d.
std::string FoldDeploymentFingerprint(const std::array<std::string, kFingerprintStatements>& results);

// The agents' reports change qg_states, which the fingerprint leaves out:
// a flush that changed a row's sha, mark or deployed flag, or made a row,
// raises a counter (row "deployment-reports" of table internal, shared by
// every instance), and the engine's gate compares it beside the fingerprint.

// What the engine's gate compares with what it stored: the fingerprint and
// the reports counter as stored (empty text before the first raise).
struct DeploymentGateState {
  std::string Fingerprint;
  std::string Reports;
};

}  // namespace tulmar::dbl
