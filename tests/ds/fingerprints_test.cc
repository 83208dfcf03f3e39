// Routing and deployment fingerprints. Expected values are computed here
// from texts written out by hand.

#include "ds/fingerprints.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "ds/canonical.h"
#include "ds/json.h"

#include "fixture.h"

namespace tulmar::ds {
namespace {

// 64-bit FNV-1a, written out here so that expectations do not depend on the code under test. The
// xor comes before the multiply; swapping them gives a different hash, FNV-1. Empty text returns
// the starting value, cbf29ce484222325.
std::string FNV(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // The bytes must be unsigned: a negative char would be sign-extended and flip the upper bits of
  // h in the xor.
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Room for 16 hex digits and the terminator. %llx does not pad, so a hash with leading zeros
  // gives a shorter text.
  char buf[17];
  snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(h));
  return buf;
}

QTXDeploy QTXDeployOf(int64_t group, std::string sha) {
  QTXDeploy d;
  d.QTXGroupID = group;
  d.SHA = std::move(sha);
  return d;
}

TEST(QTXDeploysSHASimple, HashesSHAAndGroupInGroupOrder) {
  // With nothing to hash the result is the FNV starting value, not an empty string.
  std::vector<QTXDeploy> none;
  EXPECT_EQ(QTXDeploysSHASimple(none).value(), "cbf29ce484222325");

  // Group 12 is put before group 7 on purpose. The hashed text is the SHA followed by the group
  // ID, lowest group first: "abc7" and then "def12".
  std::vector<QTXDeploy> two{QTXDeployOf(12, "def"), QTXDeployOf(7, "abc")};
  // Checks the local helper against a literal as well, so a mistake in it cannot go unnoticed.
  EXPECT_EQ(FNV("abc7def12"), "7749800b6c9fddf4");
  EXPECT_EQ(QTXDeploysSHASimple(two).value(), "7749800b6c9fddf4");
  // The sort happens in the caller's vector, so the order of the argument changes as a side
  // effect.
  EXPECT_EQ(two[0].QTXGroupID, 7);

  // FNV-1a of "s3301" is 0x0d594e6d0a0b9583: the leading zero is dropped.
  std::vector<QTXDeploy> short_{QTXDeployOf(1, "s330")};
  EXPECT_EQ(QTXDeploysSHASimple(short_).value(), "d594e6d0a0b9583");
}

// Name gets a marker text that is missing from the hand-written expectation; if the name were
// hashed, the comparison would fail.
FileVersion FileVersionOf(int64_t id, int64_t version, std::string sha, std::string dir) {
  FileVersion f;
  f.FileID = id;
  f.Version = version;
  f.SHA = std::move(sha);
  f.Dir = std::move(dir);
  f.Name = "not hashed";
  return f;
}

// A cert of 0 stands for a domain without a certificate, in which case the SHA given here must not
// influence the fingerprint.
Domain Dom(int64_t id, std::string fqdn, int64_t cert, std::string sha) {
  Domain d;
  d.ID = id;
  d.FQDN = std::move(fqdn);
  d.Certificate.ID = cert;
  d.Certificate.SHA = std::move(sha);
  return d;
}

// Includes (9, 4) and domains (20, 10) are deliberately out of order, and one domain has a
// certificate while the other has none, so sorting and the certificate rule are both exercised.
QTXDeploy Group() {
  QTXDeploy d;
  d.QTXGroupID = 5;
  d.QTXGroupName = "g";
  d.MainQTX = FileVersionOf(1, 3, "m", "d");
  d.Includes = std::vector<FileVersion>{FileVersionOf(9, 2, "i9", "x"), FileVersionOf(4, 2, "i4", "y")};
  d.Domains = std::vector<Domain>{Dom(20, "b.com", 0, "unused"), Dom(10, "a.com", 3, "c3")};
  d.Status = "not hashed";
  return d;
}

// Takes the deployment by value because QTXDeploysSHA reorders the lists it is given; the caller's
// copy stays as it was.
std::string SHAOf(QTXDeploy d) {
  std::vector<QTXDeploy> v{std::move(d)};
  return QTXDeploysSHA(v).value();
}

TEST(QTXDeploysSHA, HashesTheHandWrittenText) {
  std::vector<QTXDeploy> v{Group()};
  // The text reads: group 5 named g; main file 1:3 with SHA m and directory d; include 4:2 with i4
  // and y; include 9:2 with i9 and x; a.com with ID 10 and certificate SHA c3; b.com with ID 20.
  // "unused" is left out because its certificate ID is 0.
  EXPECT_EQ(QTXDeploysSHA(v).value(), FNV("5g1:3md4:2i4y9:2i9xa.com10c3b.com20"));
  // Sorted in place.
  EXPECT_EQ((*v[0].Includes)[0].FileID, 4);
  EXPECT_EQ((*v[0].Domains)[0].ID, 10);

  const std::string base = SHAOf(Group());
  // A change is applied to a fresh Group(), so indexes refer to the order of construction, where
  // domain 0 is b.com. The flag same tells whether the fingerprint must survive the change.
  // Attaching certificate 8 to b.com alters it because the SHA "unused" then counts.
  struct Case {
    const char* name;
    std::function<void(QTXDeploy&)> change;
    bool same;
  } cases[] = {
      {"includes swapped", [](QTXDeploy& d) { std::swap((*d.Includes)[0], (*d.Includes)[1]); }, true},
      {"domains swapped", [](QTXDeploy& d) { std::swap((*d.Domains)[0], (*d.Domains)[1]); }, true},
      {"effective main SHA", [](QTXDeploy& d) { SetMainEffectiveSHA(d, "other"); }, true},
      {"certificate attached", [](QTXDeploy& d) { (*d.Domains)[0].Certificate.ID = 8; }, false},
      {"certificate SHA", [](QTXDeploy& d) { (*d.Domains)[1].Certificate.SHA = "c4"; }, false},
      {"UID", [](QTXDeploy& d) { d.UID = "u"; }, false},
  };
  for (const auto& c : cases) {
    QTXDeploy d = Group();
    c.change(d);
    EXPECT_EQ(SHAOf(d) == base, c.same) << c.name;
  }
}

TEST(QTXDeploy, MainSHAAndCertificates) {
  QTXDeploy d = Group();
  EXPECT_EQ(MainSHA(d), "m");
  // Once set, the effective SHA takes precedence in MainSHA, but it is kept apart from MainQTX.SHA
  // and does not show up in the JSON.
  SetMainEffectiveSHA(d, "eff");
  EXPECT_EQ(MainSHA(d), "eff");
  EXPECT_EQ(d.MainQTX.SHA, "m");
  EXPECT_EQ(Marshal(d).value().find("eff"), std::string::npos);
  // One domain with a nonzero certificate ID is enough. That is a.com with ID 3; clearing it
  // leaves b.com, whose ID is already 0.
  EXPECT_TRUE(HasCertificates(d));
  (*d.Domains)[1].Certificate.ID = 0;
  EXPECT_FALSE(HasCertificates(d));
}

TEST(LoadedQTXHashCode, HashesTheHandWrittenText) {
  LoadedQTX l;
  l.AgentID = 3;
  l.Name = "n";
  l.Label = true;
  l.QTXName = "q";
  l.Temp = "t";
  l.Status = "s";
  l.State = "st";
  l.Busy = 1e6;
  // SHA-256 over the fields run together without separators: n, true, q, t, s, st and 1e+06.
  // AgentID is not part of it, so the same load on agents 3 and 4 gets one hash code.
  EXPECT_EQ(HashCode(l), SHA("ntrueqtsst1e+06"));
  LoadedQTX other = l;
  other.AgentID = 4;
  EXPECT_EQ(HashCode(other), HashCode(l));

  // The spelling of Busy is part of the hash, so special values need fixed names, with a plus sign
  // on positive infinity, and small numbers an exponent of at least two digits.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double busy;
    const char* text;
  } cases[] = {{std::nan(""), "NaN"}, {inf, "+Inf"}, {-inf, "-Inf"}, {0.5, "0.5"}, {0.00001, "1e-05"}};
  for (const auto& c : cases) {
    l.Busy = c.busy;
    EXPECT_EQ(HashCode(l), SHA(std::string("ntrueqtsst") + c.text)) << c.text;
  }
}

