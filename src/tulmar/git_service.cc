/*
 * Supplies a git client that adds nothing to its base class.
 */
#include "tulmar/git_service.h"

namespace tulmar::tulmar {

namespace {
class gitService final : public GitClient {};
}  // namespace

std::shared_ptr<GitClient> NewGitService() { return std::make_shared<gitService>(); }

}  // namespace tulmar::tulmar
