// The routing rules API: v1.tulmar.routingrule.all, .read, .create and
// .update (one handler; create with POST) and .delete. Every lookup-order
// entry is a decision word or names an object the caller may read and that
// may serve in a lookup order; a rule that a QTX group names stays.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/domains.h"
#include "dbl/external_routes.h"
#include "dbl/routing_rules.h"
#include "ds/routing.h"
#include "helpers/error.h"
#include "helpers/quote.h"
#include "helpers/text.h"
#include "tulmar/routes/api.h"
#include "tulmar/routes/decisions.h"
#include "tulmar/calls/validate_perms.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;

// The kind words that name an object, with their colon.
constexpr std::string_view kLookupObjectPrefixes[] = {"plugin:", "asn:", "tags:", "cidr:", "regexp:", "reject:",
                                                "geolocation:"};
// The decisions that take no object.
constexpr std::string_view kLookupDecisionWords[] = {"history", "geoip", "random", "external", "leastutilized", "score"};

// A decimal integer with an optional sign and nothing else.
std::optional<int64_t> parseLookupID(std::string_view text) {
  std::string_view digits = text;
  // One leading '+' is dropped by hand, so "+7" gives 7 and "-7" gives -7. "++7" still starts with
  // '+' afterwards, and "+-7" starts with '-' but is shorter than the text; both are refused
  // below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a '-' itself, never a '+' nor a second sign.
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && digits.size() != text.size()))
    return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // An `end` short of the text means trailing characters, as in "12a"; a number too large for 64
  // bits sets `ec`. Neither yields a partial value.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// One (lower-cased) lookup-order entry.