// The list must hold a value, since an absent one is dereferenced without a check.
template <class T>
void Reverse(List<T>& l) {
  std::reverse(l->begin(), l->end());
}

// The lists that the cases below reverse hold two different entries, so that a reversal really
// changes the input and an unchanged hash proves the sorting.
RoutingSet BaseSet() {
  RoutingSet s;
  s.Rule.ID = 1;
  s.Rule.Name = "r";
  s.Rule.ExcludeDomains = std::vector<Domain>{Dom(1, "x.com", 0, "")};
  s.QTXGroupID = 4;
  RoutingPlugin p1, p2;
  p1.ID = 1;
  p1.Name = "p1";
  p1.Plugin = Any::FromNormalizedJSON(R"({"a":1})");
  p2.ID = 2;
  p2.Name = "p2";
  s.Plugins = std::vector<RoutingPlugin>{p1, p2};
  s.Domains = std::vector<Domain>{Dom(1, "a.com", 0, ""), Dom(2, "b.com", 0, "")};
  s.RouterIDs = std::vector<int64_t>{1, 2};
  s.Agents = std::vector<int64_t>{1, 2};
  TagRoute t1, t2;
  t1.ID = 1;
  t2.ID = 2;
  s.TagRoutes = std::vector<TagRoute>{t1, t2};
  Tag g1, g2;
  g1.ID = 1;
  g1.Name = "one";
  g2.ID = 2;
  g2.Name = "two";
  s.Tags = std::vector<Tag>{g1, g2};
  ASNRoute asn;
  asn.ID = 1;
  ASNTag a1, a2;
  // The two weights differ and their order counts: reversing this list is expected to change the
  // fingerprint, unlike the tags or domain maps.
  a1.TagID = 1;
  a1.Weight = 1;
  a2.TagID = 2;
  a2.Weight = 2;
  asn.ASNToTags = std::vector<ASNTag>{a1, a2};
  s.ASNs = std::vector<ASNRoute>{asn};
  CIDRRoute cidr;
  cidr.ID = 1;
  DomainMap m1, m2;
  m1.FQDN = "a.com";
  m2.FQDN = "b.com";
  cidr.DomainMaps = std::vector<DomainMap>{m1, m2};
  s.CIDRs = std::vector<CIDRRoute>{cidr};
  return s;
}

