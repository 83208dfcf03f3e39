#pragma once
// What the tag and certificate assignments of agents and routers share: the
// body of a tag assignment, the tag list it leaves, who may handle a
// component's certificate, and the certificate a body names. Each runs on
// the caller's transaction-bound handle; a refusal carries `object` (the
// component as read) as the audit object of the error reply.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/transaction.h"
#include "ds/certificate.h"
#include "ds/describe.h"
#include "ds/perms.h"
#include "ds/tag.h"
#include "ds/tenancy.h"

namespace tulmar::tulmar {

// The body of a tag assignment: only each tag's id is read. The call checks
// the tags itself, so the permission check of bodies leaves it alone.
struct TagAssignment : ds::ExcludePerm {
  ds::List<ds::Tag> Tags;

  static const ds::Description& Describe();
};

// The component's new tags into `next`: the body's, each read by id within
// the session's organisation and replaced by the stored tag (404 "tag %d
// does not exist"; for an organisation user 403 "access denied to tag %d"
// for any tag not of its organisation, global ones included); then, for an
// organisation user only, the `carried` tags of other organisations, in
// their order. Each id once, the first kept.
dbl::Outcome AssignedTags(dbl::DBL& tx, const ds::Session& s, const ds::List<ds::Tag>& body,
                          const ds::List<ds::Tag>& carried, const dbl::Object& object, std::vector<ds::Tag>& next);

// The names of `tags` joined by "," (the audit entry's list).
std::string TagNames(const std::vector<ds::Tag>& tags);

// The 403 texts of the certificate check for one kind of component.
struct CertificateRefusals {
  std::string_view nonPrivate;     // organisation user, system token
  std::string_view nonOwned;       // organisation user, token without owner row
  std::string_view othersPrivate;  // system administrator, token without owner row
};

// Whether the session may handle the certificate of a component on
// `privateTokenID`: an organisation user only on a private one whose token
// its own organisation owns (one shared with it is refused as not owned),
// a system administrator on the system token's and on those of owned
// tokens. A failed owner read is 500 "could not retrieve
// ownerships" (organisation user) or "... for private token".
dbl::Outcome CertificateAllowed(dbl::DBL& tx, const ds::Session& s, int64_t privateTokenID,
                                const CertificateRefusals& texts, const dbl::Object& object);

// The certificate body id `id` names into `out`: the empty record for 0 or
// less. Else the certificate read within the session's organisation, which
// is the check that the caller owns it (404 "could not find certificate
// with ID: %d"; another failure 500 with its own text), and it must be
// deployable (an error 500, an ACME certificate not yet obtained 400
// "cannot assign ACME certificate that is not obtained yet").
dbl::Outcome AssignedCertificate(dbl::DBL& tx, const ds::Session& s, int64_t id, const dbl::Object& object,
                                 ds::CertificateTLS& out);

}  // namespace tulmar::tulmar