dbl::Outcome checkLookupEntry(const apiHandler& h, dbl::DBL& tx, Parsed<ds::RoutingRules, ds::RoutingRules>& p, const ds::RoutingRules& r,
                        const std::string& entry) {
  // The prefixes include the colon, so a bare "tags" is not taken as an object and is refused with
  // the unknown words, while "tags:" passes here and fails later on its empty id.
  bool named = false;
  for (std::string_view prefix : kLookupObjectPrefixes) named = named || entry.starts_with(prefix);
  if (!named) {
    for (std::string_view word : kLookupDecisionWords)
      if (entry == word) return {};
    return {400, r, helpers::Errorf("{} is empty or not a valid routing type", helpers::quote(entry))};
  }
  // Split at every colon, so "asn:5" gives two parts and "asn:5:6" three, which is refused. The
  // parts are views into `entry` and copy nothing.
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    size_t colon = entry.find(':', from);
    // For the last part `colon` is npos; `colon - from` then still exceeds what is left, and
    // substr stops at the end of the entry.
    parts.emplace_back(std::string_view(entry).substr(from, colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (parts.size() != 2) return {400, r, helpers::Errorf("failed to parse: {} as an routing type", entry)};
  std::optional<int64_t> id = parseLookupID(parts[1]);
  if (!id) return {400, r, helpers::Errorf("failed to parse {} as an ID", parts[1])};
  // at() throws on an unknown key. The prefix test limits parts[0] to the words of
  // kLookupObjectPrefixes, so a word added there must be in this map too.
  const ds::RoutingTypeIdentifier kind = ds::GetRoutingTypeToIdentifier().at(std::string(parts[0]));
  helpers::Res<dbl::Object> found = DecisionForRoutingRule(tx, *id, kind);
  // The result can hold an object and an error together, so the object is taken without looking at
  // the error first.
  const dbl::Object& object = found.partial();
  if (object.empty()) return {404, r, found.err()};
  // Permission comes before the object's own error: a caller who may not read a reject-marked
  // object gets the permission refusal, not the news that it is marked.
  CallStatus perm = ValidatePerms(h.DB(), p.req, *p.session, PermObject(object), PermLevel::kRead);
  if (!perm.ok()) return {perm.status, r, perm.err};
  if (!found.ok()) return {400, r, found.err()};
  return {};
}

// Checks the rule's own numbers before anything is read from the database, and stops at the first
// refusal. It also changes `r` in place, raising the reply count and lower-casing the lookup
// order, so code that uses the rule afterwards sees those values.
dbl::Outcome checkRule(const apiHandler& h, dbl::DBL& tx, Parsed<ds::RoutingRules, ds::RoutingRules>& p, ds::RoutingRules& r) {
  auto refuse = [&r](std::string text) { return dbl::Outcome{400, r, Error::New(std::move(text))}; };
  const ds::HealthCheck& hc = r.HealthCheck;
  if (hc.HealthCheckThreshold < 1) return refuse("Threshold must be larger than 0");
  if (hc.HealthCheckWindowSize < 1) return refuse("Window size must be larger than 0");
  // Equal values pass: a threshold of 3 fits a window of 3 but not one of 2.
  if (hc.HealthCheckWindowSize < hc.HealthCheckThreshold)
    return refuse("Threshold must be lower or equal to WindowSize");
  // Zero or a negative count becomes 1 instead of being refused, which leaves only the upper limit
  // to test below: 0 is stored in `r` as 1, 10 passes and 11 is refused.
  if (r.DNSNoOfReplies < 1) r.DNSNoOfReplies = 1;
  if (r.IPv4MinMask < 0 || r.IPv4MinMask > 32) return refuse("IPv4MinMask must be between 0 and 32");
  if (r.IPv6MinMask < 0 || r.IPv6MinMask > 128) return refuse("IPv6MinMask must be between 0 and 128");
  if (r.DNSNoOfReplies > 10) return refuse("The maximum amount of DNS records to reply is limited to 10");
  if (r.LookupOrder) {
    // The prefixes and decision words are compared exactly and in lower case, so "ASN:5" has to
    // become "asn:5" first. The whole list is rewritten before the first entry is checked.
    for (std::string& entry : *r.LookupOrder) entry = helpers::AsciiLower(entry);
    for (const std::string& entry : *r.LookupOrder)
      if (dbl::Outcome o = checkLookupEntry(h, tx, p, r, entry); o.err) return o;
  }
  // External routes and excluded domains are looked up in the session's organisation. Lookup-order
  // objects are read across organisations instead, which is why they need the permission check and
  // these do not get one.
  const int64_t org = p.session->OrgID;
  if (r.ExternalRoutes)
    for (const ds::ExternalRoute& e : *r.ExternalRoutes)
      if (!tx.ExternalRoutes.GetByID(org, e.ID).ok())
        return {404, r, helpers::Errorf("external route {} does not exists", e.ID)};
  // As with external routes, any failed read answers 404; here its cause is added to the text.
  if (r.ExcludeDomains)
    for (const ds::Domain& d : *r.ExcludeDomains)
      if (auto got = tx.Domains.GetByID(org, d.ID); !got.ok())
        return {404, r, helpers::Errorf("domain not found {}: {}", d.ID, got.err())};
  return {};
}

dbl::Outcome checkRuleDelete(dbl::DBL& tx, const ds::RoutingRules& r) {
  auto used = tx.RoutingRules.InUse(r);
  // A failed read holds no answer, so the error is handled before `*used` is looked at.
  if (!used.ok()) return {500, r, helpers::Errorf("error whilst checking routing rules in use: {}", used.err())};
  if (*used) return {400, r, helpers::Errorf("cannot remove routingrules {}({}) that is in use", r.Name, r.ID)};
  return {};
}

// The spec is built once, on the first call, and shared by reference after that. It sets no
// precheck, so the health-check tests run inside checkRule with the rest.
const RouteSpec<dbl::routingRules, ds::RoutingRules>& routingRuleSpec() {
  static const RouteSpec<dbl::routingRules, ds::RoutingRules> s{
      .allHandler = "AllRoutingRules",
      .readHandler = "ReadRoutingRule",
      .writeHandler = "CreateUpdateRoutingRule",
      .deleteHandler = "DeleteRoutingRule",
      .noun = "routingrule",
      .nouns = "routingrules",
      .createAudit = "create new routingrule {0}({1})",
      .updateAudit = "update routingrule {0}({1})",
      .deleteAudit = "delete routingrule {0}({1})",
      .updateFailed = "db error while updating routingrule {0}({1}), {2}",
      .deleteFailed = "db error while deleting routingrule {0}({1}), {2}",
      .check = checkRule,
      .deleteCheck = checkRuleDelete,
      .dirtyOnDelete = true,
  };
  return s;
}

}  // namespace
}  // namespace api

void RegisterRoutingRules(Subsystem& s) { RegisterRouteAPI<&api::routingRuleSpec>(s); }

}  // namespace tulmar::tulmar