TEST(RoutingSetSHA, IgnoresOrderAndVolatileFields) {
  const RoutingSet base = BaseSet();
  const std::string want = RoutingSetSHA(base).value();
  // 64 hex digits are a SHA-256, while the deployment and configuration fingerprints in this suite
  // are FNV values of up to 16 digits.
  EXPECT_EQ(want.size(), 64u);
  struct Case {
    const char* name;
    std::function<void(RoutingSet&)> change;
    bool same;
  } cases[] = {
      {"routes reordered", [](RoutingSet& s) { Reverse(s.TagRoutes); }, true},
      {"domains reordered", [](RoutingSet& s) { Reverse(s.Domains); }, true},
      {"tags reordered", [](RoutingSet& s) { Reverse(s.Tags); }, true},
      {"router IDs reordered", [](RoutingSet& s) { Reverse(s.RouterIDs); }, true},
      {"agent IDs reordered", [](RoutingSet& s) { Reverse(s.Agents); }, true},
      {"HistorySkipUtil", [](RoutingSet& s) { s.Rule.HistorySkipUtil = true; }, true},
      {"rule timestamps", [](RoutingSet& s) { s.Rule.UpdatedAt = helpers::Time::FromUnix(9, 0); }, true},
      {"exclude domains", [](RoutingSet& s) { s.Rule.ExcludeDomains.reset(); }, true},
      {"plugin renamed", [](RoutingSet& s) { (*s.Plugins)[0].Name = "renamed"; }, true},
      {"plugin reject", [](RoutingSet& s) { (*s.Plugins)[0].Reject = true; }, true},
      {"domain maps reordered", [](RoutingSet& s) { Reverse((*s.CIDRs)[0].DomainMaps); }, true},
      {"plugin body", [](RoutingSet& s) { (*s.Plugins)[0].Plugin = Any::FromNormalizedJSON(R"({"a":2})"); },
       false},
      {"ASN tag weights reordered", [](RoutingSet& s) { Reverse((*s.ASNs)[0].ASNToTags); }, false},
      {"tag renamed", [](RoutingSet& s) { (*s.Tags)[0].Name = "uno"; }, false},
  };
  for (const auto& c : cases) {
    RoutingSet s = BaseSet();
    c.change(s);
    // Copied after the change and before hashing, to prove that the set is normalised on a copy.
    // QTXDeploysSHA behaves differently and sorts its argument in place.
    const RoutingSet before = s;
    EXPECT_EQ(RoutingSetSHA(s).value() == want, c.same) << c.name;
    EXPECT_EQ(s, before) << c.name << ": the caller's set changed";
  }
}

