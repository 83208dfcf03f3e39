/*
 * Stores configuration files and their numbered versions. Uploaded files go through Upsert and
 * then NewVersion, which needs the file's id; files from git go through AddFileFromGit, which
 * finds or creates both rows in one call. Both paths let the insert work out the next version
 * number and then read the stored version back. Access by organisation is checked only in the
 * files select, so the methods that take a file id for versions work on any organisation's file.
 */
#include "dbl/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "dbl/filters.h"
#include "dbl/keys.h"
#include "dbl/repository.h"
#include "dbl/rows.h"
#include "dbl/stmtgen.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

constexpr std::string_view kFileType = "file";
constexpr std::string_view kLastFileVersion =
    "SELECT * FROM file_versions WHERE file_id = $1 ORDER BY version DESC LIMIT 1";
// The parameter order is repository, branch, name, dir, and must match the key built in
// AddFileFromGit.
constexpr std::string_view kGitFileLookup =
    "SELECT id FROM files WHERE git_repo_id = $1 AND branch = $2 AND name = $3 AND dir = $4";
// Both the commit and the content SHA are part of the match, so unchanged content under a new
// commit counts as a different version.
constexpr std::string_view kGitVersionLookup =
    "SELECT version FROM file_versions WHERE file_id = $1 AND name = $2 AND git_sha = $3 AND dir = $4 AND sha = $5";

// The files select; with orgID > 0 only files that organisation owns.
std::pair<std::string, Args> filesSelect(int64_t orgID, bool withCount, Query q) {
  // The filter goes into q before the text is made, because ToSQL returns the SQL and its
  // arguments together.
  q.FilterByOrg(orgID, "files.id", kFileType);
  q.GroupBy("files.id");
  // The window count is worked out after grouping and before any LIMIT, so each row of a page
  // carries the number of all matching files.
  return q.ToSQL(fmt::format("SELECT {}{} FROM files", fmt::join(getCols("files"), ", "),
                             withCount ? ", COUNT(*) OVER() AS count" : ""));
}

// The single int64 of a one-column lookup.
Res<int64_t> scanID(Pgx& db, std::string_view sql, const Args& args) {
  // Serves both lookups and inserts with RETURNING. A lookup that finds nothing gives ErrNoRows,
  // which AddFileFromGit tells apart from real failures.
  int64_t id = 0;
  if (Error e = db.QueryRow(Context::Background(), sql, args).Scan(&id)) return e;
  return id;
}

}  // namespace

Res<Page<ds::File>> files::GetByQuery(int64_t orgID, Query q) const {
  auto [sql, args] = filesSelect(orgID, true, std::move(q));
  return queryCount<ds::File>(*db, sql, args);
}

Res<ds::File> files::GetByID(int64_t orgID, int64_t id) const {
  Query q = NewQuery();
  q.Where("files.id = ?", id);
  q.Limit(1);
  auto [sql, args] = filesSelect(orgID, false, std::move(q));
  return queryRow<ds::File>(*db, sql, args);
}

Res<ds::List<ds::File>> files::GetAll() const {
  auto [sql, args] = filesSelect(0, false, NewQuery());
  return query<ds::File>(*db, sql, args);
}

