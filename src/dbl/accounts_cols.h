#pragma once
// The select lists with which reads embed an account or an organisation in
// their own rows (ROW(...) sub-selects). A nested ROW() is decoded by
// position, so both lists keep the field order of ds::Account and ds::Org.
//
//   accountsCols({"password", "salt", "attributes"}, false)
//     -> accounts.id, accounts.name, ..., '' , '', '{}'::bytea, ...
//
// Built from the column registry (loadFilters must have run).

#include <string>
#include <vector>

namespace tulmar::dbl {

// The registered accounts columns with each of password, salt and
// attributes that `blank` names read blank: "''", "''" and "'{}'::bytea"
// (the empty JSON object). With `alias` the replacement is followed by
// " AS <column>" so that a flat read fills the field of that name. Other
// names in `blank` are ignored.
std::vector<std::string> accountsCols(const std::vector<std::string>& blank, bool alias);

// The registered orgs columns (id, name, locked, access_ttl, refresh_ttl,
// require_mfa, created_at, updated_at); a column that `exclude` names reads
// as NULL (" AS <column>" with `alias`), other names are ignored. Members
// and the identity provider are no orgs columns: a nested organisation
// built from this list has neither.
std::vector<std::string> orgsCols(const std::vector<std::string>& exclude, bool alias);

}  // namespace tulmar::dbl