TEST(RoutingSetSHA, NormalisedEmptySetJSON) {
  auto json = Marshal(normalizeRoutingSet(RoutingSet{})).value();
  // Absent lists under these keys are normalised to [], whereas the keys in the next loop stay
  // null. Since the JSON bytes are what gets hashed, swapping one form for the other would change
  // the fingerprint of existing sets.
  for (const char* key : {"\"domains\":[]", "\"routingPlugins\":[]", "\"routerIDs\":[]", "\"agents\":[]"})
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  for (const char* key : {"\"tagRoutes\":null", "\"tags\":null", "\"rejectRoutes\":null"})
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  // Ties the two functions together: the fingerprint is the SHA-256 of the normalised set's JSON.
  EXPECT_EQ(RoutingSetSHA(RoutingSet{}).value(), SHA(json));
}

RoutingConfig BaseConfig() {
  RoutingConfig c;
  Agent a1, a2;
  a1.ID = 1;
  a1.Name = "a1";
  a2.ID = 2;
  a2.Name = "a2";
  Tag t;
  t.ID = 3;
  t.Name = "t";
  a1.Tags = std::vector<Tag>{t};
  c.Agents = std::vector<Agent>{a1, a2};
  Router r;
  r.ID = 1;
  r.Name = "r";
  c.Routers = std::vector<Router>{r};
  c.RoutingSets = std::vector<RoutingSet>{BaseSet()};
  // Out of order on purpose; the test below expects the hash call to leave a, m, z behind.
  c.UpstreamValidations = std::map<std::string, List<std::string>>{
      {"a.com", std::vector<std::string>{"z", "a", "m"}}};
  return c;
}

TEST(RoutingConfigSHA, IgnoresVolatileFieldsAndSortsValidations) {
  // Not const, because computing the fingerprint sorts the upstream validations inside the
  // configuration passed in.
  RoutingConfig base = BaseConfig();
  const std::string want = RoutingConfigSHA(base).value();
  EXPECT_EQ(*(*base.UpstreamValidations)["a.com"], (std::vector<std::string>{"a", "m", "z"}));
  struct Case {
    const char* name;
    std::function<void(RoutingConfig&)> change;
    bool same;
  } cases[] = {
      {"agent uptime", [](RoutingConfig& c) { (*c.Agents)[0].UptimeSeconds = 99; }, true},
      {"agent heartbeat", [](RoutingConfig& c) { (*c.Agents)[0].LastHB = helpers::Time::FromUnix(5, 0); }, true},
      {"agent SHA", [](RoutingConfig& c) { (*c.Agents)[0].SHA = "x"; }, true},
      {"agent loaded", [](RoutingConfig& c) { (*c.Agents)[0].LoadedQTXs = std::vector<LoadedQTX>{LoadedQTX{}}; },
       true},
      {"agents reordered", [](RoutingConfig& c) { Reverse(c.Agents); }, true},
      {"router version", [](RoutingConfig& c) { (*c.Routers)[0].RouterVersion = "9"; }, true},
      {"router health",
       [](RoutingConfig& c) { (*c.Routers)[0].RoutingHealth = std::vector<RoutingHealth>{RoutingHealth{}}; }, true},
      {"validations reordered",
       [](RoutingConfig& c) { Reverse((*c.UpstreamValidations)["a.com"]); }, true},
      {"agent renamed", [](RoutingConfig& c) { (*c.Agents)[0].Name = "b"; }, false},
      {"set changed", [](RoutingConfig& c) { (*c.RoutingSets)[0].Rule.Name = "other"; }, false},
  };
  // Starts from a new configuration per case, so neither an earlier change nor the in-place sort
  // carries over.
  for (const auto& c : cases) {
    RoutingConfig cfg = BaseConfig();
    c.change(cfg);
    EXPECT_EQ(RoutingConfigSHA(cfg).value() == want, c.same) << c.name;
  }
}

TEST(RoutingConfigSHA, EmptyConfigurationHashesItsFieldNames) {
  RoutingConfig empty;
  // The canonical text is the field name followed by its value, without separators. Empty strings,
  // absent lists and absent instants add the name alone, while zero and false are written out:
  // "ID0NameSerial" is ID 0 with an empty Name and an empty Serial.
  const std::string certificate =
      "ID0NameSerialCommonNameSANCipherSuitesMinVersionMaxVersionSHALoadAllSANsfalseNotBeforeNotAfter"
      "UpstreamValidationsLocationType0CreatedAtUpdatedAtLocationDetailsDetailsExtended";
  // The nested certificate follows its own field name directly, so UpstreamValidations occurs
  // twice, once for the certificate and once for the configuration.
  const std::string text = "AgentsStopRoutingAgentsExcludeDomainsRoutersRoutingSetsDefaultCertificate" + certificate +
                           "UpstreamValidationsUIDSHAIsDifffalseRemovedRuleIDsRemovedQTXGroupIDs";
  EXPECT_EQ(RoutingConfigSHA(empty).value(), FNV(text));
}

