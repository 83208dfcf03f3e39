/*
 * Checks what a caller wants to attach to an agent or router and hands back the records to store,
 * writing nothing to the database itself. Tags and certificates are read again by id through the
 * caller's transaction, so the stored record counts and not the fields sent in the body. An empty
 * outcome means allowed; otherwise it carries a status, the audit object and an error, and the
 * output may be partly filled.
 */
#include "tulmar/components/assign.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "dbl/certificates_tls.h"
#include "dbl/ownerships.h"
#include "dbl/tags.h"
#include "helpers/error.h"

namespace tulmar::tulmar {

using helpers::Error;

const ds::Description& TagAssignment::Describe() {
  using R = TagAssignment;
  static const ds::Description d = ds::MakeDescription<R>(
      "TagAssignment", {ds::MakeEmbeddedBase<R, ds::ExcludePerm>("ExcludePerm"), DS_FIELD(Tags, "Tags")});
  return d;
}

dbl::Outcome AssignedTags(dbl::DBL& tx, const ds::Session& s, const ds::List<ds::Tag>& body,
                          const ds::List<ds::Tag>& carried, const dbl::Object& object, std::vector<ds::Tag>& next) {
  const bool org = !ds::IsSystemAdminAsItself(s);
  if (body) {
    for (const ds::Tag& t : *body) {
      auto stored = tx.Tags.GetByID(s.OrgID, t.ID);
      if (!stored.ok()) return {404, object, Error::New(fmt::format("tag {} does not exist", t.ID))};
      if (org && stored->OrgID != s.OrgID)
        return {403, object, Error::New(fmt::format("access denied to tag {}", t.ID))};
      next.push_back(std::move(*stored));
    }
  }
  // Keeps foreign tags an organisation user cannot name in the body. For organisation 5, body {7}
  // and carried {3 of organisation 1, 9 of organisation 5} give {7, 3}: 9 goes because the body
  // left it out.
  if (org && carried)
    for (const ds::Tag& t : *carried)
      if (t.OrgID != s.OrgID) next.push_back(t);
  std::set<int64_t> seen;
  // insert reports false for an id already seen, so the earlier entry stays.
  std::erase_if(next, [&](const ds::Tag& t) { return !seen.insert(t.ID).second; });
  return {};
}

std::string TagNames(const std::vector<ds::Tag>& tags) {
  std::string out;
  for (const ds::Tag& t : tags) {
    if (!out.empty()) out += ',';
    out += t.Name;
  }
  return out;
}

dbl::Outcome CertificateAllowed(dbl::DBL& tx, const ds::Session& s, int64_t privateTokenID,
                                const CertificateRefusals& texts, const dbl::Object& object) {
  const bool org = !ds::IsSystemAdminAsItself(s);
  if (privateTokenID == 0) {
    if (org) return {403, object, Error::New(std::string(texts.nonPrivate))};
    return {};
  }
  // An organisation user must own the token itself: a token shared with its
  // organisation lets it see the component, not hand it a key pair.
  auto owner = tx.Ownerships.GetByResourceID(org ? s.OrgID : 0, privateTokenID, "privatetoken");
  if (owner.ok()) return {};
  // Only a missing row is a refusal; another read failure is a 500, so a database error does not
  // look like a lack of rights.
  if (owner.err().Is(dbl::ErrNoRows))
    return {403, object, Error::New(std::string(org ? texts.nonOwned : texts.othersPrivate))};
  return {500, object,
          Error::Wrap(org ? "could not retrieve ownerships" : "could not retrieve ownerships for private token",
                      owner.err())};
}

dbl::Outcome AssignedCertificate(dbl::DBL& tx, const ds::Session& s, int64_t id, const dbl::Object& object,
                                 ds::CertificateTLS& out) {
  // Cleared first, so a refusal or an id of 0 or less leaves the empty record, not the caller's
  // old value.
  out = ds::CertificateTLS();
  if (id <= 0) return {};
  auto cert = tx.CertificatesTLS.GetByID(s.OrgID, id);
  if (!cert.ok()) {
    if (cert.err().Is(dbl::ErrNoRows))
      return {404, object, Error::New(fmt::format("could not find certificate with ID: {}", id))};
    return {500, object, cert.err()};
  }
  auto deployable = cert->IsDeployable();
  if (!deployable.ok()) return {500, object, deployable.err()};
  if (!*deployable) return {400, object, Error::New("cannot assign ACME certificate that is not obtained yet")};
  out = std::move(*cert);
  return {};
}

}  // namespace tulmar::tulmar
