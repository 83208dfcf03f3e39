#pragma once
// Internal to acme: one conversation with a CA. Reads the directory when it
// opens, keeps the nonces the CA hands out, signs every POST as a flattened
// JWS and turns problem documents into errors.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/acme_account.h"
#include "acme/records.h"
#include "acme/transport.h"
#include "ds/json.h"
#include "helpers/duration.h"
#include "helpers/res.h"

namespace tulmar::acme::protocol {

// Replies larger than this end the operation.
inline constexpr size_t kMaxReplyBytes = 1 << 20;
// badNonce answers retried after the first attempt.
inline constexpr int kBadNonceRetries = 5;

inline constexpr std::string_view kJSON = "application/json";
inline constexpr std::string_view kProblemJSON = "application/problem+json";
inline constexpr std::string_view kPEMChain = "application/pem-certificate-chain";

struct Reply {
  std::string url;
  int status = 0;
  Header header;
  std::string body;
};

// A signature over "<protected>.<payload>" and the "alg" it is made with.
struct Signer {
  std::string alg;
  std::function<helpers::Res<std::string>(std::string_view)> sign;
};
Signer ESSigner(const PrivateKey& key, std::string alg);
Signer HS256Signer(std::string key);

// The flattened JWS of `payload` (empty for POST-as-GET) under `header`.
helpers::Res<std::string> SignJWS(const wire::ProtectedHeader& header, std::string_view payload, const Signer& signer);

class Session {
 public:
  // Reads the directory at `dirUrl`; `kid` may be empty until the account
  // is registered.
  static helpers::Res<std::unique_ptr<Session>> Open(std::shared_ptr<HttpTransport> transport,
                                                     const std::string& dirUrl, PrivateKey key, std::string kid);

  const Directory& directory() const { return dir_; }
  const PrivateKey& key() const { return key_; }
  void setKid(std::string kid) { kid_ = std::move(kid); }

  // A plain GET; any status comes back, a reply too large fails.
  helpers::Res<Reply> Get(const std::string& url);
  // A signed POST, named by "jwk" (newAccount) or "kid". A problem reply is
  // an error; a badNonce problem is retried with the reply's nonce.
  helpers::Res<Reply> Post(const std::string& url, std::string_view payload, bool useJwk = false,
                           std::string_view accept = {});
  helpers::Res<Reply> PostAsGet(const std::string& url, std::string_view accept = {}) {
    return Post(url, "", false, accept);
  }
  // As Post with the payload the JSON of `value`.
  template <class T>
  helpers::Res<Reply> PostJSON(const std::string& url, const T& value, bool useJwk = false) {
    auto json = ds::Marshal(value);
    if (!json.ok()) return json.err();
    return Post(url, *json, useJwk);
  }

 private:
  Session(std::shared_ptr<HttpTransport> transport, PrivateKey key, std::string kid)
      : transport_(std::move(transport)), key_(std::move(key)), kid_(std::move(kid)) {}
  helpers::Res<Reply> exchange(HttpRequest request);
  helpers::Res<std::string> nonce();

  std::shared_ptr<HttpTransport> transport_;
  PrivateKey key_;
  std::string kid_;
  Directory dir_;
  std::vector<std::string> nonces_;
};

// The session a user's operation runs in (getAcmeClient).
inline helpers::Res<std::unique_ptr<Session>> OpenFor(const std::shared_ptr<HttpTransport>& transport,
                                                      const std::string& dirUrl, const AcmeUser& user) {
  return Session::Open(transport, dirUrl, user.GetPrivateKey(), user.GetRegistration().URI);
}

// The reply's content type must begin with `want`.
helpers::Error CheckContentType(const Reply& reply, std::string_view want);

// A JSON reply decoded into T.
template <class T>
helpers::Res<T> Decode(const Reply& reply) {
  if (helpers::Error err = CheckContentType(reply, kJSON)) return err;
  auto value = ds::Unmarshal<T>(reply.body);
  if (!value.ok()) return helpers::Errorf("could not decode the CA's reply from {}: {}", reply.url, value.err());
  return value;
}

// The error a reply of status 400 and above stands for: its problem
// document when it has one (As<Problem>() finds it), else its status.
helpers::Error ReplyError(const Reply& reply);

// The Retry-After of a header (seconds or an HTTP date); zero when absent,
// unreadable or in the past.
helpers::Duration RetryAfter(const Header& header, helpers::Time now);

}  // namespace tulmar::acme::protocol
