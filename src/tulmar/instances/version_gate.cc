// The version gate, the version refresh and the pings.

#include "tulmar/instances/version_gate.h"

#include <string>

#include "dbl/dbl.h"
#include "dbl/rows.h"
#include "dbl/versions.h"
#include "dbm/memdb.h"
#include "ds/tenancy.h"
#include "helpers/excerpt.h"
#include "log/log.h"
#include "migrations/migrations.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;

namespace {

// The row is refreshed every kRefresh; twice that without a refresh and no
// instance is taken to be alive. An incompatible instance is waited for in
// steps of the same length.
constexpr Duration kStale{2 * kVersionRefresh.ns};
constexpr Duration kRetryWait{2 * kVersionRefresh.ns};

// A component type is a short word ("apigw"): a longer one is cut sooner
// than other texts, as a ping's lines name it twice.
constexpr size_t kTypeExcerpt = 64;

}  // namespace

bool IsConnectionFailure(const Error& err) {
  if (!err) return false;
  const dbl::PgError* pe = err.As<dbl::PgError>();
  // Without a server's report the client failed to reach or keep the server.
  if (pe == nullptr) return true;
  const std::string& code = pe->Code;
  return code.rfind("08", 0) == 0 || code == "57P01" || code == "57P02" || code == "57P03";
}

helpers::Version Tulmar::ParseVersion(std::string_view version) const {
  helpers::Version v = helpers::ParseVersion(version);
  if (!v.ok) {
    log::Error("failed to parse version {}", helpers::Excerpt(version));
    return helpers::Version{};
  }
  return v;
}

bool Tulmar::ValidVersion(std::string_view version) const {
  if (version == "N/A") return true;
  const helpers::Version v = ParseVersion(version);
  return v.major == parsed_.major && v.minor == parsed_.minor;
}

VersionGate Tulmar::ValidTulmarVersion() {
  if (dbl == nullptr || dbl->db == nullptr) return {true, Error::New("DB not initialized")};
  migrations::Migrator migrator(dbl->db);
  if (Error err = migrator.CreateVersionSchema()) {
    // A server that cannot be reached is retried like the rest of the
    // database set-up; what the server refuses is not.
    return {!IsConnectionFailure(err), Errorf("failed to migrate version schema: {}", err)};
  }

  log::InfoSync("Tulmar version: {}", version_);
  if (version_ != "N/A") parsed_ = ParseVersion(version_);
  if (!nid) nid = NewNID();

  for (;;) {
    ds::Version row;
    if (Error err = dbl->Versions.GetAndSet(row, nid(), version_))
      return {false, Errorf("failed to get version from db: {}", err)};
    UID = row.UID;

    if (ValidVersion(row.Version)) {
      log::DebugSync("version {} is valid with version {} in database with UID: {}", version_,
                     row.Version, row.UID);
      if (ParseVersion(row.Version).patch < parsed_.patch) {
        ds::Version mine;
        mine.Version = version_;
        if (Error err = dbl->Versions.Update(mine))
          log::Error("failed to update version in db {}", err);
      }
      return {};
    }

    if (version_ != "N/A") {
      const helpers::Version theirs = ParseVersion(row.Version);
      if (theirs.major > parsed_.major ||
          (theirs.major == parsed_.major && theirs.minor > parsed_.minor)) {
        log::ErrorSync("cannot start older tulmar {} instance than previously executed {}",
                       version_, row.Version);
        return {true, Error::New("old version")};
      }
    }

    // A row without time was never refreshed by a running instance.
    const Duration age{row.UpdatedAt ? helpers::Now().Sub(*row.UpdatedAt) : kStale.ns + 1};
    if (age > kStale) {
      log::DebugSync("no tulmar instance has updated version table, upgrading {} -> {}",
                     row.Version, version_);
      ds::Version mine;
      mine.Version = version_;
      if (Error err = dbl->Versions.Update(mine))
        log::Error("failed to update version in db {}", err);
      return {};
    }

    log::DebugSync("a tulmar instance was alive {} ago", age);
    log::WarningSync(
        "incompatible instance with version({}) of tulmar({}) could be running, waiting {} before "
        "trying again.",
        row.Version, version_, kRetryWait);
    sleepFor(kRetryWait);
  }
}

void Tulmar::UpdateVersionTimestamp() {
  TaskGuard guard(tasks.GuardWord("UpdateVersionTimestamp"));
  if (!guard) return;
  if (dbl == nullptr) return;
  ds::Version mine;
  mine.Version = version_;
  if (Error err = dbl->Versions.Update(mine)) log::Error("failed to update version in db {}", err);
}

void Tulmar::SendPing() {
  ds::Message m;
  m.Component = ds::kComponentTulmar;
  m.ComponentID = componentID;
  m.Hostname = hostname;
  m.Valid = false;
  m.Version = version_;
  log::Debug("sending ping");
  auto any = qnats::New("any", "");
  if (!any.ok()) {
    log::Error("failed to generate ANY subject {}", any.err());
    return;
  }
  if (nc == nullptr) return;
  if (Error err = nc->Publish((*any)->AnyPing(), m)) log::Warning("ping failed: {}", err);
}

void Tulmar::Ping(const std::string& subject, const std::string& reply, ds::Ptr<ds::Message> msg) {
  // The JSON literal null decodes to no message: nothing to register or
  // answer.
  if (!msg) {
    log::Debug("dropping empty ping on {}", subject);
    return;
  }
  const std::string& type = msg->Component.value;
  // Type and version are the sender's: excerpts only.
  const std::string typeText = helpers::Excerpt(type, kTypeExcerpt), versionText = helpers::Excerpt(msg->Version);
  log::Debug("got ping from {} with version: {}", type.empty() ? "component" : typeText, versionText);
  if (type == ds::kComponentAPIGW || type == ds::kComponentTulmar)
    memdb->RegisterComponent(msg->Component, msg->ComponentID, msg->Hostname);
  if (reply.empty()) return;

  const bool valid = ValidVersion(msg->Version);
  if (!valid)
    log::Warning("version check failed for {}: {} version {} is incompatible with tulmar {}", typeText,
                 typeText, versionText, version_);
  ds::Message answer;
  answer.Valid = valid;
  answer.Version = version_;
  if (Error err = nc->Publish(reply, answer)) log::Error("failed to respond to ping, {}", err);
}

}  // namespace tulmar::tulmar
