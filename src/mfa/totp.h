#pragma once
// TOTP: the time-based one-time passwords of the second login factor
// (HMAC-SHA-1, 6 digits, 30-second steps from the Unix epoch). Secrets are
// 20 random bytes in unpadded base32, always 32 characters. The current
// time is helpers::Now(), so tests move it with a FakeClock.
//
// Holds only its issuer: one instance serves every thread without a lock.
// Nothing is stored here; callers keep what Enroll returns.

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/res.h"
#include "helpers/time.h"
#include "mfa/used_codes.h"

namespace tulmar::mfa {

// What an enrolment hands to the user.
struct Enrollment {
  std::string secret;     // 32 characters of [A-Z2-7]
  std::string qrCodeURL;  // the PNG data URL of otpauthURL
  std::string otpauthURL;
};

class TOTP {
 public:
  explicit TOTP(std::string issuer) : issuer_(std::move(issuer)) {}
  const std::string& Issuer() const { return issuer_; }

  // A fresh secret with its otpauth URI and QR image. An empty issuer or
  // account name, or a failing random source, gives "generate totp key: "
  // and the cause; the image's errors come back as qr.h gives them.
  helpers::Res<Enrollment> Enroll(std::string_view accountName) const;

  // Whether `code`, surrounding white space removed, is the value of
  // `secret` for the current, the next or the previous step, and this call
  // was the first to mark it used for the account in `store` (key
  // "totp:<account>:<code>", for 2 minutes). A code of another length, a
  // secret that does not decode and a failing store all give false, and
  // only a valid code reaches the store.
  bool Verify(int64_t accountID, std::string_view secret, std::string_view code, const UsedCodeStore& store) const;

 private:
  std::string issuer_;
};

// The 6 digits of `secret` (base32) for the step holding `at`; an error for
// a secret that does not decode.
helpers::Res<std::string> CodeAt(std::string_view secret, helpers::Time at);

}  // namespace tulmar::mfa
