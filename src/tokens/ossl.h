#pragma once
// What the package's files share of OpenSSL: key ownership and the text of
// the thread's last OpenSSL error.

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace tulmar::tokens {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The reason of the thread's oldest queued OpenSSL error ("unknown" when
// none); the queue is emptied.
std::string TakeOpenSSLError();

}  // namespace tulmar::tokens
