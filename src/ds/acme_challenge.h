#pragma once
// The challenge solution handed to agents, routers and UI servers while a
// CA validates a challenge.

#include <string>

#include "ds/description.h"

namespace tulmar::ds {

// HTTP-01: the token, the domain and the key authorisation (empty when it
// is taken back). DNS-01: the token, the TXT record's name and its value
// (in both directions).
struct ACMEChallengeSolution {
  std::string Name;
  std::string Domain;
  std::string Content;

  static const Description& Describe();
  friend bool operator==(const ACMEChallengeSolution&, const ACMEChallengeSolution&) = default;
};

}  // namespace tulmar::ds
