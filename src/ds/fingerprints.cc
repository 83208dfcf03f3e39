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

// Sorts element pointers descending by ID, equal IDs kept in input order.
template <class T>
void SortByIDDesc(const T** first, const T** last) {
  auto desc = [](const T* a, const T* b) { return a->ID > b->ID; };
  if (std::is_sorted(first, last, desc)) return;
  if (last - first <= 16) {
    // Short lists (a component's tags) need no merge buffer.
    for (const T** i = first + 1; i < last; ++i)
      for (const T** j = i; j > first && desc(*j, *(j - 1)); --j) std::swap(*j, *(j - 1));
    return;
  }
  std::stable_sort(first, last, desc);
}

// Pointers to the elements of `in`, descending by ID, equal IDs kept in
// input order. Short lists stay off the heap.
template <class T>
class ByIDDesc {
 public:
  explicit ByIDDesc(const std::vector<T>& in) : n_(in.size()) {
    if (n_ > kInline) heap_.resize(n_);
    const T** p = data();
    for (size_t i = 0; i < n_; ++i) p[i] = &in[i];
    SortByIDDesc(p, p + n_);
  }
  const T* const* begin() const { return n_ > kInline ? heap_.data() : inline_; }
  const T* const* end() const { return begin() + n_; }
  size_t size() const { return n_; }
  const T* operator[](size_t i) const { return begin()[i]; }

 private:
  static constexpr size_t kInline = 16;
  const T** data() { return n_ > kInline ? heap_.data() : inline_; }
  size_t n_;
  const T* inline_[kInline];
  std::vector<const T*> heap_;
};

// The elements projected by `pick(from, to)` into a new list sorted
// descending by ID; absent when the input has no elements. `pick` sets the
// fields it keeps on a default element.
template <class T, class F>
List<T> PickSorted(const List<T>& in, F pick) {
  if (!in || in->empty()) return std::nullopt;
  const ByIDDesc<T> order(*in);
  std::vector<T> out(order.size());
  for (size_t i = 0; i < order.size(); ++i) pick(*order[i], out[i]);
  return out;
}

// As PickSorted, but always present.
template <class T, class F>
List<T> PickSortedPresent(const List<T>& in, F pick) {
  List<T> out = PickSorted(in, pick);
  if (!out) out.emplace();
  return out;
}