Res<ds::File> files::Upsert(int64_t accountID, int64_t orgID, const ds::File& f) const {
  const Context& ctx = Context::Background();
  int64_t id = f.ID;
  if (id != 0) {
    // Only name and label are written; changes to dir, branch or repository in f are ignored for
    // an existing file.
    auto stmt = generateUpdateStmt(f, {"Name", "Label"});
    if (!stmt.ok()) return Res<ds::File>(f, stmt.err());
    // This assignment has no parameter, so it does not shift the numbering. The id is appended
    // last and its placeholder is the size of the list: with name as $1 and label as $2, the
    // condition reads id = $3.
    stmt->assignments.emplace_back("updated_at = NOW()");
    stmt->values.emplace_back(id);
    const std::string sql = fmt::format("UPDATE files SET {} WHERE id = ${}", fmt::join(stmt->assignments, ", "),
                                        stmt->values.size());
    if (Error e = db->Exec(ctx, sql, stmt->values).err()) return Res<ds::File>(f, e);
  } else {
    if (Error e = db->QueryRow(ctx,
                               "INSERT INTO files (name, dir, branch, label, git_repo_id, created_at, updated_at) "
                               "VALUES ($1,$2,$3,$4,$5,NOW(),NOW()) RETURNING id",
                               {f.Name, f.Dir, f.Branch, f.Label, f.GitRepoID})
                      .Scan(&id))
      return Res<ds::File>(f, e);
    if (Error e = createOwnership(kFileType, id, accountID, orgID)) return Res<ds::File>(f, e);
  }
  // Reads with organisation 0, so the ownership filter cannot hide the row just saved.
  auto stored = GetByID(0, id);
  if (!stored.ok()) return Res<ds::File>(f, stored.err());
  return stored;
}

Error files::Delete(const ds::File& f) const {
  if (f.ID == 0) return ErrMissingPrimaryKey;
  Batch b;
  // Versions go before the file they refer to.
  b.Queue("DELETE FROM file_versions WHERE file_id = $1;", {f.ID});
  b.Queue("DELETE FROM files WHERE id = $1;", {f.ID});
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {kFileType, f.ID});
  return db->SendBatch(Context::Background(), b).Close();
}

Res<ds::FileVersion> files::NewVersion(const ds::FileVersion& v) const {
  // COALESCE makes the first version of a file 1; with a highest version of 4 the new one is 5.
  // Exec hands back no number, so the row is then fetched as the file's highest version.
  if (Error e =
          db->Exec(Context::Background(),
                   "INSERT INTO file_versions (file_id, version, description, source, name, sha, label, dir, git_sha, "
                   "created_at) VALUES ($1, (SELECT COALESCE(MAX(version), 0) + 1 FROM file_versions WHERE file_id = "
                   "$1), $2, $3, $4, $5, $6, $7, $8, NOW())",
                   {v.FileID, v.Description, v.Source, v.Name, v.SHA, v.Label, v.Dir, v.GitSHA})
              .err())
    return Res<ds::FileVersion>(ds::FileVersion{}, e);
  return queryRow<ds::FileVersion>(*db, kLastFileVersion, {v.FileID});
}

Res<ds::List<ds::FileVersion>> files::GetVersions(int64_t fileID, int64_t version) const {
  // Real versions start at 1, which leaves 0 and below free to mean all of them.
  if (version <= 0)
    return query<ds::FileVersion>(*db, "SELECT * FROM file_versions WHERE file_id = $1 ORDER BY version DESC",
                                  {fileID});
  return query<ds::FileVersion>(
      *db, "SELECT * FROM file_versions WHERE file_id = $1 AND version = $2 ORDER BY version DESC", {fileID, version});
}

Res<ds::FileVersion> files::GetLastVersion(int64_t fileID) const {
  return queryRow<ds::FileVersion>(*db, kLastFileVersion, {fileID});
}

Res<ds::List<ds::FileVersion>> files::GetLastVersions(const std::vector<int64_t>& fileIDs) const {
  // DISTINCT ON keeps the first row of each file_id, so the descending version order is what makes
  // it the newest. Files without versions give no row.
  return query<ds::FileVersion>(
      *db,
      "SELECT DISTINCT ON (file_id) * FROM file_versions WHERE file_id = ANY($1) ORDER BY file_id, version DESC",
      {fileIDs});
}

Error files::DeleteFileVersion(const ds::FileVersion& v) const {
  // Tests only for 0; any other pair that matches nothing deletes nothing and is no error.
  if (v.FileID == 0 || v.Version == 0) return Error::New("cannot delete without file ID and Version");
  return db
      ->Exec(Context::Background(), "DELETE FROM file_versions WHERE file_id = $1 AND version = $2",
             {v.FileID, v.Version})
      .err();
}