// Static, OrgID and CreatedAt are filled so that a leak shows; the normalised tag keeps just ID
// and Name.
Tag FullTag(int64_t id, std::string name) {
  Tag t;
  t.ID = id;
  t.Name = std::move(name);
  t.Static = true;
  t.OrgID = 9;
  t.CreatedAt = helpers::Time::FromUnix(1, 0);
  return t;
}

// An agent with every field filled, most of which normalising drops.
Agent FullAgent(int64_t id, std::string name) {
  Agent a;
  a.ID = id;
  a.Name = std::move(name);
  a.UptimeSeconds = 50;
  a.PrivateTokenID = 2;
  a.QuellorVersion = "qv";
  a.QuellorState = "running";
  a.AgentVersion = "1.2";
  a.State = NodeState::Locked;
  a.StopRouting = true;
  a.Mbps = 7.5;
  a.SHA = "sha";
  a.ConfigSHA = "csha";
  // ID 2 occurs twice around ID 5. Sorted in descending order this must become e, b, b2; an
  // unstable sort could swap the last two.
  a.Tags = std::vector<Tag>{FullTag(2, "b"), FullTag(5, "e"), FullTag(2, "b2")};
  a.StaticTags = std::vector<Tag>{FullTag(1, "s")};
  a.LoadedQTXs = std::vector<LoadedQTX>{LoadedQTX{}};
  a.Certificate.ID = 4;
  a.Certificate.SHA = "cert";
  a.Config.BaseURL = "https://a";
  a.Config.Latitude = 1.5;
  a.Config.UtilizationProbeTimeout = helpers::Duration{1500};
  return a;
}

// Builds the expected result from a fresh Agent by copying the fields that matter for routing.
// Whatever is not copied here, such as the uptime, the SHAs or the static tags, is expected to be
// dropped.
Agent RoutingView(const Agent& a, std::vector<Tag> tags) {
  Agent x;
  x.ID = a.ID;
  x.Name = a.Name;
  x.PrivateTokenID = a.PrivateTokenID;
  x.AgentVersion = a.AgentVersion;
  x.State = a.State;
  x.Config = a.Config;
  // Without tags the list stays absent, which is not equal to an empty list.
  if (!tags.empty()) x.Tags = std::move(tags);
  return x;
}

TEST(normalizeAgents, KeepsRoutingFieldsDescendingByID) {
  Agent plain;
  plain.ID = 3;
  plain.Name = "plain";
  const List<Agent> in = std::vector<Agent>{FullAgent(1, "first"), plain, FullAgent(1, "second")};
  Tag e, b, b2;
  e.ID = 5, e.Name = "e";
  b.ID = 2, b.Name = "b";
  b2.ID = 2, b2.Name = "b2";
  // Equal IDs keep their input order, among agents and among tags.
  const List<Agent> want =
      std::vector<Agent>{RoutingView(plain, {}), RoutingView((*in)[0], {e, b, b2}), RoutingView((*in)[2], {e, b, b2})};
  EXPECT_EQ(normalizeAgents(in), want);
  // An absent input list comes back as an empty one, so the two hash alike.
  EXPECT_EQ(normalizeAgents(std::nullopt), EmptyList<Agent>());
}

