// v714: the former private tokens of components that moved to another.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV714Texts[] = {
    R"sql(CREATE TABLE IF NOT EXISTS old_tokens (
  id serial PRIMARY KEY,
  name varchar,
  private_token varchar,
  token_origin varchar,
  created_at timestamptz DEFAULT now()
);)sql",
};
}  // namespace

Migration v714() { return TextMigration("v714", kV714Texts); }

}  // namespace tulmar::migrations
