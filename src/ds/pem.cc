/*
 * Splits PEM text into blocks, writes blocks back as text, and uses OpenSSL to read certificate
 * details and to put together a matching key pair. getPEMBlocks finds blocks by markers at line
 * starts and hands what lies between them to PEMDecodeBody; the certificate and key functions then
 * work on the decoded DER bytes. GetX509 narrows the blocks to certificates and reads the first,
 * while X509KeyPair picks blocks by label, parses leaf and key, and returns the key re-encoded.
 * The calls share OpenSSL's error queue, which both DER parsers clear before they start, so that
 * an older failure is not reported as theirs.
 */
#include "ds/pem.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "helpers/base64.h"

namespace tulmar::ds {

namespace {

using helpers::Error;
using helpers::Res;

constexpr std::string_view kPEMBegin = "-----BEGIN ";
constexpr std::string_view kPEMEnd = "-----END ";
constexpr std::string_view kPEMDashes = "-----";

// '\r' counts as blank because PEMLine cuts at '\n' only; trimming is what makes CRLF text work.
bool PEMBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view PEMTrimRight(std::string_view s) {
  while (!s.empty() && PEMBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view PEMTrim(std::string_view s) {
  while (!s.empty() && PEMBlank(s.front())) s.remove_prefix(1);
  return PEMTrimRight(s);
}

// Offset of `marker` at the start of a line at or after `from`, or npos.
size_t PEMLineStart(std::string_view text, std::string_view marker, size_t from) {
  // A marker in the middle of a line does not count, so the search resumes one character further
  // on until a match sits at offset 0 or right after '\n'.
  for (size_t at = text.find(marker, from); at != std::string_view::npos; at = text.find(marker, at + 1))
    if (at == 0 || text[at - 1] == '\n') return at;
  return std::string_view::npos;
}

// The line at `at` without its line end, and where the next line begins.
std::pair<std::string_view, size_t> PEMLine(std::string_view text, size_t at) {
  const size_t nl = text.find('\n', at);
  // A last line without '\n' reports text.size() as the next offset, which ends the callers' loops
  // and is still a valid start for find and substr.
  if (nl == std::string_view::npos) return {text.substr(at), text.size()};
  return {text.substr(at, nl - at), nl + 1};
}

// The headers and base64 body between the BEGIN and END lines.
bool PEMDecodeBody(std::string_view body, PEMBlock& block) {
  size_t at = 0;
  // Headers ("Proc-Type: 4,ENCRYPTED") come first and end at a blank line.
  {
    auto [first, next] = PEMLine(body, 0);
    // The first line alone decides whether there are headers: base64 has no ':', so a body line is
    // not taken for one.
    if (first.find(':') != std::string_view::npos) {
      while (at < body.size()) {
        auto [line, after] = PEMLine(body, at);
        const std::string_view l = PEMTrim(line);
        if (l.empty()) {
          at = after;
          break;
        }
        const size_t colon = l.find(':');
        // A line without a colon also ends the headers, but `at` stays on it, so it is decoded as
        // base64; the blank line above is skipped instead.
        if (colon == std::string_view::npos) break;
        // The split is at the first colon, so later colons stay in the value: "Proc-Type:
        // 4,ENCRYPTED" gives "Proc-Type" and "4,ENCRYPTED".
        block.Headers.emplace_back(std::string(PEMTrim(l.substr(0, colon))), std::string(PEMTrim(l.substr(colon + 1))));
        at = after;
      }
    }
    (void)next;
  }
  std::string b64;
  b64.reserve(body.size() - at);
  // Line ends and indentation are dropped here so that the decoder gets one unbroken base64
  // string.
  for (char c : body.substr(at))
    if (!PEMBlank(c)) b64.push_back(c);
  size_t bad_at = 0;
  return helpers::DecodeBase64(b64, block.Bytes, bad_at);
}

// These deleters let unique_ptr release OpenSSL objects on every return path, early errors
// included.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The reason OpenSSL gives for the first failure, the queue left empty.
std::string PEMOpenSSLReason() {
  // ERR_get_error takes the oldest entry, the first failure; the entries after it are cleared so
  // they cannot show up in a later call's message.
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "malformed data";
  const char* reason = ERR_reason_error_string(first);
  return reason != nullptr ? reason : "malformed data";
}

Res<X509Ptr> PEMParseCertificate(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past the bytes it consumed, which is why it gets a copy of the pointer.
  // Comparing p with the end of the input then shows whether anything follows the certificate.
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return Error::New("x509: malformed certificate: " + PEMOpenSSLReason());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return Error::New("x509: trailing data after certificate");
  return x;
}

Res<helpers::Time> PEMTime(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test has to come first, since ASN1_TIME_to_tm converts the current time when given
  // null.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Error::New("x509: malformed validity");
  // struct tm counts years from 1900 and months from 0, hence the two offsets. For example
  // 1970-01-02 03:04:05 is day 1, so the result is 86400 + 10800 + 240 + 5 = 97445 seconds.
  const int64_t days = helpers::DaysFromCivil(int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday);
  return helpers::Time::FromUnix(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

std::string PEMAsn1Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  // A string that cannot be converted comes back empty, so the caller sees it just as it sees an
  // absent name. On success OpenSSL has allocated the buffer, which must be freed after the copy.
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

Res<LeafCertificate> PEMReadLeaf(X509* x) {
  LeafCertificate leaf;
  auto nb = PEMTime(X509_get0_notBefore(x));
  if (!nb.ok()) return nb.err();
  auto na = PEMTime(X509_get0_notAfter(x));
  if (!na.ok()) return na.err();
  leaf.NotBefore = *nb;
  leaf.NotAfter = *na;

  // The last common name of the subject is the one that counts.
  const X509_NAME* subject = X509_get_subject_name(x);
  // Starting from -1 finds the first entry, and passing i back resumes after it; each hit
  // overwrites CommonName.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i))
    leaf.CommonName = PEMAsn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));

  // The serial goes through a BIGNUM because it may be wider than 64 bits. Both bn and dec belong
  // to this function, and bn is released before dec is tested so that the error return does not
  // leak it.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  if (bn == nullptr) return Error::New("x509: malformed serial number");
  char* dec = BN_bn2dec(bn);
  BN_free(bn);
  if (dec == nullptr) return Error::New("x509: malformed serial number");
  leaf.Serial = dec;
  OPENSSL_free(dec);

  int critical = -1;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &critical, nullptr));
  // OpenSSL sets critical to -1 when the extension is absent, which is fine and leaves DNSNames
  // empty. Null with another value means the extension is there but unusable.
  if (names == nullptr && critical != -1) {
    ERR_clear_error();
    return Error::New("x509: malformed subject alternative name extension");
  }
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    // names is a raw pointer, so an early return from this loop has to free it first.
    for (unsigned char c : name) {
      if (c >= 0x80) {
        GENERAL_NAMES_free(names);
        return Error::New("x509: subject alternative DNS name is not ASCII");
      }
    }
    leaf.DNSNames.push_back(std::move(name));
  }
  GENERAL_NAMES_free(names);
  return leaf;
}

// PKCS#1 RSA, PKCS#8 or SEC 1 EC, each taking the whole block.
Res<PKeyPtr> PEMParsePrivateKey(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = begin + der.size();
  const long len = static_cast<long>(der.size());
  ERR_clear_error();
  {
    // Each attempt starts with a fresh p, because the d2i functions move it. A key counts only
    // when p reaches the end, so a valid key followed by extra bytes is not accepted.
    const unsigned char* p = begin;
    PKeyPtr k(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (k && p == end) return k;
  }
  {
    const unsigned char* p = begin;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info != nullptr) {
      const bool whole = p == end;
      // EVP_PKCS82PKEY builds a separate key object, so info is freed at once, whether or not the
      // conversion worked.
      PKeyPtr k(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
      if (k && whole) {
        const int id = EVP_PKEY_get_base_id(k.get());
        ERR_clear_error();
        // A PKCS#8 key of another kind ends the search here with its own message instead of going
        // on to the SEC 1 attempt.
        if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519) return k;
        return Error::New("tls: unsupported private key type in PKCS#8 key");
      }
    }
  }
  {
    const unsigned char* p = begin;
    PKeyPtr k(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    if (k && p == end) {
      ERR_clear_error();
      return k;
    }
  }
  ERR_clear_error();
  return Error::New("tls: failed to parse private key");
}

bool PEMIsKeyLabel(std::string_view type) {
  constexpr std::string_view kSuffix = " PRIVATE KEY";
  // The suffix starts with a space and something must precede it: "EC PRIVATE KEY" passes,
  // "XPRIVATE KEY" does not.
  return type == "PRIVATE KEY" || (type.size() > kSuffix.size() && type.ends_with(kSuffix));
}

}  // namespace

std::vector<PEMBlock> getPEMBlocks(std::string_view text) {
  std::vector<PEMBlock> out;
  size_t from = 0;
  while (true) {
    const size_t begin = PEMLineStart(text, kPEMBegin, from);
    if (begin == std::string_view::npos) break;
    // Moving `from` before the checks also guarantees progress: every `continue` below resumes
    // past this BEGIN, and only a decoded block moves it further, to `after`.
    from = begin + 1;  // a block that does not decode: look again after its BEGIN
    auto [line, body] = PEMLine(text, begin);
    std::string_view label = PEMTrimRight(line).substr(kPEMBegin.size());
    if (!label.ends_with(kPEMDashes)) continue;
    label.remove_suffix(kPEMDashes.size());
    // The END line is built from the BEGIN label, so a block is closed only by an END carrying the
    // same label.
    const std::string endLine = std::string(kPEMEnd).append(label).append(kPEMDashes);
    const size_t end = PEMLineStart(text, endLine, body);
    if (end == std::string_view::npos) continue;
    auto [endText, after] = PEMLine(text, end);
    // PEMLineStart matches a prefix only; this demands that nothing but blanks follow the closing
    // dashes.
    if (PEMTrimRight(endText) != endLine) continue;
    PEMBlock block;
    block.Type = std::string(label);
    if (!PEMDecodeBody(text.substr(body, end - body), block)) continue;
    out.push_back(std::move(block));
    from = after;
  }
  return out;
}

std::vector<PEMBlock> getPEMBlockTypes(const std::vector<PEMBlock>& blocks, std::string_view kind) {
  std::vector<PEMBlock> out;
  for (const PEMBlock& b : blocks)
    if (b.Type.find(kind) != std::string::npos) out.push_back(b);
  return out;
}

std::string EncodePEM(const PEMBlock& block) {
  std::string out = std::string(kPEMBegin).append(block.Type).append(kPEMDashes).append("\n");
  for (const auto& [k, v] : block.Headers) out.append(k).append(": ").append(v).append("\n");
  // This blank line is what PEMDecodeBody needs to tell headers from body; without headers it is
  // left out.
  if (!block.Headers.empty()) out.append("\n");
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. 100 bytes need 34 groups, so 137 are reserved, n is 136, and the lines
  // below hold 64, 64 and 8.
  std::string b64(4 * ((block.Bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(block.Bytes.data()),
                                static_cast<int>(block.Bytes.size()));
  b64.resize(static_cast<size_t>(n));
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append("\n");
  out.append(kPEMEnd).append(block.Type).append(kPEMDashes).append("\n");
  return out;
}

Res<LeafCertificate> getLeafCertificate(const std::vector<PEMBlock>& blocks) {
  if (blocks.empty()) return Error::New("no PEM blocks provided");
  auto x = PEMParseCertificate(blocks.front().Bytes);
  if (!x.ok()) return x.err();
  return PEMReadLeaf(x->get());
}

Res<LeafCertificate> GetX509(std::string_view pem) {
  const std::vector<PEMBlock> blocks = getPEMBlocks(pem);
  if (blocks.empty()) return Error::New("no PEM blocks in certificate");
  // This filter matches part of a label, whereas X509KeyPair wants the exact one: "X509
  // CERTIFICATE" passes here and is left out there.
  const std::vector<PEMBlock> certs = getPEMBlockTypes(blocks, "CERTIFICATE");
  if (certs.empty()) return Error::New("could not find any public keys");
  return getLeafCertificate(certs);
}

Res<LoadableCertificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  LoadableCertificate pair;
  for (PEMBlock& b : getPEMBlocks(certPEM))
    if (b.Type == "CERTIFICATE") pair.Chain.push_back(std::move(b.Bytes));
  if (pair.Chain.empty()) return Error::New("tls: failed to find a CERTIFICATE block in the certificate input");
  // Points into keyBlocks, which must therefore stay alive and unchanged until the key is parsed.
  const PEMBlock* keyBlock = nullptr;
  const std::vector<PEMBlock> keyBlocks = getPEMBlocks(keyPEM);
  for (const PEMBlock& b : keyBlocks) {
    if (PEMIsKeyLabel(b.Type)) {
      keyBlock = &b;
      break;
    }
  }
  if (keyBlock == nullptr) return Error::New("tls: failed to find a PRIVATE KEY block in the key input");

  // Only the leaf is parsed; later chain entries are passed on as the bytes that were decoded.
  auto leaf = PEMParseCertificate(pair.Chain.front());
  if (!leaf.ok()) return leaf.err();
  auto key = PEMParsePrivateKey(keyBlock->Bytes);
  if (!key.ok()) return key.err();
  ERR_clear_error();
  if (X509_check_private_key(leaf->get(), key->get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  // Re-encoding gives callers one format whatever the input was: a PKCS#1 or SEC 1 key also leaves
  // as PKCS#8.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key->get());
  if (info == nullptr) {
    ERR_clear_error();
    return Error::New("tls: failed to encode private key");
  }
  // A null der makes OpenSSL allocate the output buffer, which this function then has to free.
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) {
    ERR_clear_error();
    return Error::New("tls: failed to encode private key");
  }
  pair.PrivateKey.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  // Wipes the key bytes before the memory is released, which a plain free would not do.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return pair;
}

}  // namespace tulmar::ds
