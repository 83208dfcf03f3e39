// The in-memory part of the certificates' extended read: 1,000 certificates
// matched against 5,000 agents, 1,000 routers and 2,000 domains as the
// batch reads them (each with the id of its linked certificate), against
// the floor of copying the same records into six lists of the same sizes
// per certificate, in alternating rounds of one run; "ratio" is the median
// of the matching's time over the floor's (both include copying the
// certificate and dropping its lists).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dbl/certificates_tls.h"
#include "floor_ratio.h"

namespace tulmar::dbl {
namespace {

constexpr int kCertificates = 1000;
constexpr int kAgents = 5000;
constexpr int kRouters = 1000;
constexpr int kDomains = 2000;

// Every fourth component is linked, to one of the certificates in turn.
int64_t LinkOf(int i) { return i % 4 == 0 ? (i / 4) % kCertificates + 1 : 0; }

certificateUsers Users() {
  certificateUsers u;
  for (int i = 0; i < kAgents; ++i) {
    ds::Agent a;
    a.ID = i + 1;
    a.Name = "edge-agent-" + std::to_string(i + 1) + ".pop-fra.quellor.example";
    a.PrivateTokenID = i % 7;
    a.QuellorVersion = "7.4.12";
    a.QuellorState = "running";
    a.AgentVersion = "7.4.12-1";
    a.SHA = std::string(64, 'a');
    a.ConfigSHA = std::string(64, 'c');
    a.Certificate.ID = LinkOf(i);
    u.Agents.push_back(std::move(a));
  }
  for (int i = 0; i < kRouters; ++i) {
    ds::Router r;
    r.ID = i + 1;
    r.Name = "router-" + std::to_string(i + 1) + ".pop-fra.quellor.example";
    r.RouterVersion = "3.2.0";
    r.SHA = std::string(64, 'r');
    r.Certificate.ID = LinkOf(i);
    u.Routers.push_back(std::move(r));
  }
  for (int i = 0; i < kDomains; ++i) {
    ds::Domain d;
    d.ID = i + 1;
    d.FQDN = "shop-" + std::to_string(i + 1) + ".customer.quellor.example";
    d.Certificate.ID = LinkOf(i);
    u.Domains.push_back(std::move(d));
  }
  return u;
}

std::vector<ds::CertificateTLS> Certificates() {
  std::vector<ds::CertificateTLS> out;
  for (int i = 0; i < kCertificates; ++i) {
    ds::CertificateTLS c;
    c.ID = i + 1;
    c.Name = "edge-cert-" + std::to_string(i + 1);
    c.LocationType = ds::CertificateLocation::Database;
    c.LocationDetails.Set(ds::DatabaseDetails{});
    out.push_back(std::move(c));
  }
  return out;
}

// The six lists of one certificate filled with as many records as the
// matching puts in each, copied in bulk.
template <class T>
void CopyInto(const std::vector<T>& all, size_t linked, ds::List<T>& l, ds::List<T>& p) {
  l = std::vector<T>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(linked));
  p = std::vector<T>(all.begin() + static_cast<std::ptrdiff_t>(linked), all.end());
}

void BM_MatchVsCopy(benchmark::State& state) {
  const certificateUsers users = Users();
  const std::vector<ds::CertificateTLS> certs = Certificates();
  // The sizes the matching gives, for the floor.
  struct Sizes {
    size_t agents, routers, domains;
  };
  std::vector<Sizes> sizes;
  size_t copies = 0;
  {
    const certificateMatcher m(users);
    for (ds::CertificateTLS c : certs) {
      m.Match(c);
      const ds::ExtendedInformation& e = *c.Extended;
      sizes.push_back({e.LinkedAgents->size(), e.LinkedRouters->size(), e.LinkedDomains->size()});
      copies += e.LinkedAgents->size() + e.PossibleAgents->size() + e.LinkedRouters->size() +
                e.PossibleRouters->size() + e.LinkedDomains->size() + e.PossibleDomains->size();
    }
  }
  // Each certificate's lists are dropped before the next is matched: the
  // lists of all 1,000 at once would hold some 8 million records.
  testsupport::CompareWithFloor<std::milli>(
      state, 1,
      [&] {
        const certificateMatcher m(users);
        for (const ds::CertificateTLS& given : certs) {
          ds::CertificateTLS c = given;
          m.Match(c);
          benchmark::DoNotOptimize(c.Extended);
        }
      },
      [&] {
        for (size_t i = 0; i < certs.size(); ++i) {
          ds::CertificateTLS c = certs[i];
          c.Extended = ds::ExtendedInformation{};
          ds::ExtendedInformation& e = *c.Extended;
          CopyInto(users.Agents, sizes[i].agents, e.LinkedAgents, e.PossibleAgents);
          CopyInto(users.Routers, sizes[i].routers, e.LinkedRouters, e.PossibleRouters);
          CopyInto(users.Domains, sizes[i].domains, e.LinkedDomains, e.PossibleDomains);
          benchmark::DoNotOptimize(c.Extended);
        }
      },
      "match_ms", "copy_ms");
  state.counters["records_copied"] = static_cast<double>(copies);
}
BENCHMARK(BM_MatchVsCopy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
}  // namespace tulmar::dbl
