#pragma once
// The DNS-01 record of a challenge.

#include <string>
#include <utility>

namespace tulmar::acme {

// Record name and value for a DNS-01 challenge of `domain` (a wildcard
// stands for the name below it): "_acme-challenge.<domain>." followed
// through its CNAME records (at most 50) at the resolver's name server, and
// the unpadded base64url SHA-256 of the key authorisation.
std::pair<std::string, std::string> GetRecord(const std::string& domain, const std::string& keyAuthorization);

// How many CNAME steps GetRecord follows.
inline constexpr int kMaxCNAMEFollows = 50;

}  // namespace tulmar::acme
