#pragma once
// UsedCodeStore: where Verify marks a one-time code as used, so that each
// code is accepted once per account.

#include <string_view>

#include "helpers/duration.h"
#include "helpers/res.h"

namespace tulmar::mfa {

class UsedCodeStore {
 public:
  virtual ~UsedCodeStore() = default;
  // Marks `key` for `ttl`: true when this call made the mark, false when it
  // existed already. Safe to call from any thread.
  virtual helpers::Res<bool> MarkUsed(std::string_view key, helpers::Duration ttl) const = 0;
};

}  // namespace tulmar::mfa
