#include "ds/fingerprints.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "ds/canonical.h"
#include "ds/json.h"
#include "ds/number.h"

namespace tulmar::ds {
namespace {

constexpr uint64_t kFNVOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFNVPrime = 0x100000001b3ULL;

// Descending by ID, equal IDs kept in input order.
template <class T>
void SortByIDDesc(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.ID > b.ID; });
}

// Applies `pick` to each element into a new list sorted descending by ID;
// absent when the input has no elements.
template <class T, class F>
List<T> PickSorted(const List<T>& in, F pick) {
  if (!in || in->empty()) return std::nullopt;
  std::vector<T> out;
  out.reserve(in->size());
  for (const T& x : *in) out.push_back(pick(x));
  SortByIDDesc(out);
  return out;
}

// As PickSorted, but always present.
template <class T, class F>
List<T> PickSortedPresent(const List<T>& in, F pick) {
  List<T> out = PickSorted(in, pick);
  if (!out) out.emplace();
  return out;
}

List<Tag> IDAndName(const List<Tag>& tags) {
  return PickSorted(tags, [](const Tag& t) {
    Tag o;
    o.ID = t.ID;
    o.Name = t.Name;
    return o;
  });
}

List<int64_t> SortedIDs(const List<int64_t>& in) {
  std::vector<int64_t> out = in ? *in : std::vector<int64_t>{};
  std::stable_sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// The weighted routes keep their tag-weight lists as they are.
template <class R>
R WeightedRoute(const R& r) {
  R o;
  o.ID = r.ID;
  o.Name = r.Name;
  o.Reject = r.Reject;
  o.Subdecision = r.Subdecision;
  return o;
}

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// The effective main SHA is private to the record; its description knows
// where it lies.
const Field& EffectiveField() {
  static const Field* f = QTXDeploy::Describe().FindField("effectiveMainSHA");
  return *f;
}

}  // namespace

std::string FNV1a64Hex(std::string_view data) {
  uint64_t h = kFNVOffset;
  for (unsigned char c : data) {
    h ^= c;
    h *= kFNVPrime;
  }
  return fmt::format("{:x}", h);
}

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

