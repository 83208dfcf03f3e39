#pragma once
// Whether the CAA records (RFC 8659, with the accounturi and
// validationmethods parameters of RFC 8657) of a name let a certificate
// authority issue for it, for one account and by which challenge types.

#include <map>
#include <string>
#include <vector>

#include "acme/dns_client.h"
#include "acme/resolver.h"
#include "helpers/res.h"

namespace re2 {
class RE2;
}

namespace tulmar::acme {

struct ACMEValidationMethods {
  bool HTTP01 = true;
  bool DNS01 = true;
  bool ALPN01 = true;

  friend bool operator==(const ACMEValidationMethods&, const ACMEValidationMethods&) = default;
};

// What the records of one name grant one issuer.
struct CAAIssueerEntry {
  bool hasValidationMethods = false;
  ACMEValidationMethods validationMethods;
  std::string accountURI;  // empty: no account required
};

// Issuer domain name, exactly as written, to what it is granted.
using CAAIssuerMap = std::map<std::string, CAAIssueerEntry>;

// The issue and issuewild value grammar (group 1 the issuer, group 2 the
// parameters after the first semicolon), and one parameter (group 1 the
// tag, group 2 the value). Compiled once, shared read-only.
const re2::RE2& CAAIssueValueRegexp();
const re2::RE2& CAAParameterRegexp();

// Adds one issue or issuewild value to the map. The entry is stored also
// when a parameter fails; the failure is returned.
helpers::Error CaaAddToEntries(CAAIssuerMap& entries, const std::string& value);

// The methods `name` (no final dot; empty: past the last label) allows,
// climbing to its parents while it has no records of the relevant tag.
helpers::Res<ACMEValidationMethods> caaCheckSingleElem(const DNSClient& client, const NameServer& server,
                                                       const std::vector<std::string>& caIdentities, bool wildcard,
                                                       const std::string& accountURI, const std::string& name);

// The methods by which the authority named by `caIdentities` may validate
// `fqdn` for the account `accountURI`, asked at the resolver provider's name
// server. Safe to call from several threads at once.
helpers::Res<ACMEValidationMethods> CAAcheck(const std::vector<std::string>& caIdentities, const std::string& accountURI,
                                             std::string fqdn);

}  // namespace tulmar::acme
