// The file API: v1.tulmar.file.all, .read, .create and .update (one
// handler; create with POST), .delete, .newversion, .allversions and
// .deleteversion. Files from git are shown like any other but never
// renamed, relabelled or given versions here. A file or version is kept
// while deployed groups, deploy logs, running deploys or rolling upgrades
// use it.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/deploy_logs.h"
#include "dbl/deploys.h"
#include "dbl/files.h"
#include "dbl/qtx_groups.h"
#include "dbl/rolling_upgrades.h"
#include "dbl/rows.h"
#include "file/file.h"
#include "helpers/base64.h"
#include "helpers/file_path.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;

using FileCall = Parsed<ds::File, ds::File>;
using FileVersionCall = Parsed<ds::FileVersion, ds::File>;

constexpr std::string_view kGitManagedFile = "file is managed by git, cannot be modified.";

Getter<ds::File> fileGetter() { return GetterOf(&dbl::files::GetByID); }

// What one kind of user of a file is called: the text of a failed read of
// them ("{}" takes its error), and the refusal's opening and closing around
// their ids.
struct fileUse {
  std::string_view readFailed, opening, closing;
};

constexpr fileUse kInGroups{"failed to get QTXGroups, {}", "file is in use by QTXGroups with ID(s) ",
                            "please undeploy these before removing the file."};
constexpr fileUse kInDeployLogs{"failed to get deploylogs, {}", "file is in use by deploy logs with ID(s) ",
                                "please remove these before removing the file."};
constexpr fileUse kInRunningDeploys{"failed to get running deployments, {}",
                                    "file is currently being deployed by QTXGroups with ID(s) ",
                                    "please wait and undeploy these before removing the file."};
constexpr fileUse kInRollingUpgrades{"failed to get rolling upgrades, {}",
                                     "file is in use by rolling upgrades of QTXGroups with ID(s) ",
                                     "please remove these before removing the file."};

int64_t fileUserID(const ds::QTXGroup& g) { return g.ID; }
int64_t fileUserID(const ds::DeployLog& l) { return l.ID; }
int64_t fileUserID(const ds::Deploy& d) { return d.QTXGroupID; }
int64_t fileUserID(const ds::RollingUpgrade& r) { return r.QTXGroupID; }

// The refusal when `users` names anyone: each id followed by ", ", then
// the closing sentence. No rows is nobody.
template <class T>
dbl::Outcome fileInUse(const ds::File& f, const helpers::Res<ds::List<T>>& users, const fileUse& use) {
  if (!users.ok()) {
    if (users.err().Is(dbl::ErrNoRows)) return {};
    return {500, f, Error::Wrap(fmt::format(fmt::runtime(use.readFailed), users.err().text()), users.err())};
  }
  if (!*users || (*users)->empty()) return {};
  std::string text(use.opening);
  for (const T& u : **users) text += fmt::format("{}, ", fileUserID(u));
  text += use.closing;
  return {400, f, Error::New(std::move(text))};
}

void AllFiles(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::File>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID, dbl::Query q) { return db.Files.GetByQuery(orgID, std::move(q)); },
       .logLine = "{} api req: all files (query: {})"});
}

void ReadFile(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::File>(h, reply, payload, {.getter = fileGetter(), .logLine = "{} api req: read file"});
}

