/*
 * Runs the signed request and reply cycle with a CA. Session::Open fetches the directory first,
 * since nonce() and callers depend on its URLs. Post then takes a nonce, signs header and payload
 * through SignJWS and sends the result. All traffic goes through exchange, which limits the reply
 * size and collects nonces into nonces_, the pool that nonce() draws from. The free functions
 * below turn replies into typed errors and waiting times.
 */
#include "acme/protocol.h"

#include <strings.h>

#include <ctime>

#include "acme/crypto.h"

namespace tulmar::acme::protocol {

using helpers::Error;
using helpers::Res;

namespace {

constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  // The size test comes first because the views need not end in a NUL and strncasecmp must not
  // read past them.
  return s.size() >= prefix.size() && ::strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

// The lambda holds its own copy of `key`, so the signer may outlive the argument.
Signer ESSigner(const PrivateKey& key, std::string alg) {
  return Signer{std::move(alg), [key](std::string_view data) { return crypto::SignES(key, data); }};
}

Signer HS256Signer(std::string key) {
  return Signer{"HS256", [key = std::move(key)](std::string_view data) -> Res<std::string> {
                  return crypto::HmacSha256(key, data);
                }};
}

Res<std::string> SignJWS(const wire::ProtectedHeader& header, std::string_view payload, const Signer& signer) {
  auto head = ds::Marshal(header);
  if (!head.ok()) return head.err();
  wire::JWS jws{.Protected = crypto::Base64URL(*head), .Payload = crypto::Base64URL(payload)};
  // The signature covers the encoded text, so the strings signed must be the very ones placed in
  // the JWS. An empty payload still leaves the dot: "<protected>.".
  auto sig = signer.sign(jws.Protected + "." + jws.Payload);
  if (!sig.ok()) return sig.err();
  jws.Signature = crypto::Base64URL(*sig);
  return ds::Marshal(jws);
}

Res<std::unique_ptr<Session>> Session::Open(std::shared_ptr<HttpTransport> transport, const std::string& dirUrl,
                                            PrivateKey key, std::string kid) {
  if (!transport) return Error::New("no HTTP transport for the CA");
  if (dirUrl.empty()) return Error::New("no ACME directory URL");
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Session> s(new Session(std::move(transport), std::move(key), std::move(kid)));
  auto reply = s->Get(dirUrl);
  if (!reply.ok()) return reply.err();
  // A redirect or another success status is refused too, as it would not carry the directory; from
  // 400 up the CA's own problem text is preferred.
  if (reply->status != 200) {
    if (reply->status >= 400) return ReplyError(*reply);
    return Error::New(fmt::format("the ACME directory {} answered {}", dirUrl, reply->status));
  }
  auto dir = Decode<Directory>(*reply);
  if (!dir.ok()) return dir.err();
  if (dir->NewNonceURL.empty() || dir->NewAccountURL.empty() || dir->NewOrderURL.empty())
    return Error::New(fmt::format("the ACME directory {} lacks newNonce, newAccount or newOrder", dirUrl));
  s->dir_ = std::move(*dir);
  return s;
}

Res<Reply> Session::exchange(HttpRequest request) {
  auto response = transport_->RoundTrip(request);
  if (!response.ok()) return response.err();
  // Checked before the nonce is taken, so an oversized reply adds nothing to the pool.
  if (response->body.size() > kMaxReplyBytes)
    return Error::New(fmt::format("the CA's reply from {} exceeds {} bytes", request.url, kMaxReplyBytes));
  Reply reply{.url = std::move(request.url), .status = response->status, .header = std::move(response->header),
              .body = std::move(response->body)};
  // Runs for error replies as well, which is how a badNonce answer supplies the nonce for the next
  // attempt.
  if (std::string n = HeaderValue(reply.header, "Replay-Nonce"); !n.empty()) nonces_.push_back(std::move(n));
  return reply;
}

Res<Reply> Session::Get(const std::string& url) { return exchange(HttpRequest{.method = "GET", .url = url}); }

Res<std::string> Session::nonce() {
  // The HEAD reply is not read for a nonce here: exchange has already put it in nonces_, hence the
  // second emptiness test.
  if (nonces_.empty()) {
    auto reply = exchange(HttpRequest{.method = "HEAD", .url = dir_.NewNonceURL});
    if (!reply.ok()) return reply.err();
    if (reply->status >= 400) return ReplyError(*reply);
    if (nonces_.empty()) return Error::New(fmt::format("the CA sent no Replay-Nonce from {}", dir_.NewNonceURL));
  }
  // Takes the newest nonce, the one least likely to have expired, and removes it so that it isn't
  // used twice.
  std::string n = std::move(nonces_.back());
  nonces_.pop_back();
  return n;
}

Res<Reply> Session::Post(const std::string& url, std::string_view payload, bool useJwk, std::string_view accept) {
  if (url.empty()) return Error::New("the CA gave no URL for the request");
  wire::ProtectedHeader header{.URL = url};
  auto alg = crypto::SigningAlg(key_);
  if (!alg.ok()) return alg.err();
  header.Alg = *alg;
  if (useJwk) {
    auto jwk = crypto::PublicJWK(key_);
    if (!jwk.ok()) return jwk.err();
    header.Jwk = std::move(*jwk);
  } else {
    if (kid_.empty()) return Error::New("the ACME account has no URL; it must be registered first");
    header.Kid = kid_;
  }
  const Signer signer = ESSigner(key_, header.Alg);
  Error last;
  // Makes up to 1 + 5 = 6 attempts. The nonce is part of the signed header, so each attempt signs
  // again; resending the old body would repeat the rejected nonce. Transport failures and other
  // problems end the loop at once.
  for (int attempt = 0; attempt <= kBadNonceRetries; ++attempt) {
    auto n = nonce();
    if (!n.ok()) return n.err();
    header.Nonce = std::move(*n);
    auto body = SignJWS(header, payload, signer);
    if (!body.ok()) return body.err();
    HttpRequest request{.method = "POST", .url = url, .body = std::move(*body)};
    request.header["Content-Type"] = {"application/jose+json"};
    if (!accept.empty()) request.header["Accept"] = {std::string(accept)};
    auto reply = exchange(std::move(request));
    if (!reply.ok()) return reply.err();
    if (reply->status < 400) return reply;
    last = ReplyError(*reply);
    // `p` points into `last`, so it is valid only until `last` is assigned again.
    const Problem* p = last.As<Problem>();
    if (p == nullptr || p->Type != kBadNonce) return last;
  }
  return last;
}

Error CheckContentType(const Reply& reply, std::string_view want) {
  const std::string got = HeaderValue(reply.header, "Content-Type");
  // A prefix match lets parameters through: "application/json; charset=utf-8" satisfies
  // "application/json".
  if (startsWithNoCase(got, want)) return {};
  return Error::New(fmt::format("the CA answered {} with content type '{}', expected '{}'", reply.url, got, want));
}

Error ReplyError(const Reply& reply) {
  const std::string ct = HeaderValue(reply.header, "Content-Type");
  if (startsWithNoCase(ct, kProblemJSON) || startsWithNoCase(ct, kJSON)) {
    auto p = ds::Unmarshal<Problem>(reply.body);
    // JSON without a problem type tells the caller too little to act on, so it falls through to
    // the plain status error.
    if (p.ok() && !p->Type.empty()) {
      // The document may leave out its status; the HTTP status then stands in, so the text and the
      // typed error agree.
      if (p->Status == 0) p->Status = reply.status;
      std::string text = fmt::format("CA problem {} ({}): {}", p->Type, p->Status, p->Detail);
      return Error::Typed(std::move(text), std::move(*p));
    }
  }
  return Error::New(fmt::format("the CA answered {} with status {}", reply.url, reply.status));
}

helpers::Duration RetryAfter(const Header& header, helpers::Time now) {
  const std::string v = HeaderValue(header, "Retry-After");
  if (v.empty()) return {};
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    // Nine digits at most also keep stoll from throwing on overflow. A longer number yields zero,
    // not a capped wait.
    if (v.size() > 9) return {};  // beyond any wait worth honouring
    return helpers::Duration{std::stoll(v) * helpers::Duration::kSecond};
  }
  std::tm tm{};
  const char* end = ::strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole value must match the date form; trailing text makes it unreadable and gives zero.
  if (end == nullptr || *end != '\0') return {};
  // timegm reads the fields as UTC, which GMT calls for; mktime would shift them by the local
  // zone. A date 120 seconds after `now` gives a wait of 120 seconds.
  const int64_t at = ::timegm(&tm);
  const int64_t wait = at - now.Unix();
  return helpers::Duration{wait > 0 ? wait * helpers::Duration::kSecond : 0};
}

}  // namespace tulmar::acme::protocol