RoutingSet normalizeRoutingSet(const RoutingSet& set) {
  RoutingSet n;
  const RoutingRules& r = set.Rule;
  RoutingRules& o = n.Rule;
  o.HealthCheck = r.HealthCheck;
  o.ID = r.ID;
  o.Name = r.Name;
  o.DNS = r.DNS;
  o.HTTP = r.HTTP;
  o.RetryAfterHeader = r.RetryAfterHeader;
  o.DebugHeaders = r.DebugHeaders;
  o.DebugHeader = r.DebugHeader;
  o.HistoryTTL = r.HistoryTTL;
  o.Headers = r.Headers;
  o.LookupOrder = r.LookupOrder;
  o.DNSRecordTTL = r.DNSRecordTTL;
  o.DNSNoOfReplies = r.DNSNoOfReplies;
  o.IPv4MinMask = r.IPv4MinMask;
  o.IPv6MinMask = r.IPv6MinMask;
  o.ExternalRoutes = PickSorted(r.ExternalRoutes, [](const ExternalRoute& e) {
    ExternalRoute x;
    x.HealthCheck = e.HealthCheck;
    x.ID = e.ID;
    x.Weight = e.Weight;
    x.Name = e.Name;
    x.BaseURL = e.BaseURL;
    x.Template = e.Template;
    x.IPv4 = e.IPv4;
    x.IPv6 = e.IPv6;
    x.CNAME = e.CNAME;
    return x;
  });

  n.QTXGroupID = set.QTXGroupID;
  n.Plugins = PickSortedPresent(set.Plugins, [](const RoutingPlugin& p) {
    RoutingPlugin x;
    x.ID = p.ID;
    x.PluginID = p.PluginID;
    x.PluginType = p.PluginType;
    x.Plugin = p.Plugin;
    return x;
  });
  n.Domains = PickSortedPresent(set.Domains, [](const Domain& d) {
    Domain x;
    x.ID = d.ID;
    x.FQDN = d.FQDN;
    x.Certificate = d.Certificate;
    return x;
  });
  n.RouterIDs = SortedIDs(set.RouterIDs);
  n.Agents = SortedIDs(set.Agents);
  n.TagRoutes = PickSorted(set.TagRoutes, [](const TagRoute& t) {
    TagRoute x;
    x.ID = t.ID;
    x.Name = t.Name;
    x.Subdecision = t.Subdecision;
    return x;
  });
  n.ASNs = PickSorted(set.ASNs, [](const ASNRoute& a) {
    ASNRoute x = WeightedRoute(a);
    x.ASNToTags = a.ASNToTags;
    return x;
  });
  n.RegExps = PickSorted(set.RegExps, [](const RegExpRoute& a) {
    RegExpRoute x = WeightedRoute(a);
    x.RegExpToTags = a.RegExpToTags;
    return x;
  });
  n.Geolocations = PickSorted(set.Geolocations, [](const GeolocationRoute& a) {
    GeolocationRoute x = WeightedRoute(a);
    x.GeolocationToTags = a.GeolocationToTags;
    return x;
  });
  n.CIDRs = PickSorted(set.CIDRs, [](const CIDRRoute& a) {
    CIDRRoute x = WeightedRoute(a);
    x.CIDRToTags = a.CIDRToTags;
    x.DomainMaps = a.DomainMaps;
    if (x.DomainMaps)
      std::stable_sort(x.DomainMaps->begin(), x.DomainMaps->end(),
                       [](const DomainMap& l, const DomainMap& r) { return l.FQDN > r.FQDN; });
    return x;
  });
  n.Tags = IDAndName(set.Tags);
  n.Rejects = PickSorted(set.Rejects, [](const RejectRoute& r) {
    RejectRoute x = r;
    x.CreatedAt.reset();
    x.UpdatedAt.reset();
    return x;
  });
  return n;
}

List<Agent> normalizeAgents(const List<Agent>& agents) {
  return PickSortedPresent(agents, [](const Agent& a) {
    Agent x;
    x.ID = a.ID;
    x.Name = a.Name;
    x.PrivateTokenID = a.PrivateTokenID;
    x.AgentVersion = a.AgentVersion;
    x.State = a.State;
    x.Config = a.Config;
    x.Tags = IDAndName(a.Tags);
    return x;
  });
}

helpers::Res<std::string> RoutingSetSHA(const RoutingSet& set) {
  auto json = Marshal(normalizeRoutingSet(set));
  if (!json.ok()) return helpers::Errorf("RoutingSetSHA: marshal error: {}", json.err());
  return SHA256Hex(json.value());
}

helpers::Res<std::string> RoutingConfigSHA(RoutingConfig& config) {
  RoutingConfig n;
  n.Agents = normalizeAgents(config.Agents);
  n.StopRoutingAgents = PickSorted(config.StopRoutingAgents, [](const Agent& a) {
    Agent x;
    x.ID = a.ID;
    x.Name = a.Name;
    x.PrivateTokenID = a.PrivateTokenID;
    return x;
  });
  n.ExcludeDomains = PickSorted(config.ExcludeDomains, [](const Domain& d) {
    Domain x;
    x.ID = d.ID;
    x.FQDN = d.FQDN;
    return x;
  });
  n.Routers = PickSorted(config.Routers, [](const Router& r) {
    Router x;
    x.ID = r.ID;
    x.Name = r.Name;
    x.PrivateTokenID = r.PrivateTokenID;
    x.State = r.State;
    x.Config = r.Config;
    x.Certificate = r.Certificate;
    x.Tags = IDAndName(r.Tags);
    return x;
  });
  if (config.RoutingSets && !config.RoutingSets->empty()) {
    std::vector<RoutingSet> sets;
    sets.reserve(config.RoutingSets->size());
    for (const RoutingSet& s : *config.RoutingSets) sets.push_back(normalizeRoutingSet(s));
    std::stable_sort(sets.begin(), sets.end(),
                     [](const RoutingSet& a, const RoutingSet& b) { return a.Rule.ID > b.Rule.ID; });
    n.RoutingSets = std::move(sets);
  }
  n.DefaultCertificate = config.DefaultCertificate;
  if (config.UpstreamValidations) {
    // The lists are the caller's: sorting them here is part of the contract.
    for (auto& [fqdn, names] : *config.UpstreamValidations)
      if (names) std::sort(names->begin(), names->end());
    n.UpstreamValidations = config.UpstreamValidations;
  }
  return FNV1a64Hex(ToBytes(n));
}