// The fingerprint is FNV-1a of the canonical bytes of the configuration the
// normalising rules build; here that configuration is built by hand from
// inputs whose dropped fields are all filled and whose lists are out of
// order, so a dropped field that leaks in or a list out of order shows.
TEST(RoutingConfigSHA, EqualsHashOfTheNormalisedConfiguration) {
  // The strict comparison together with a stable sort leaves equal IDs in input order, matching
  // what the normalising rules promise for duplicates.
  auto byIDDesc = [](auto& list) {
    std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.ID > b.ID; });
  };
  RoutingConfig cfg;
  // IDs 1, 4, 1 must come out as a4, a1, a1b.
  cfg.Agents = std::vector<Agent>{FullAgent(1, "a1"), FullAgent(4, "a4"), FullAgent(1, "a1b")};
  cfg.StopRoutingAgents = std::vector<Agent>{FullAgent(2, "s2"), FullAgent(6, "s6")};
  cfg.ExcludeDomains = std::vector<Domain>{Dom(1, "x.com", 3, "c3"), Dom(8, "y.com", 0, "")};
  Router r1, r2;
  r1.ID = 1;
  r1.Name = "r1";
  r1.RouterVersion = "9";
  r1.SHA = "rsha";
  r1.State = NodeState::Down;
  r1.Config.HTTPPort = 80;
  r1.Certificate.ID = 6;
  r1.Certificate.SAN = std::vector<std::string>{"a", "b"};
  r1.Tags = std::vector<Tag>{FullTag(1, "t1"), FullTag(3, "t3")};
  r1.StaticTags = std::vector<Tag>{FullTag(7, "st")};
  r1.RoutingHealth = std::vector<RoutingHealth>{RoutingHealth{}};
  // A copy of r1 with a higher ID and no tags: it has to move to the front, and its absent tag
  // list has to stay absent.
  r2 = r1;
  r2.ID = 5;
  r2.Tags.reset();
  cfg.Routers = std::vector<Router>{r1, r2};
  RoutingSet s1 = BaseSet(), s2 = BaseSet();
  s2.Rule.ID = 7;
  cfg.RoutingSets = std::vector<RoutingSet>{s1, s2};
  cfg.DefaultCertificate.ID = 11;
  cfg.DefaultCertificate.UpstreamValidations = std::vector<std::string>{"z", "a"};  // not sorted
  // Covers a list to be sorted and an absent one, which must remain null and not turn into an
  // empty list.
  cfg.UpstreamValidations =
      std::map<std::string, List<std::string>>{{"b.com", std::vector<std::string>{"y", "x"}}, {"a.com", std::nullopt}};
  // These fields, down to the removed IDs, are set here but left at their defaults in want, so
  // none of them may reach the hash.
  cfg.UID = "uid";
  cfg.SHA = "old";
  cfg.IsDiff = true;
  cfg.RemovedRuleIDs = std::vector<int64_t>{1};
  cfg.RemovedQTXGroupIDs = std::vector<int64_t>{2};

  RoutingConfig want;
  // Uses the function under test's own helper, whose result the normalizeAgents test checks
  // separately.
  want.Agents = normalizeAgents(cfg.Agents);
  want.StopRoutingAgents.emplace();
  // Agents that stop routing keep less than routing agents do: no version, state, configuration or
  // tags.
  for (const Agent& a : *cfg.StopRoutingAgents) {
    Agent x;
    x.ID = a.ID;
    x.Name = a.Name;
    x.PrivateTokenID = a.PrivateTokenID;
    want.StopRoutingAgents->push_back(x);
  }
  byIDDesc(want.StopRoutingAgents);
  want.ExcludeDomains.emplace();
  for (const Domain& d : *cfg.ExcludeDomains) {
    Domain x;
    x.ID = d.ID;
    x.FQDN = d.FQDN;
    want.ExcludeDomains->push_back(x);
  }
  byIDDesc(want.ExcludeDomains);
  want.Routers.emplace();
  // The certificate and the configuration are carried over whole, while version, SHA, static tags
  // and health are dropped.
  for (const Router& r : *cfg.Routers) {
    Router x;
    x.ID = r.ID;
    x.Name = r.Name;
    x.PrivateTokenID = r.PrivateTokenID;
    x.State = r.State;
    x.Config = r.Config;
    x.Certificate = r.Certificate;
    if (r.Tags) {
      x.Tags.emplace();
      for (const Tag& t : *r.Tags) {
        Tag y;
        y.ID = t.ID;
        y.Name = t.Name;
        x.Tags->push_back(y);
      }
      byIDDesc(x.Tags);
    }
    want.Routers->push_back(x);
  }
  byIDDesc(want.Routers);
  // Descending by rule ID, so s2 with rule 7 precedes s1 with rule 1.
  want.RoutingSets = std::vector<RoutingSet>{normalizeRoutingSet(s2), normalizeRoutingSet(s1)};
  want.DefaultCertificate = cfg.DefaultCertificate;
  want.UpstreamValidations =
      std::map<std::string, List<std::string>>{{"b.com", std::vector<std::string>{"x", "y"}}, {"a.com", std::nullopt}};

  EXPECT_EQ(RoutingConfigSHA(cfg).value(), FNV(ToBytes(want)));
}

}  // namespace
}  // namespace tulmar::ds
