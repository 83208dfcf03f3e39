/*
 * Turns the calling thread's OpenSSL error queue into one text, so that no stale error reaches a
 * later call.
 */
#include "tokens/ossl.h"

#include <openssl/err.h>

namespace tulmar::tokens {

std::string TakeOpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace tulmar::tokens
