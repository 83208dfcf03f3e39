#pragma once
// files: the configuration files QTX groups are built from (table files)
// and their numbered versions (table file_versions). A version is never
// changed once written, only deleted; its number is one more than the
// highest its file holds when it is inserted, worked out by the insert
// itself, so deleting the highest frees its number.
//
// A file is uploaded (no repository, empty branch and dir) or found in git
// (AddFileFromGit). Every file has an ownership row of type "file";
// versions have none. Reads scoped by an organisation id see only its
// files; 0 sees all.
//
// Works on its handle: the pool, or the transaction of a bound DBL.
// Database errors and ErrNoRows come back unchanged; nothing is logged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/groups.h"
#include "ds/tenancy.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class files : public base {
 public:
  // One page of the files the query selects, and the total.
  helpers::Res<Page<ds::File>> GetByQuery(int64_t orgID, Query q) const;
  // ErrNoRows when the file does not exist or the organisation does not own
  // it.
  helpers::Res<ds::File> GetByID(int64_t orgID, int64_t id) const;
  // Every file of every organisation.
  helpers::Res<ds::List<ds::File>> GetAll() const;
  // ID 0 inserts the file with an ownership row for the account and
  // organisation; otherwise only name and label change (and updated_at).
  // The file as stored comes back; on failure the given one with the error.
  helpers::Res<ds::File> Upsert(int64_t accountID, int64_t orgID, const ds::File& f) const;
  // The file, its versions and its ownership rows, in one batch. ID 0:
  // ErrMissingPrimaryKey and no statement. A missing file is no error.
  helpers::Error Delete(const ds::File& f) const;

  // Adds the next version of v.FileID (v.Version is ignored) and returns the
  // newest version as stored. A concurrent insert of the same number fails
  // with SQLSTATE 23505 once the other commits.
  helpers::Res<ds::FileVersion> NewVersion(const ds::FileVersion& v) const;
  // Version 0 or less: every version, newest first; else the list holding
  // that version, empty when it does not exist.
  helpers::Res<ds::List<ds::FileVersion>> GetVersions(int64_t fileID, int64_t version) const;
  // ErrNoRows when the file has no version.
  helpers::Res<ds::FileVersion> GetLastVersion(int64_t fileID) const;
  // The newest version of each listed file that has one, by file id.
  helpers::Res<ds::List<ds::FileVersion>> GetLastVersions(const std::vector<int64_t>& fileIDs) const;
  // File ID or version 0: "cannot delete without file ID and Version" and
  // no statement.
  helpers::Error DeleteFileVersion(const ds::FileVersion& v) const;
  // The versions the file lists of QTX groups refer to, one row per
  // reference, in no set order.
  helpers::Res<ds::List<ds::FileVersion>> GetInUseFileVersions() const;

  // Finds or creates the git file (repository, branch, v's name and dir),
  // with an ownership row for the session's account and organisation when
  // created, and the version of v's name, commit, dir and content SHA. The
  // same version twice gives the same number. Returns the stored version
  // without its creation time. Meant for the caller's transaction: a
  // concurrent writer of the same version number makes it fail there, and
  // the caller rolls back.
  helpers::Res<ds::FileVersion> AddFileFromGit(const ds::Session& s, const ds::FileVersion& v, const ds::GitRepo& repo,
                                               std::string_view branch) const;
};

// The file_versions select list, table-qualified; with "source" in
// `exclude` its entry is the empty text literal (named source with
// `alias`), keeping the positions.
std::vector<std::string> getFileVersionCols(const std::vector<std::string>& exclude, bool alias);

}  // namespace tulmar::dbl
