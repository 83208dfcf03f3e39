#pragma once
// Checking the Ed25519 signature of a message: pure Ed25519 (no pre-hash,
// no context) over the canonical bytes of the record (ds/canonical.h),
// whose Signature field the caller has set to the empty text.
//
// Both forms give (true, no error) for a good signature; (false, no error)
// for one that does not verify, of any length; (false, "signature is
// empty"); (false, "invalid key") for a key that cannot be used.

#include <memory>
#include <string_view>

#include "ds/describe.h"
#include "helpers/res.h"

struct evp_pkey_st;

namespace tulmar::tokens {

class PublicKey;
namespace detail {
helpers::Res<bool> VerifyValue(std::string_view signature, const PublicKey& key, const ds::TypeInfo& type,
                               const void* value);
helpers::Res<bool> VerifyValue(std::string_view signature, std::string_view privateKey, const ds::TypeInfo& type,
                               const void* value);
}  // namespace detail

// An Ed25519 public key ready for verification, made once per token so that
// each message does not derive it again. Shareable between threads.
class PublicKey {
 public:
  PublicKey() = default;  // no key: verifications give "invalid key"

  // From the 64-byte private key DecodeUID gives, whose bytes 32 to 63 are
  // the public key (any after those are ignored). A shorter key gives
  // "invalid key".
  static helpers::Res<PublicKey> FromPrivateKey(std::string_view privateKey);

  bool empty() const { return !key_; }

 private:
  friend helpers::Res<bool> detail::VerifyValue(std::string_view, const PublicKey&, const ds::TypeInfo&, const void*);
  std::shared_ptr<evp_pkey_st> key_;  // copies share the read-only key
};

template <class T>
helpers::Res<bool> VerifyMessage(std::string_view signature, const PublicKey& key, const T& message) {
  return detail::VerifyValue(signature, key, *ds::TypeOf<T>(), &message);
}

// The same with the key made from `privateKey` for this call.
template <class T>
helpers::Res<bool> VerifyMessage(std::string_view signature, std::string_view privateKey, const T& message) {
  return detail::VerifyValue(signature, privateKey, *ds::TypeOf<T>(), &message);
}

}  // namespace tulmar::tokens
