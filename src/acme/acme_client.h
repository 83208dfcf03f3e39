#pragma once
// The ACME operations the certificate life cycle and the account API call.
// A Client is made for one piece of work from the account's directory URL
// and the transport that carries its traffic; every operation reads the
// directory anew and keeps nothing afterwards.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/acme_account.h"
#include "acme/records.h"
#include "acme/transport.h"
#include "ds/certificate.h"
#include "helpers/duration.h"
#include "helpers/res.h"
#include "helpers/time.h"

namespace tulmar::acme {

// The directory an ACME account gets when none is named: the production
// directory of a public CA.
inline constexpr std::string_view DefaultDirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";

// Serves one challenge while the CA validates it. CleanUp follows every
// Present, also one that failed.
class ChallengeProvider {
 public:
  virtual ~ChallengeProvider() = default;
  virtual helpers::Error Present(const std::string& domain, const std::string& token,
                                 const std::string& keyAuth) = 0;
  virtual helpers::Error CleanUp(const std::string& domain, const std::string& token,
                                 const std::string& keyAuth) = 0;
};

struct CertificateResource {
  std::string Domain;         // the first name
  std::string CertURL;
  std::string CertStableURL;
  std::string PrivateKey;     // PEM
  std::string Certificate;    // PEM: the certificate, then its issuer chain
  std::string IssuerCertificate;  // PEM: the chain after the certificate
  std::string CSR;            // PEM
};

// What to renew and how to answer its DNS-01 challenges.
struct Renewal {
  CertificateResource Resource;  // its Certificate and PrivateKey are read
  ChallengeProvider* DNS01 = nullptr;
};

struct RenewalWindow {
  helpers::Time Start;
  helpers::Time End;
};

struct RenewalInfo {
  RenewalWindow SuggestedWindow;
  std::string ExplanationURL;
  helpers::Duration RetryAfter;
};

// The CA's directory has no renewal-information endpoint (match with Is).
extern const helpers::Error ErrNoRenewalInfoEndpoint;

class Client {
 public:
  Client(std::string dirUrl, std::shared_ptr<HttpTransport> httpClient)
      : dirUrl(std::move(dirUrl)), httpClient(std::move(httpClient)) {}

  helpers::Res<Registration> Register(const AcmeUser& user, bool eabRequired, const std::string& eabKid,
                                      const std::string& eabHmac) const;
  helpers::Res<Registration> UpdateRegistration(const AcmeUser& user) const;
  // http01 is used for names without a wildcard when given, dns01 else.
  helpers::Res<CertificateResource> ObtainCertificate(const AcmeUser& user, const std::vector<std::string>& domains,
                                                      ChallengeProvider* http01, ChallengeProvider* dns01) const;
  // A new certificate for the names of the renewed one (its common name and
  // DNS names), with its key when the resource carries one.
  helpers::Res<CertificateResource> RenewCertificate(const AcmeUser& user, ChallengeProvider* http01,
                                                     const Renewal& renewal) const;
  helpers::Res<RenewalInfo> GetRenewalInfo(const AcmeUser& user, const std::string& certPEM) const;
  // Sends only the first certificate of the details, never their key.
  helpers::Error RevokeCertificate(const AcmeUser& user, int reason, const ds::DatabaseACMEDetails& details) const;
  // One GET of the URL, checked to be a directory.
  helpers::Res<Directory> ValidateAcmeEndpoint(const std::string& url) const;

 private:
  std::string dirUrl;
  std::shared_ptr<HttpTransport> httpClient;
};

}  // namespace tulmar::acme