Res<ds::List<ds::FileVersion>> files::GetInUseFileVersions() const {
  // The left join keeps a reference whose version row is gone, as a row of nulls.
  return query<ds::FileVersion>(*db,
                                "SELECT FV.* FROM qtxgroup_files QG LEFT JOIN file_versions FV ON FV.file_id = "
                                "QG.file_id AND FV.version = QG.file_version");
}

Res<ds::FileVersion> files::AddFileFromGit(const ds::Session& s, const ds::FileVersion& v, const ds::GitRepo& repo,
                                           std::string_view branch) const {
  // Used for the first lookup and for the repeat after a failed insert, so both search for the
  // same file. The insert lists its values in another order and cannot share it.
  const Args fileKey = {repo.ID, branch, v.Name, v.Dir};
  auto fileID = scanID(*db, kGitFileLookup, fileKey);
  // Only ErrNoRows leads on to the insert; any other error ends the call before something is
  // written.
  if (!fileID.ok() && !fileID.err().Is(ErrNoRows)) return fileID.err();
  if (!fileID.ok()) {
    fileID = scanID(*db,
                    "INSERT INTO files (name, git_repo_id, dir, branch, label, created_at, updated_at) "
                    "VALUES($1, $2, $3, $4, '',NOW(),NOW()) RETURNING id",
                    {v.Name, repo.ID, v.Dir, branch});
    // A unique violation means another writer stored a clashing row after the lookup, so the
    // lookup is tried once more. Inside a transaction PostgreSQL refuses further statements after
    // the violation, and the call returns that error.
    if (!fileID.ok() && IsUniqueViolation(fileID.err())) fileID = scanID(*db, kGitFileLookup, fileKey);
    if (!fileID.ok()) return fileID.err();
    if (Error e = createOwnership(kFileType, *fileID, s.AccountID, s.OrgID)) return e;
  }

  const Args versionKey = {*fileID, v.Name, v.GitSHA, v.Dir, v.SHA};
  auto version = scanID(*db, kGitVersionLookup, versionKey);
  if (!version.ok() && !version.err().Is(ErrNoRows)) return version.err();
  if (!version.ok()) {
    // RETURNING gives the number this insert worked out, so the final read fetches exactly that
    // version even if a higher one exists.
    version = scanID(*db,
                     "INSERT INTO file_versions (version, file_id, name, dir, description, source, sha, git_sha, label, "
                     "created_at) VALUES ((SELECT COALESCE(MAX(version), 0) + 1 FROM file_versions WHERE file_id = "
                     "$1), $1, $2, $3, $4, $5, $6, $7, '', NOW()) RETURNING version",
                     {*fileID, v.Name, v.Dir, v.Description, v.Source, v.SHA, v.GitSHA});
    // The repeat matches the full key again, so it accepts only a version with the same name,
    // commit, dir and content SHA.
    if (!version.ok() && IsUniqueViolation(version.err())) version = scanID(*db, kGitVersionLookup, versionKey);
    if (!version.ok()) return version.err();
  }

  return queryRow<ds::FileVersion>(
      *db,
      "SELECT file_id,name,description,label,version,source,sha,dir,git_sha FROM file_versions WHERE file_id = $1 AND "
      "version = $2",
      {*fileID, *version});
}

std::vector<std::string> getFileVersionCols(const std::vector<std::string>& exclude, bool alias) {
  // Only "source" has an effect; other names in exclude are ignored.
  if (std::find(exclude.begin(), exclude.end(), "source") == exclude.end()) return getCols("file_versions");
  // The literal takes the place of the column instead of dropping it, so readers that go by
  // position still find the later columns where they expect them.
  return excludeColumns("file_versions", {{"source", alias ? "'' AS source" : "''"}});
}

TULMAR_DBL_REPOSITORY(files);

}  // namespace tulmar::dbl
