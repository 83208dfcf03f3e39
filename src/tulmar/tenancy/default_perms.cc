/*
 * Turns the resource registry's default lists into permission rows for one account in one
 * organisation and inserts them as a batch. addDefaultPermissions picks the set by name, the
 * matching builder makes a row for each resource in its list, and the finished set goes to the
 * database in one call. The account must be saved first, since its ID is copied into the rows.
 */
#include "tulmar/tenancy/default_perms.h"

#include "dbl/perms_repo.h"
#include "ds/resources.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;

namespace {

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
  out.reserve(ds::AccountDefaultResources().size());
  // Read and write come from each registry entry here, whereas the admin set grants both
  // throughout.
  for (const ds::Resource* r : ds::AccountDefaultResources())
    out.push_back(Row(r->name, r->accountRead, r->accountWrite, account, org));
  return out;
}

std::vector<ds::Perm> adminDefaultPerms(const ds::Account& account, const ds::Org& org) {
  std::vector<ds::Perm> out;
  out.reserve(ds::AdminDefaultResources().size());
  for (const ds::Resource* r : ds::AdminDefaultResources()) out.push_back(Row(r->name, true, true, account, org));
  return out;
}

Error addDefaultPermissions(dbl::DBL& db, std::string_view kind, const ds::Org& org, const ds::Account& account) {
  std::vector<ds::Perm> rows;
  if (kind == "admin") {
    rows = adminDefaultPerms(account, org);
  } else if (kind == "account") {
    rows = accountDefaultPerms(account, org);
  } else {
    // An empty set would reach the server as an INSERT without rows.
    return Errorf("save permissions failed, unknown permission set {}", kind);
  }
  if (Error err = db.Perms.InsertBatch(rows)) return Errorf("save permissions failed, {}", err);
  return {};
}

}  // namespace tulmar::tulmar
