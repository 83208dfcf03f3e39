/*
 * Reads and writes the rows of git_repos, with one switch that decides whether a read carries the
 * access token. The read methods pass their organisation scope and that switch to buildQuery, then
 * run the SQL through the helper that fits its shape: page with count, list or single row. Upsert
 * writes the row first, adds the ownership for a new repository, and ends in one of the two
 * single-row reads.
 */
#include "dbl/git_repos.h"

#include <utility>

#include "dbl/accounts_cols.h"
#include "dbl/component_repo.h"
#include "dbl/filters.h"
#include "dbl/repository.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

std::pair<std::string, Args> gitRepos::buildQuery(int64_t orgID, bool withCount, bool secure, Query q) const {
  q.FilterByOrg(orgID, "git_repos.id", resourceType);
  // Blanking happens in the select list, so a secure read does not fetch the stored token at all.
  // The alias keeps the result column named token.
  std::vector<std::string> cols =
      secure ? excludeColumns("git_repos", {{"token", "'' AS token"}}) : getCols("git_repos");
  subRowSelect select("git_repos", std::move(cols), withCount);
  return q.ToSQL(select.Text());
}

Res<Page<ds::GitRepo>> gitRepos::GetByQuerySecure(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, true, std::move(q));
  return queryCount<ds::GitRepo>(*db, sql, args);
}

Res<ds::List<ds::GitRepo>> gitRepos::GetByQueryInsecure(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, false, false, std::move(q));
  return query<ds::GitRepo>(*db, sql, args);
}

Res<ds::GitRepo> gitRepos::GetByIDSecure(int64_t orgID, int64_t id) const {
  auto [sql, args] = buildQuery(orgID, false, true, whereOne("git_repos.id = ?", id));
  return queryRow<ds::GitRepo>(*db, sql, args);
}

Res<ds::GitRepo> gitRepos::GetByIDInsecure(int64_t orgID, int64_t id) const {
  auto [sql, args] = buildQuery(orgID, false, false, whereOne("git_repos.id = ?", id));
  return queryRow<ds::GitRepo>(*db, sql, args);
}

Res<ds::List<ds::GitRepo>> gitRepos::GetAllSecure(int64_t orgID) const {
  auto [sql, args] = buildQuery(orgID, false, true, NewQuery());
  return query<ds::GitRepo>(*db, sql, args);
}

Res<ds::GitRepo> gitRepos::Upsert(const ds::GitRepo& r, int64_t accountID, int64_t orgID) const {
  ds::GitRepo rec = r;
  if (rec.ID != 0) {
    std::vector<std::string> fields = {"Name", "URL", "Username"};
    // Secure reads hand out an empty token, so a record read that way and saved again must not
    // wipe the stored one.
    if (!rec.Token.empty()) fields.emplace_back("Token");
    if (auto done = component::UpdateColumns(*db, "git_repos", rec, fields); !done.ok()) return done.err();
  } else {
    // RETURNING id fills rec.ID, which the ownership row and the read-back below both depend on.
    if (Error err = db->QueryRow(Context::Background(),
                                 "INSERT INTO git_repos (name, url, token, username, created_at, updated_at) "
                                 "VALUES ($1, $2, $3, $4, NOW(), NOW()) RETURNING id",
                                 {rec.Name, rec.URL, rec.Token, rec.Username})
                        .Scan(&rec.ID))
      return err;
    if (Error err = createOwnership(resourceType, rec.ID, accountID, orgID)) return err;
  }
  return rec.Token.empty() ? GetByIDSecure(0, rec.ID) : GetByIDInsecure(0, rec.ID);
}

Error gitRepos::Delete(const ds::GitRepo& r) const {
  if (r.ID == 0) return ErrMissingPrimaryKey;
  return db->Exec(Context::Background(), "DELETE FROM git_repos WHERE id = $1", {r.ID}).err();
}

TULMAR_DBL_REPOSITORY(gitRepos);

}  // namespace tulmar::dbl