// Only the body's name and label are taken: a file made here is always an
// uploaded one.
dbl::Outcome writeFile(dbl::DBL& tx, FileCall& p, WriteResult& out) {
  ds::File stored = p.record;
  log::Debug("{} api req: create/update file", p.req.TraceID);
  if (p.body.Name.empty()) return {400, stored, Error::New("name cannot be empty")};
  if (stored.GitRepoID != 0) return {400, stored, Error::New(std::string(kGitManagedFile))};
  // Agents write the file under this name below their base directory.
  if (!helpers::IsRelativeFilePath(p.body.Name)) return {400, stored, Error::New(std::string(helpers::kBadFileName))};
  stored.Name = p.body.Name;
  stored.Label = p.body.Label;
  auto saved = tx.Files.Upsert(p.session->Account.ID, p.session->OrgID, stored);
  if (!saved.ok()) return {500, stored, helpers::Errorf("db error for files, {}", saved.err())};
  tx.AfterCommit([trace = p.req.TraceID, name = saved->Name, id = saved->ID] {
    log::Debug("{} created/updated file: {} {}", trace, name, id);
  });
  out.object = *saved;
  if (p.req.Method == "POST") {
    out.audit = fmt::format("create new file {}({})", saved->Name, saved->ID);
    out.data = *saved;
  } else {
    out.audit = fmt::format("update file {}({})", saved->Name, saved->ID);
    out.data = std::string();
  }
  return {};
}

void CreateUpdateFile(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::File>(h, reply, payload, {.getter = fileGetter(), .work = writeFile});
}

// The file's users in the order a file delete asks them; once the delete
// commits the deployment engine is asked to run, ahead of the reply.
dbl::Outcome fileDeletable(const apiHandler& h, dbl::DBL& tx, const FileCall& p) {
  const ds::File& f = p.record;
  dbl::Outcome o;
  // A rolling upgrade would deploy its pairs without the file.
  if ((o = fileInUse(f, tx.QTXGroups.GetForFile(f), kInGroups)).err ||
      (o = fileInUse(f, tx.DeployLogs.GetForFile(f.ID), kInDeployLogs)).err ||
      (o = fileInUse(f, tx.Deploys.GetRunningDeploysUsingFile(f), kInRunningDeploys)).err ||
      (o = fileInUse(f, tx.RollingUpgrades.GetForFile(f.ID), kInRollingUpgrades)).err)
    return o;
  tx.AfterCommit([&h, req = p.req]() mutable { h.DeploymentUpdate(req, ds::DeploymentTrigger::DeleteFile); });
  return {};
}

void DeleteFile(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::File>(
      h, reply, payload,
      {.getter = fileGetter(),
       .remove = [](dbl::DBL& tx, const ds::File& f) { return tx.Files.Delete(f); },
       .check = [&h](dbl::DBL& tx, const FileCall& p) { return fileDeletable(h, tx, p); },
       .failed = "could not delete file, {}",
       .logLine = "{} api req: delete file",
       .audit = [](const ds::File& f) { return fmt::format("delete file {}({})", f.Name, f.ID); },
       .replyData = std::string()});
}

// The version takes the file's name and label of this moment; an upload
// equal to the newest version in name, content, label and description
// gives that version back and writes nothing.
dbl::Outcome writeFileVersion(const apiHandler& h, dbl::DBL& tx, FileVersionCall& p, WriteResult& out) {
  const ds::File& f = p.record;
  log::Debug("{} api req: new file version", p.req.TraceID);
  if (f.GitRepoID != 0) return {400, f, Error::New(std::string(kGitManagedFile))};
  if (!helpers::IsRelativeFileDir(p.body.Dir)) return {400, f, Error::New(std::string(helpers::kBadFileDir))};
  ds::FileVersion v = p.body;
  v.FileID = f.ID;
  v.Name = f.Name;
  v.Label = f.Label;
  v.Version = 0;
  auto decoded = helpers::DecodeStdBase64(v.Source);
  if (!decoded.ok()) return {500, f, helpers::Errorf("failed to generate SHA, {}", decoded.err())};
  v.SHA = file::SHABuf(*decoded);
  auto last = tx.Files.GetLastVersion(f.ID);
  if (!last.ok() && !last.err().Is(dbl::ErrNoRows))
    return {500, f, helpers::Errorf("failed to get previous version, {}", last.err())};
  if (last.ok() && last->Name == v.Name && last->SHA == v.SHA && last->Label == v.Label &&
      last->Description == v.Description) {
    out.data = *last;
    return {};
  }
  auto saved = tx.Files.NewVersion(v);
  if (!saved.ok()) return {500, f, helpers::Errorf("db error saving file version, {}", saved.err())};
  // Queued on the transaction: a version that is rolled back leaves no entry.
  h.LogRequest(tx, p.req, p.session, *saved,
               fmt::format("new version({}) of file({}) (name: {} label: {}) ", saved->Version, f.ID, v.Name,
                           v.Label));
  out.data = *saved;
  return {};
}

