#pragma once
// Tag: a tag that selects agents and routers (table "tags"), and the tag set
// column types over it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ds/columns.h"
#include "ds/description.h"
#include "ds/types.h"

namespace tulmar::ds {

struct Tag {
  int64_t ID = 0;
  std::string Name;
  bool Static = false;  // declared by a component itself, not by an operator
  int64_t OrgID = 0;
  std::optional<helpers::Time> CreatedAt;
  std::optional<helpers::Time> UpdatedAt;

  static constexpr std::string_view Table() { return "tags"; }
  static const Description& Describe();
  friend bool operator==(const Tag&, const Tag&) = default;
};

// Sets of tags choosing agents: each inner list is one set.
using TagSet = TagSetOf<Tag>;
using TagInvalidation = TagInvalidationOf<Tag>;

}  // namespace tulmar::ds
