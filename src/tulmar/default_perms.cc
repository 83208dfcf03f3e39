/*
 * Builds the starting permission rows for an account in an organisation and stores them. The
 * caller picks a set by its kind; the matching function walks a constant table and turns each
 * entry into one row through a shared helper, and the rows then go to the database in a single
 * batch. A kind that matches no set is refused before the database is touched.
 */
#include "tulmar/default_perms.h"

#include <array>

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;

namespace {

struct DefaultRight {
  std::string_view resourceType;
  bool read;
  bool write;
};

// Read-only rights: write is false in each row. The five types also occur in the admin list, which
// grants them with write as well.
constexpr std::array<DefaultRight, 5> kAccountSet = {{
    {"agent", true, false},
    {"router", true, false},
    {"tag", true, false},
    {"certificatetls", true, false},
    {"domain", true, false},
}};

// The size must follow the list. One entry too many does not compile, but one too few does, and
// leaves an empty type name that would become a permission row.
constexpr std::array<std::string_view, 44> kAdminTypes = {
    "qtxgroup",
    "perm",
    "account",
    "domain",
    "logentry",
    "session",
    "file",
    "fileversion",
    "org",
    "agent",
    "tag",
    "idp",
    "invalidation",
    "router",
    "routingrules",
    "externalroute",
    "routertrace",
    "plugingrpc",
    "routingplugin",
    "privatetoken",
    "sharedtoken",
    "asnroute",
    "cidrroute",
    "regexproute",
    "rejectroute",
    "geolocationroute",
    "command",
    "asntag",
    "cidrtag",
    "regexptag",
    "geolocationtag",
    "config",
    "configset",
    "certificatetls",
    "tagroute",
    "role",
    "customsession",
    "deploy",
    "deploylog",
    "gitrepo",
    "gitconfig",
    "acmeaccount",
    "basicinvalidationrequest",
    "rollingupgrade",
};

ds::Perm Row(std::string_view type, bool read, bool write, const ds::Account& account, const ds::Org& org) {
  ds::Perm p;
  p.ResourceType = std::string(type);
  p.AccountID = account.ID;
  p.OrgID = org.ID;
  p.Read = read;
  p.Write = write;
  return p;
}

}  // namespace

std::vector<ds::Perm> accountDefaultPerms(const ds::Account& account, const ds::Org& org) {
  std::vector<ds::Perm> out;
  out.reserve(kAccountSet.size());
  for (const DefaultRight& r : kAccountSet) out.push_back(Row(r.resourceType, r.read, r.write, account, org));
  return out;
}

std::vector<ds::Perm> adminDefaultPerms(const ds::Account& account, const ds::Org& org) {
  std::vector<ds::Perm> out;
  out.reserve(kAdminTypes.size());
  for (std::string_view type : kAdminTypes) out.push_back(Row(type, true, true, account, org));
  return out;
}

Error addDefaultPermissions(dbl::DBL& db, std::string_view kind, const ds::Org& org, const ds::Account& account) {
  std::vector<ds::Perm> rows;
  // The match is exact and case-sensitive, so "Admin" ends in the error branch.
  if (kind == "admin") {
    rows = adminDefaultPerms(account, org);
  } else if (kind == "account") {
    rows = accountDefaultPerms(account, org);
  } else {
    // An empty set would reach the server as an INSERT without rows.
    return Errorf("save permissions failed, unknown permission set {}", kind);
  }
  // One call carries the whole set: 44 rows for "admin", 5 for "account".
  if (Error err = db.Perms.InsertBatch(rows)) return Errorf("save permissions failed, {}", err);
  return {};
}

}  // namespace tulmar::tulmar
