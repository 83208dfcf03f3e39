#pragma once
// Authentication, in the smallest form that keeps its contract towards
// start-up: the TOTP service and the system administrator's tasks
// (Tulmar::CreateUpdateSystemAccount and Tulmar::ResetSystemAdminMFA,
// server.h). It goes when the subsystem brings the real one.

#include <memory>
#include <string>
#include <utility>

#include "helpers/duration.h"

namespace tulmar::tulmar {

// The TOTP service of the server object.
class TOTP {
 public:
  explicit TOTP(std::string issuer) : issuer_(std::move(issuer)) {}
  const std::string& Issuer() const { return issuer_; }

 private:
  std::string issuer_;
};

std::shared_ptr<TOTP> NewTOTP(std::string issuer);

}  // namespace tulmar::tulmar