void NewFileVersion(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::FileVersion, ds::File>(
      h, reply, payload,
      {.getter = fileGetter(), .work = [&h](dbl::DBL& tx, FileVersionCall& p, WriteResult& out) {
         return writeFileVersion(h, tx, p, out);
       }});
}

// id2 -1: the newest version alone; otherwise GetVersions' list.
dbl::Outcome readFileVersions(dbl::DBL& db, FileCall& p, ReadResult& out) {
  const ds::File& f = p.record;
  if (p.req.ID2 == -1) {
    auto last = db.Files.GetLastVersion(f.ID);
    if (!last.ok()) return {500, f, helpers::Errorf("db error on get file version, {}", last.err())};
    out.data = ds::List<ds::FileVersion>(std::vector<ds::FileVersion>{std::move(*last)});
    return {};
  }
  auto versions = db.Files.GetVersions(f.ID, p.req.ID2);
  if (!versions.ok()) return {500, f, helpers::Errorf("db error on get file version, {}", versions.err())};
  if (!*versions) versions->emplace();
  out.data = std::move(*versions);
  return {};
}

void FileVersions(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::File>(h, reply, payload,
                      {.getter = fileGetter(), .logLine = "{} api req: read file versions", .answer = readFileVersions});
}

// The version's users in the order a version delete asks them.
dbl::Outcome deleteFileVersion(dbl::DBL& tx, FileVersionCall& p, WriteResult& out) {
  const ds::File& f = p.record;
  log::Debug("{} api req: delete file version", p.req.TraceID);
  if (p.req.ID2 < 1) return {400, f, Error::New("invalid version ID")};
  ds::FileVersion v;
  v.FileID = f.ID;
  v.Version = p.req.ID2;
  dbl::Outcome o;
  // A rolling upgrade would deploy its pairs with an empty file, or with
  // other content once the number is reused.
  if ((o = fileInUse(f, tx.DeployLogs.GetForFileVersion(v), kInDeployLogs)).err ||
      (o = fileInUse(f, tx.Deploys.GetRunningDeploysUsingFileVersion(v), kInRunningDeploys)).err ||
      (o = fileInUse(f, tx.QTXGroups.GetForFileVersion(v), kInGroups)).err ||
      (o = fileInUse(f, tx.RollingUpgrades.GetForFileVersion(v), kInRollingUpgrades)).err)
    return o;
  if (Error err = tx.Files.DeleteFileVersion(v))
    return {500, f,
            helpers::Errorf("db error while deleting file versions for file {} with version {}, {}", f.ID, v.Version,
                            err)};
  out.data = std::string();
  return {};
}

void DeleteFileVersion(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::FileVersion, ds::File>(h, reply, payload, {.getter = fileGetter(), .work = deleteFileVersion});
}

}  // namespace
}  // namespace api

void RegisterFiles(Subsystem& s) {
  s.Handler("apiHandler.AllFiles", &api::AllFiles);
  s.Handler("apiHandler.ReadFile", &api::ReadFile);
  s.Handler("apiHandler.CreateUpdateFile", &api::CreateUpdateFile);
  s.Handler("apiHandler.DeleteFile", &api::DeleteFile);
  s.Handler("apiHandler.NewFileVersion", &api::NewFileVersion);
  s.Handler("apiHandler.FileVersions", &api::FileVersions);
  s.Handler("apiHandler.DeleteFileVersion", &api::DeleteFileVersion);
}

}  // namespace tulmar::tulmar
