#pragma once
// Git-backed QTX groups, in the smallest form that keeps their contract
// towards start-up; it goes when the subsystem brings the real one.

#include <memory>

namespace tulmar::tulmar {

// The git client of the server object.
class GitClient {
 public:
  virtual ~GitClient() = default;
};

// A git service with no repository operation active.
std::shared_ptr<GitClient> NewGitService();

}  // namespace tulmar::tulmar