List<int64_t> SortedIDs(const List<int64_t>& in) {
  std::vector<int64_t> out = in ? *in : std::vector<int64_t>{};
  std::stable_sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// The weighted routes keep their tag-weight lists as they are.
template <class R>
void WeightedRoute(const R& r, R& o) {
  o.ID = r.ID;
  o.Name = r.Name;
  o.Reject = r.Reject;
  o.Subdecision = r.Subdecision;
}

// A projection of R: the fields it keeps, every other one left at its
// default, and with kTags the Tags reduced to ID and name, descending by ID
// (absent when there are none). Copy builds the projected record; Hash feeds
// the canonical bytes of that record to a hash without building it.
template <class R, bool kTags, auto... Members>
struct Kept {
  // `to` holds defaults, or an earlier projection: Copy sets all it keeps.
  static void Copy(const R& from, R& to);
  static void Hash(FNV1a64& hash, const R& from);
};

using TagFields = Kept<Tag, false, &Tag::ID, &Tag::Name>;

// The fields a router's routing depends on.
using RoutingAgentFields = Kept<Agent, true, &Agent::ID, &Agent::Name, &Agent::PrivateTokenID, &Agent::AgentVersion,
                                &Agent::State, &Agent::Config>;
using StopRoutingAgentFields = Kept<Agent, false, &Agent::ID, &Agent::Name, &Agent::PrivateTokenID>;
using ExcludeDomainFields = Kept<Domain, false, &Domain::ID, &Domain::FQDN>;
using RoutingRouterFields = Kept<Router, true, &Router::ID, &Router::Name, &Router::PrivateTokenID, &Router::State,
                                 &Router::Config, &Router::Certificate>;

// IDAndName of `tags` into `out`.
void IDAndName(const List<Tag>& tags, List<Tag>& out) {
  if (!tags || tags->empty()) {
    out.reset();
    return;
  }
  const ByIDDesc<Tag> order(*tags);
  if (!out) out.emplace();
  out->resize(order.size());
  for (size_t i = 0; i < order.size(); ++i) TagFields::Copy(*order[i], (*out)[i]);
}

List<Tag> IDAndName(const List<Tag>& tags) {
  List<Tag> out;
  IDAndName(tags, out);
  return out;
}

void HashIDAndName(FNV1a64& hash, const List<Tag>& tags) {
  if (!tags || tags->empty()) return;
  for (const Tag* t : ByIDDesc<Tag>(*tags)) TagFields::Hash(hash, *t);
}

template <class R, bool kTags, auto... Members>
void Kept<R, kTags, Members...>::Copy(const R& from, R& to) {
  ((to.*Members = from.*Members), ...);
  if constexpr (kTags) IDAndName(from.Tags, to.Tags);
}

template <class R, bool kTags, auto... Members>
void Kept<R, kTags, Members...>::Hash(FNV1a64& hash, const R& from) {
  static const PartialRecordBytes bytes = [] {
    static const R defaults;
    std::vector<uint32_t> varying{FieldOffset(Members)...};
    if constexpr (kTags) varying.push_back(FieldOffset(&R::Tags));
    return PartialRecordBytes(DescriptionOf<R>(), &defaults, varying);
  }();
  if constexpr (kTags) {
    bytes.Append(hash, &from, [&from](const Field& f, FNV1a64& h) {
      if (f.In(&from) != &from.Tags) return false;
      HashIDAndName(h, from.Tags);
      return true;
    });
  } else {
    bytes.Append(hash, &from);
  }
}

// Hashes the bytes of PickSorted(in, Fields::Copy).
template <class Fields, class T>
void HashPickSorted(FNV1a64& hash, const List<T>& in) {
  if (!in || in->empty()) return;
  for (const T* x : ByIDDesc<T>(*in)) Fields::Hash(hash, *x);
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
  FNV1a64 h;
  h.Append(data);
  return fmt::format("{:x}", h.Sum());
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
  o.ExternalRoutes = PickSorted(r.ExternalRoutes, [](const ExternalRoute& e, ExternalRoute& x) {
    x.HealthCheck = e.HealthCheck;
    x.ID = e.ID;
    x.Weight = e.Weight;
    x.Name = e.Name;
    x.BaseURL = e.BaseURL;
    x.Template = e.Template;
    x.IPv4 = e.IPv4;
    x.IPv6 = e.IPv6;
    x.CNAME = e.CNAME;
  });

  n.QTXGroupID = set.QTXGroupID;
  n.Plugins = PickSortedPresent(set.Plugins, [](const RoutingPlugin& p, RoutingPlugin& x) {
    x.ID = p.ID;
    x.PluginID = p.PluginID;
    x.PluginType = p.PluginType;
    x.Plugin = p.Plugin;
  });
  n.Domains = PickSortedPresent(set.Domains, [](const Domain& d, Domain& x) {
    x.ID = d.ID;
    x.FQDN = d.FQDN;
    x.Certificate = d.Certificate;
  });
  n.RouterIDs = SortedIDs(set.RouterIDs);
  n.Agents = SortedIDs(set.Agents);
  n.TagRoutes = PickSorted(set.TagRoutes, [](const TagRoute& t, TagRoute& x) {
    x.ID = t.ID;
    x.Name = t.Name;
    x.Subdecision = t.Subdecision;
  });
  n.ASNs = PickSorted(set.ASNs, [](const ASNRoute& a, ASNRoute& x) {
    WeightedRoute(a, x);
    x.ASNToTags = a.ASNToTags;
  });
  n.RegExps = PickSorted(set.RegExps, [](const RegExpRoute& a, RegExpRoute& x) {
    WeightedRoute(a, x);
    x.RegExpToTags = a.RegExpToTags;
  });
  n.Geolocations = PickSorted(set.Geolocations, [](const GeolocationRoute& a, GeolocationRoute& x) {
    WeightedRoute(a, x);
    x.GeolocationToTags = a.GeolocationToTags;
  });
  n.CIDRs = PickSorted(set.CIDRs, [](const CIDRRoute& a, CIDRRoute& x) {
    WeightedRoute(a, x);
    x.CIDRToTags = a.CIDRToTags;
    x.DomainMaps = a.DomainMaps;
    if (x.DomainMaps)
      std::stable_sort(x.DomainMaps->begin(), x.DomainMaps->end(),
                       [](const DomainMap& l, const DomainMap& r) { return l.FQDN > r.FQDN; });
  });
  n.Tags = IDAndName(set.Tags);
  n.Rejects = PickSorted(set.Rejects, [](const RejectRoute& r, RejectRoute& x) {
    x = r;
    x.CreatedAt.reset();
    x.UpdatedAt.reset();
  });
  return n;
}

List<Agent> normalizeAgents(const List<Agent>& agents) { return PickSortedPresent(agents, RoutingAgentFields::Copy); }

helpers::Res<std::string> RoutingSetSHA(const RoutingSet& set) {
  auto json = Marshal(normalizeRoutingSet(set));
  if (!json.ok()) return helpers::Errorf("RoutingSetSHA: marshal error: {}", json.err());
  return SHA256Hex(json.value());
}

// The bytes are those of a configuration built from the normalised lists,
// the caller's default certificate and validations, and nothing else. The
// component lists are hashed in place rather than copied.
helpers::Res<std::string> RoutingConfigSHA(RoutingConfig& config) {
  // The lists are the caller's: sorting them here is part of the contract.
  if (config.UpstreamValidations)
    for (auto& [fqdn, names] : *config.UpstreamValidations)
      if (names) std::sort(names->begin(), names->end());

  static const RoutingConfig kEmpty;
  FNV1a64 hash;
  AppendRecordBytes(hash, RoutingConfig::Describe(), &kEmpty, [&config](const Field& f, FNV1a64& h) {
    const void* slot = f.In(&kEmpty);
    if (slot == &kEmpty.Agents) {
      HashPickSorted<RoutingAgentFields>(h, config.Agents);
    } else if (slot == &kEmpty.StopRoutingAgents) {
      HashPickSorted<StopRoutingAgentFields>(h, config.StopRoutingAgents);
    } else if (slot == &kEmpty.ExcludeDomains) {
      HashPickSorted<ExcludeDomainFields>(h, config.ExcludeDomains);
    } else if (slot == &kEmpty.Routers) {
      HashPickSorted<RoutingRouterFields>(h, config.Routers);
    } else if (slot == &kEmpty.RoutingSets) {
      if (!config.RoutingSets) return true;
      // Descending by rule ID, equal IDs in input order.
      std::vector<const RoutingSet*> order;
      for (const RoutingSet& s : *config.RoutingSets) order.push_back(&s);
      std::stable_sort(order.begin(), order.end(),
                       [](const RoutingSet* a, const RoutingSet* b) { return a->Rule.ID > b->Rule.ID; });
      for (const RoutingSet* s : order) {
        const RoutingSet n = normalizeRoutingSet(*s);
        AppendBytes(h, *f.type->elem, &n);
      }
    } else if (slot == &kEmpty.DefaultCertificate) {
      AppendBytes(h, *f.type, &config.DefaultCertificate);
    } else if (slot == &kEmpty.UpstreamValidations) {
      AppendBytes(h, *f.type, &config.UpstreamValidations);
    } else {
      return false;  // not part of the fingerprint: its empty value
    }
    return true;
  });
  return fmt::format("{:x}", hash.Sum());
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