helpers::Res<std::string> QTXDeploysSHASimple(std::vector<QTXDeploy>& deploys) {
  std::stable_sort(deploys.begin(), deploys.end(),
                   [](const QTXDeploy& a, const QTXDeploy& b) { return a.QTXGroupID < b.QTXGroupID; });
  std::string text;
  for (const QTXDeploy& d : deploys) {
    text += d.SHA;
    text += std::to_string(d.QTXGroupID);
  }
  return FNV1a64Hex(text);
}

helpers::Res<std::string> QTXDeploysSHA(std::vector<QTXDeploy>& deploys) {
  std::stable_sort(deploys.begin(), deploys.end(),
                   [](const QTXDeploy& a, const QTXDeploy& b) { return a.QTXGroupID < b.QTXGroupID; });
  std::string text;
  auto file = [&text](const FileVersion& f) {
    text += std::to_string(f.FileID);
    text += ':';
    text += std::to_string(f.Version);
    text += f.SHA;
    text += f.Dir;
  };
  for (QTXDeploy& d : deploys) {
    if (d.Includes)
      std::stable_sort(d.Includes->begin(), d.Includes->end(), [](const FileVersion& a, const FileVersion& b) {
        return a.Version != b.Version ? a.Version < b.Version : a.FileID < b.FileID;
      });
    if (d.Domains)
      std::stable_sort(d.Domains->begin(), d.Domains->end(),
                       [](const Domain& a, const Domain& b) { return a.ID < b.ID; });
    text += std::to_string(d.QTXGroupID);
    text += d.QTXGroupName;
    text += d.UID;
    file(d.MainQTX);
    if (d.Includes)
      for (const FileVersion& f : *d.Includes) file(f);
    if (d.Domains)
      for (const Domain& dom : *d.Domains) {
        text += dom.FQDN;
        text += std::to_string(dom.ID);
        if (dom.Certificate.ID != 0) text += dom.Certificate.SHA;
      }
  }
  return FNV1a64Hex(text);
}

std::string HashCode(const LoadedQTX& l) {
  std::string text = l.Name;
  text += l.Label ? "true" : "false";
  text += l.QTXName;
  text += l.Temp;
  text += l.Status;
  text += l.State;
  text += FormatFloatG(l.Busy);
  return SHA256Hex(text);
}

std::string MainSHA(const QTXDeploy& deploy) {
  const auto& eff = *static_cast<const std::string*>(EffectiveField().In(&deploy));
  return eff.empty() ? deploy.MainQTX.SHA : eff;
}

void SetMainEffectiveSHA(QTXDeploy& deploy, std::string sha) {
  *static_cast<std::string*>(EffectiveField().In(&deploy)) = std::move(sha);
}

bool HasCertificates(const QTXDeploy& deploy) {
  if (!deploy.Domains) return false;
  return std::any_of(deploy.Domains->begin(), deploy.Domains->end(),
                     [](const Domain& d) { return d.Certificate.ID != 0; });
}

}  // namespace tulmar::ds
