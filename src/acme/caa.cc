/*
 * Decides from DNS CAA records whether a certificate may be issued for a name and by which
 * validation methods. CAAcheck normalises the name and picks the name server, then
 * caaCheckSingleElem queries the name and its parents one at a time. The records of one name are
 * gathered by CaaAddToEntries into a map keyed by issuer, which starts empty at each step of the
 * climb. The entry of the authority's own identity then gives the answer. A failed query or a
 * malformed relevant value comes back as an error, not as a permission.
 */
#include "acme/caa.h"

#include <re2/re2.h>

#include <string_view>
#include <variant>

#include "log/log.h"

namespace tulmar::acme {

using helpers::Error;
using helpers::Res;

namespace {

struct CaaPatterns {
  // "ca.example; validationmethods=dns-01" gives "ca.example" and "validationmethods=dns-01". A
  // lone ";" matches too, with both groups empty, so the caller has to test the issuer itself.
  const re2::RE2 issueValue{
      R"(^[[:blank:]]*(?:([[:alpha:][:digit:]](?:-*[[:alpha:][:digit:]])*(?:\.[[:alpha:][:digit:]](?:-*[[:alpha:][:digit:]])*)*)?[[:blank:]]*)(?:;[[:blank:]]*([[:alpha:][:digit:]](?:-*[[:alpha:][:digit:]])*[[:blank:]]*=[[:blank:]]*[\x21-\x3A\x3C-\x7E]*(?:[[:blank:]]*;[[:blank:]]*[[:alpha:][:digit:]](?:-*[[:alpha:][:digit:]])*[[:blank:]]*=[[:blank:]]*[\x21-\x3A\x3C-\x7E]*)*)?)?$)"};
  const re2::RE2 parameter{
      R"([[:blank:]]*([[:alpha:][:digit:]](?:-*[[:alpha:][:digit:]])*)[[:blank:]]*=[[:blank:]]*([\x21-\x3A\x3C-\x7E]*)[[:blank:]]*)"};
};

const CaaPatterns& caaPatterns() {
  // A function-local static is initialised once even when several threads arrive together, and it
  // is ready for callers that run during static initialisation.
  static const CaaPatterns p;
  return p;
}

// Compiled while the process starts, before any check runs.
[[maybe_unused]] const CaaPatterns& caaPatternsAtStart = caaPatterns();

std::vector<std::string_view> caaSplit(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t at = text.find(sep, from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

Error caaAddParameter(CAAIssueerEntry& entry, std::string_view part) {
  std::string tag, value;
  if (!re2::RE2::PartialMatch(part, CAAParameterRegexp(), &tag, &value))
    return Error::New("unexpected error while parsing CAA parameter");
  if (tag == "validationmethods") {
    // An entry starts with every method allowed. The first validationmethods parameter clears
    // them, and the listed ones are switched on again: "dns-01" leaves DNS01 alone true. A further
    // such parameter for the same issuer adds to the list and clears nothing.
    if (!entry.hasValidationMethods) {
      entry.hasValidationMethods = true;
      entry.validationMethods = {.HTTP01 = false, .DNS01 = false, .ALPN01 = false};
    }
    for (std::string_view item : caaSplit(value, ',')) {
      if (item == "http-01") entry.validationMethods.HTTP01 = true;
      if (item == "dns-01") entry.validationMethods.DNS01 = true;
      if (item == "alpn-01") entry.validationMethods.ALPN01 = true;
    }
  } else if (tag == "accounturi") {
    if (!entry.accountURI.empty())
      return Error::New("account URI set multiple times in CAA record, certificates must not be granted");
    if (value.empty()) return Error::New("empty account URI in CAA record, certificates must not be granted");
    entry.accountURI = value;
  }
  // A parameter with another tag changes nothing and is no error.
  return {};
}

// Drops the first label: "a.example.com" gives "example.com", and "com" gives the empty name that
// ends the climb.
std::string caaParent(const std::string& name) {
  const size_t dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

const re2::RE2& CAAIssueValueRegexp() { return caaPatterns().issueValue; }
const re2::RE2& CAAParameterRegexp() { return caaPatterns().parameter; }

Error CaaAddToEntries(CAAIssuerMap& entries, const std::string& value) {
  std::string issuer;
  std::string params;
  if (!re2::RE2::FullMatch(value, CAAIssueValueRegexp(), &issuer, &params))
    return Error::New("syntax error in CAA record, certificates must not be granted");
  if (issuer.empty()) return Error::New("no CA name set in CAA record, certificates must not be granted");
  // Records naming the same issuer share one entry, so this starts from what earlier ones left, or
  // from the defaults for a new issuer: all methods, no account.
  CAAIssueerEntry entry = entries[issuer];
  Error failed;
  if (!params.empty()) {
    // Splitting here cannot cut a value in two, since the grammar matched above keeps semicolons
    // out of values.
    for (std::string_view part : caaSplit(params, ';')) {
      failed = caaAddParameter(entry, part);
      if (failed) break;
    }
  }
  entries[issuer] = std::move(entry);
  return failed;
}

Res<ACMEValidationMethods> caaCheckSingleElem(const DNSClient& client, const NameServer& server,
                                              const std::vector<std::string>& caIdentities, bool wildcard,
                                              const std::string& accountURI, const std::string& name) {
  // The climb: a name without records of the relevant tag hands the
  // question to its parent, up to the empty name, which allows all.
  for (std::string at = name; !at.empty(); at = caaParent(at)) {
    auto query = dns::NewQuery(at, dns::kTypeCAA);
    if (!query.ok()) return query.err();
    auto reply = client.Exchange(*query, server.Address());
    if (!reply.ok()) return reply.err();
    // NXDOMAIN counts as having no records, so the climb goes on. Another code, such as SERVFAIL,
    // ends the check, because records that forbid issuing might exist unseen.
    if (reply->Rcode != dns::kRcodeNoError && reply->Rcode != dns::kRcodeNXDomain)
      return Error::New("ACME CAA check: invalid answer after CAA query for '" + at +
                        "', error code: " + dns::RcodeText(reply->Rcode));

    std::string relevantTag = "issue";
    CAAIssuerMap entries;
    for (const dns::RR& rr : reply->Answer) {
      if (const auto* caa = std::get_if<dns::CAA>(&rr.Data)) {
        // The two tags are not mixed. For a wildcard name the first issuewild record drops the
        // issue entries read so far, and later issue records are skipped; without issuewild the
        // issue records decide. For other names relevantTag stays "issue".
        if (wildcard && relevantTag == "issue" && caa->Tag == "issuewild") {
          entries.clear();
          relevantTag = "issuewild";
        }
        if (caa->Tag != relevantTag) continue;
        if (Error err = CaaAddToEntries(entries, caa->Value)) return err;
      } else if (!std::holds_alternative<dns::RRSIG>(rr.Data)) {
        log::Debug("unexpected type mismatch when casting CAA record for domain {}", at);
      }
    }
    if (entries.empty()) continue;

    const CAAIssueerEntry* granted = nullptr;
    // The comparison is exact, including letter case. If several identities have an entry, the
    // last one in caIdentities decides.
    for (const std::string& ident : caIdentities)
      if (auto it = entries.find(ident); it != entries.end()) granted = &it->second;
    if (granted == nullptr) return Error::New("CAA required different CA to issue certificate");
    if (!granted->accountURI.empty() && granted->accountURI != accountURI)
      return Error::New("CAA requires different account URI, we have '" + accountURI + "', CAA wants '" +
                        granted->accountURI + "'");
    return granted->validationMethods;
  }
  return ACMEValidationMethods{};
}

Res<ACMEValidationMethods> CAAcheck(const std::vector<std::string>& caIdentities, const std::string& accountURI,
                                    std::string fqdn) {
  while (fqdn.ends_with('.')) fqdn.pop_back();
  // "*.example.com." has lost its dot by now; the wildcard is remembered and the query starts at
  // "example.com".
  const bool wildcard = fqdn.size() >= 2 && fqdn.starts_with("*.");
  if (wildcard) fqdn.erase(0, 2);
  auto server = GetNameServer();
  if (!server.ok()) return server.err();
  const DNSClient client;
  return caaCheckSingleElem(client, *server, caIdentities, wildcard, accountURI, fqdn);
}

}  // namespace tulmar::acme
