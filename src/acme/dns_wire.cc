/*
 * Builds DNS queries and decodes replies as raw octets, with numbers in network byte order.
 * ParseMessage walks the sections in wire order with a single offset that readRecord and
 * WireReader::name move forward, so a misread record would shift everything after it. readRecord
 * checks that a record's data lies inside the message before readData picks a decoder by type.
 * Answer records are kept; records of the later sections are still decoded, but just the OPT
 * record among them adds to the result. NewQuery goes the other way and writes a complete message
 * into Query::Wire.
 */
#include "acme/dns_wire.h"

#include <openssl/rand.h>
#include <strings.h>

#include <array>
#include <utility>

namespace tulmar::acme::dns {

using helpers::Error;
using helpers::Res;

namespace {

constexpr size_t kHeaderSize = 12;
// Counts the length octets and the closing root octet as well as the text: "example.com." takes 8
// + 4 + 1 = 13.
constexpr size_t kMaxNameOctets = 255;
constexpr size_t kMaxLabelOctets = 63;
// Pointers may chain; every hop goes back, and a name stays under 255
// octets, so this is never reached by a sound message.
constexpr int kMaxPointerHops = 128;

Error wireTruncated() { return Error::New("dns: truncated message"); }

// High octet first: 0x0100 is written as 01 00.
void putU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// Bounds-checked reads of the whole message.
class WireReader {
 public:
  // Holds a view, not a copy, so the message must outlive the reader. The numeric reads return
  // false past the end and then leave *v as it was.
  explicit WireReader(std::string_view m) : m_(m) {}

  size_t size() const { return m_.size(); }

  bool u8(size_t at, uint8_t* v) const {
    if (at >= m_.size()) return false;
    *v = static_cast<uint8_t>(m_[at]);
    return true;
  }
  bool u16(size_t at, uint16_t* v) const {
    if (at + 2 > m_.size()) return false;
    *v = static_cast<uint16_t>((static_cast<uint8_t>(m_[at]) << 8) | static_cast<uint8_t>(m_[at + 1]));
    return true;
  }
  bool u32(size_t at, uint32_t* v) const {
    uint16_t hi = 0, lo = 0;
    if (!u16(at, &hi) || !u16(at + 2, &lo)) return false;
    *v = (static_cast<uint32_t>(hi) << 16) | lo;
    return true;
  }
  // Does no check of its own on the range: substr throws when `at` is past the end and shortens a
  // count that is too large. Callers therefore check first. The result points into the message and
  // has to be copied to be kept.
  std::string_view bytes(size_t at, size_t n) const { return m_.substr(at, n); }

