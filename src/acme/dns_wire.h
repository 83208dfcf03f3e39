#pragma once
// The DNS messages the server exchanges itself (RFC 1035, EDNS0 of RFC 6891):
// a query of one question with recursion desired and an OPT record asking
// for DNSSEC records, and a reply read into its response code and typed
// answer records. Reading never goes past the message: a truncated or
// inconsistent message, a name over 255 octets and a compression pointer
// that does not point back are errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "helpers/res.h"

namespace tulmar::acme::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeRRSIG = 46;
inline constexpr uint16_t kTypeCAA = 257;
inline constexpr uint16_t kClassIN = 1;

inline constexpr int kRcodeNoError = 0;
inline constexpr int kRcodeServFail = 2;
inline constexpr int kRcodeNXDomain = 3;

// The UDP payload size the OPT record announces.
inline constexpr uint16_t kEDNSPayloadSize = 1232;

// Standard mnemonic of a response code ("NOERROR", "NXDOMAIN" ...), its
// decimal number when it has none.
std::string RcodeText(int rcode);

struct TXT {
  std::vector<std::string> Txt;  // the character strings, in order
};
struct CAA {
  uint8_t Flag = 0;
  std::string Tag;
  std::string Value;
};
struct CNAME {
  std::string Target;  // absolute, with the final dot
};
struct RRSIG {
  uint16_t TypeCovered = 0;
  uint8_t Algorithm = 0;
  uint8_t Labels = 0;
  uint32_t OrigTTL = 0;
  uint32_t Expiration = 0;
  uint32_t Inception = 0;
  uint16_t KeyTag = 0;
  std::string SignerName;
  std::string Signature;
};
// Any other type: its data as received.
struct Raw {
  std::string Data;
};

struct RR {
  std::string Name;  // absolute, with the final dot
  uint16_t Type = 0;
  uint16_t Class = 0;
  uint32_t TTL = 0;
  std::variant<Raw, TXT, CAA, CNAME, RRSIG> Data;
};

struct Message {
  uint16_t Id = 0;
  bool Response = false;
  int Rcode = 0;  // with the upper bits an OPT record carries
  std::vector<RR> Answer;
};

struct Query {
  uint16_t Id = 0;
  std::string Name;  // absolute
  uint16_t Type = 0;
  std::string Wire;  // the message without the TCP length prefix
};

// One question for `name` (made absolute) of `type`, class IN, recursion
// desired, and the OPT record (root owner, payload 1232, DO set). A name
// with an empty label, a label over 63 octets or over 255 octets in all is
// an error.
helpers::Res<Query> NewQuery(std::string_view name, uint16_t type);

// Reads a whole message (without the TCP length prefix).
helpers::Res<Message> ParseMessage(std::string_view wire);

// Equal names, ignoring ASCII case and a final dot.
bool SameName(std::string_view a, std::string_view b);

// The target of the answer's CNAME record owned by `owner` (ASCII case and
// a final dot ignored), none when there is no such record.
std::optional<std::string> CNAMETarget(const Message& m, std::string_view owner);

}  // namespace tulmar::acme::dns
