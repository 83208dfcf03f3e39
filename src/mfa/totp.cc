/*
 * Makes enrolment secrets and checks the codes entered for them. Enrolling goes from random bytes
 * to base32 text, then to the URI and its image. Verifying decodes the text back to the key,
 * compares the input with the codes of neighbouring steps, and asks the store last. Every code is
 * computed by codeOfKey, which first sees that liboath is initialised.
 */
#include "mfa/totp.h"

#include <liboath/oath.h>
#include <openssl/crypto.h>

#include <fmt/format.h>

#include <array>

#include "auth/auth.h"
#include "helpers/duration.h"
#include "helpers/text.h"
#include "mfa/otpauth.h"
#include "mfa/qr.h"
#include "tokens/base32.h"

namespace tulmar::mfa {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

constexpr size_t kSecretBytes = 20;
constexpr unsigned kCodeDigits = 6;
constexpr unsigned kStepSeconds = 30;
// Must outlast the three steps, 90 seconds in all, during which Verify can match one code; a
// shorter mark would let it be accepted again.
constexpr Duration kUsedCodeTTL{2 * Duration::kMinute};

// oath_init once per process, before the first code.
Error oathReady() {
  // A static's initialisation runs once even with several threads arriving together; a failure is
  // kept and returned on every later call.
  static const int rc = [] { return oath_init(); }();
  if (rc != OATH_OK) return Errorf("liboath: {}", oath_strerror(rc));
  return {};
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && helpers::IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && helpers::IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

Res<std::string> codeOfKey(const std::string& key, int64_t unixSeconds) {
  if (Error err = oathReady()) return err;
  // One char beyond the digits, for the NUL liboath writes.
  std::array<char, kCodeDigits + 1> out{};
  const int rc = oath_totp_generate(key.data(), key.size(), static_cast<time_t>(unixSeconds), kStepSeconds, 0,
                                    kCodeDigits, out.data());
  if (rc != OATH_OK) return Errorf("totp: {}", oath_strerror(rc));
  return std::string(out.data(), kCodeDigits);
}

}  // namespace

Res<std::string> CodeAt(std::string_view secret, helpers::Time at) {
  auto key = tokens::Base32Decode(secret);
  if (!key.ok()) return key.err();
  return codeOfKey(*key, at.Unix());
}

Res<Enrollment> TOTP::Enroll(std::string_view accountName) const {
  if (issuer_.empty()) return Error::New("generate totp key: issuer must be set");
  if (accountName.empty()) return Error::New("generate totp key: account name must be set");
  unsigned char bytes[kSecretBytes];
  if (Error err = auth::SecureRandom(bytes, sizeof bytes)) return Errorf("generate totp key: {}", err);
  Enrollment e;
  e.secret = tokens::Base32Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  OPENSSL_cleanse(bytes, sizeof bytes);
  e.otpauthURL = OTPAuthURI(issuer_, accountName, e.secret);
  // The image holds the whole URI, secret included, so it is as confidential as the secret itself.
  auto qr = QRDataURL(e.otpauthURL);
  if (!qr.ok()) return qr.err();
  e.qrCodeURL = std::move(*qr);
  return e;
}

bool TOTP::Verify(int64_t accountID, std::string_view secret, std::string_view code,
                  const UsedCodeStore& store) const {
  code = trimSpace(code);
  // Comes before the comparison, which reads kCodeDigits bytes of `code` whatever its length.
  if (code.size() != kCodeDigits) return false;
  auto key = tokens::Base32Decode(secret);
  if (!key.ok()) return false;
  const int64_t now = helpers::Now().Unix();
  bool valid = false;
  // At 1000 seconds these are 1000, 1030 and 970, in steps 33, 34 and 32.
  for (int64_t at : {now, now + kStepSeconds, now - int64_t{kStepSeconds}}) {
    auto want = codeOfKey(*key, at);
    if (want.ok() && CRYPTO_memcmp(want->data(), code.data(), kCodeDigits) == 0) {
      valid = true;
      break;
    }
  }
  OPENSSL_cleanse(key->data(), key->size());
  if (!valid) return false;
  // Uses the trimmed code, so the same digits with other white space around them meet the same
  // mark.
  auto marked = store.MarkUsed(fmt::format("totp:{}:{}", accountID, code), kUsedCodeTTL);
  return marked.ok() && *marked;
}

}  // namespace tulmar::mfa