  // The name at *at in its absolute text form; *at moves past it (past the
  // first pointer when compressed).
  Error name(size_t* at, std::string* out) const {
    out->clear();
    size_t pos = *at;
    size_t octets = 1;  // the root label
    bool jumped = false;
    for (int hops = 0;;) {
      uint8_t len = 0;
      if (!u8(pos, &len)) return wireTruncated();
      // Two set top bits mark a pointer, whose other 14 bits are an offset from the start of the
      // message: C0 0C leads to offset 12, just after the header.
      if ((len & 0xC0) == 0xC0) {
        uint8_t low = 0;
        if (!u8(pos + 1, &low)) return wireTruncated();
        const size_t target = (static_cast<size_t>(len & 0x3F) << 8) | low;
        // A target must lie before the pointer itself, so a pointer cannot lead to itself or
        // forward. Labels read after a jump may still run into the same pointer again; the octet
        // count and the hop limit end such a loop.
        if (target >= pos || ++hops > kMaxPointerHops)
          return Error::New("dns: compression pointer does not point back");
        // The caller resumes after the first pointer, whatever the later hops visit, because the
        // record continues there.
        if (!jumped) *at = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if ((len & 0xC0) != 0) return Error::New("dns: unknown label type");
      if (len == 0) {
        if (!jumped) *at = pos + 1;
        // The root has no labels, so the loop added no dot for it.
        if (out->empty()) *out = ".";
        return {};
      }
      if (pos + 1 + len > m_.size()) return wireTruncated();
      octets += 1 + len;
      if (octets > kMaxNameOctets) return Error::New("dns: name longer than 255 octets");
      out->append(m_.substr(pos + 1, len));
      out->push_back('.');
      pos += 1 + len;
    }
  }

 private:
  std::string_view m_;
};

Error wrongLength(uint16_t type) {
  return Error::New("dns: record of type " + std::to_string(type) + " does not fill its stated length");
}

// The typed data of a record in [at, end).
Error readData(const WireReader& r, size_t at, size_t end, RR* rr) {
  // readRecord has already placed `end` inside the message, so the fixed reads below that stay
  // before `end` cannot fail and their results are ignored.
  switch (rr->Type) {
    case kTypeTXT: {
      TXT txt;
      while (at < end) {
        uint8_t len = 0;
        r.u8(at, &len);
        // The string must end within this record, not just within the message, or it would swallow
        // part of the next one.
        if (at + 1 + len > end) return wrongLength(rr->Type);
        txt.Txt.emplace_back(r.bytes(at + 1, len));
        at += 1 + len;
      }
      rr->Data = std::move(txt);
      return {};
    }
    case kTypeCAA: {
      CAA caa;
      uint8_t tagLen = 0;
      if (end - at < 2) return wrongLength(rr->Type);
      r.u8(at, &caa.Flag);
      r.u8(at + 1, &tagLen);
      // The value has no length of its own: it is what remains after the flag, the tag length and
      // the tag. Eleven octets with a tag of 5 leave 11 - 2 - 5 = 4 for it, and an empty value is
      // accepted.
      if (tagLen == 0 || at + 2 + tagLen > end) return wrongLength(rr->Type);
      caa.Tag = r.bytes(at + 2, tagLen);
      caa.Value = r.bytes(at + 2 + tagLen, end - at - 2 - tagLen);
      rr->Data = std::move(caa);
      return {};
    }
    case kTypeCNAME: {
      CNAME c;
      size_t pos = at;
      if (Error err = r.name(&pos, &c.Target)) return err;
      // `pos` counts the octets the name takes in this record, so a compressed target passes
      // although its labels lie elsewhere.
      if (pos != end) return wrongLength(rr->Type);
      rr->Data = std::move(c);
      return {};
    }
    case kTypeRRSIG: {
      RRSIG s;
      // The fixed fields take 2 + 1 + 1 + 4 + 4 + 4 + 2 = 18 octets before the signer's name.
      if (end - at < 18) return wrongLength(rr->Type);
      r.u16(at, &s.TypeCovered);
      r.u8(at + 2, &s.Algorithm);
      r.u8(at + 3, &s.Labels);
      r.u32(at + 4, &s.OrigTTL);
      r.u32(at + 8, &s.Expiration);
      r.u32(at + 12, &s.Inception);
      r.u16(at + 16, &s.KeyTag);
      size_t pos = at + 18;
      if (Error err = r.name(&pos, &s.SignerName)) return err;
      // The name was bounded by the message, not by the record. Without this test the unsigned end
      // - pos could wrap to a huge count.
      if (pos > end) return wrongLength(rr->Type);
      s.Signature = r.bytes(pos, end - pos);
      rr->Data = std::move(s);
      return {};
    }
    default:
      rr->Data = Raw{std::string(r.bytes(at, end - at))};
      return {};
  }
}

Error readRecord(const WireReader& r, size_t* at, RR* rr) {
  if (Error err = r.name(at, &rr->Name)) return err;
  uint16_t rdlen = 0;
  // After the owner name come type, class, TTL and data length: 2 + 2 + 4 + 2 = 10 octets. *at
  // stays at their start until the data has been read.
  if (!r.u16(*at, &rr->Type) || !r.u16(*at + 2, &rr->Class) || !r.u32(*at + 4, &rr->TTL) || !r.u16(*at + 8, &rdlen))
    return wireTruncated();
  const size_t start = *at + 10;
  const size_t end = start + rdlen;
  if (end > r.size()) return wireTruncated();
  if (Error err = readData(r, start, end, rr)) return err;
  *at = end;
  return {};
}

}  // namespace

std::string RcodeText(int rcode) {
  static constexpr std::array<std::pair<int, const char*>, 19> kNames{{
      {0, "NOERROR"},   {1, "FORMERR"},  {2, "SERVFAIL"}, {3, "NXDOMAIN"}, {4, "NOTIMP"},
      {5, "REFUSED"},   {6, "YXDOMAIN"}, {7, "YXRRSET"},  {8, "NXRRSET"},  {9, "NOTAUTH"},
      {10, "NOTZONE"},  {16, "BADVERS"}, {17, "BADKEY"},  {18, "BADTIME"}, {19, "BADMODE"},
      {20, "BADNAME"},  {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"},
  }};
  for (const auto& [code, name] : kNames)
    if (code == rcode) return name;
  return std::to_string(rcode);
}

Res<Query> NewQuery(std::string_view name, uint16_t type) {
  Query q;
  q.Type = type;
  q.Name = std::string(name);
  // An empty name becomes "." and so asks for the root. The final dot also guarantees that each
  // find in the label loop below succeeds.
  if (!q.Name.ends_with('.')) q.Name += '.';
  unsigned char id[2];
  if (RAND_bytes(id, sizeof id) != 1) return Error::New("dns: no random query id");
  q.Id = static_cast<uint16_t>((id[0] << 8) | id[1]);

  std::string& w = q.Wire;
  putU16(w, q.Id);
  putU16(w, 0x0100);  // RD
  putU16(w, 1);       // one question
  putU16(w, 0);
  putU16(w, 0);
  putU16(w, 1);  // the OPT record
  if (q.Name != ".") {
    size_t from = 0;
    while (from < q.Name.size()) {
      const size_t dot = q.Name.find('.', from);
      const size_t len = dot - from;
      if (len == 0) return Error::New("dns: empty label in the queried name");
      if (len > kMaxLabelOctets) return Error::New("dns: label longer than 63 octets in the queried name");
      w += static_cast<char>(len);
      w.append(q.Name, from, len);
      from = dot + 1;
    }
  }
  w += '\0';
  // Everything after the header is the encoded name at this point, so the check has to come before
  // the type and class are appended.
  if (w.size() - kHeaderSize > kMaxNameOctets) return Error::New("dns: queried name longer than 255 octets");
  putU16(w, type);
  putU16(w, kClassIN);
  // OPT: root owner, payload size in the class, extended code and version 0,
  // the DO bit, no options.
  w += '\0';
  putU16(w, kTypeOPT);
  putU16(w, kEDNSPayloadSize);
  putU16(w, 0);
  putU16(w, 0x8000);
  putU16(w, 0);
  return q;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Takes the first match and follows a single step; a chain needs another call with the returned
// target as the owner.
std::optional<std::string> CNAMETarget(const Message& m, std::string_view owner) {
  for (const RR& rr : m.Answer)
    if (const auto* c = std::get_if<CNAME>(&rr.Data); c != nullptr && SameName(rr.Name, owner))
      return c->Target;
  return std::nullopt;
}

Res<Message> ParseMessage(std::string_view wire) {
  const WireReader r(wire);
  if (wire.size() < kHeaderSize) return wireTruncated();
  Message m;
  uint16_t flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  // The size check above covers all twelve header octets, so these reads cannot fail.
  r.u16(0, &m.Id);
  r.u16(2, &flags);
  r.u16(4, &qd);
  r.u16(6, &an);
  r.u16(8, &ns);
  r.u16(10, &ar);
  m.Response = (flags & 0x8000) != 0;
  m.Rcode = flags & 0x000F;

  size_t at = kHeaderSize;
  std::string name;
  // Questions are stepped over, not stored. Their names are still decoded because that is how
  // their length is found; type and class take the 4 octets after it.
  for (int i = 0; i < qd; ++i) {
    if (Error err = r.name(&at, &name)) return err;
    if (at + 4 > wire.size()) return wireTruncated();
    at += 4;
  }
  for (int i = 0; i < an; ++i) {
    RR rr;
    if (Error err = readRecord(r, &at, &rr)) return err;
    m.Answer.push_back(std::move(rr));
  }
  bool sawOPT = false;
  // Authority and additional records share one loop; indexes below `ns` are authority, where an
  // OPT record is ignored.
  for (int i = 0; i < ns + ar; ++i) {
    RR rr;
    if (Error err = readRecord(r, &at, &rr)) return err;
    if (i < ns || rr.Type != kTypeOPT) continue;
    if (sawOPT) return Error::New("dns: more than one OPT record");
    sawOPT = true;
    // The top octet of an OPT record's TTL holds the upper eight bits of the response code. A 1
    // there with 0 in the header gives 1 << 4 = 16, "BADVERS".
    m.Rcode |= static_cast<int>(rr.TTL >> 24) << 4;
  }
  if (at != wire.size()) return Error::New("dns: bytes after the last record");
  return m;
}

}  // namespace tulmar::acme::dns
