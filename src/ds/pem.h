#pragma once
// PEM text (RFC 7468), the leaf certificate of a chain and the TLS key pair
// a certificate is served with. Plain functions on values: no files, no
// state.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/error.h"
#include "helpers/res.h"
#include "helpers/time.h"

namespace tulmar::ds {

// One PEM block: its label ("CERTIFICATE", "RSA PRIVATE KEY" ...), the
// headers of the older encrypted forms, in order, and the decoded bytes.
struct PEMBlock {
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Bytes;
  friend bool operator==(const PEMBlock&, const PEMBlock&) = default;
};

// Every block of the text in order; text before, between and after the
// blocks is ignored, and so is a block that does not decode (no matching
// END line, bad base64), the search going on after its BEGIN line.
std::vector<PEMBlock> getPEMBlocks(std::string_view text);
// The blocks whose label contains `kind`, in order: "PRIVATE KEY" also
// keeps "RSA PRIVATE KEY" and "EC PRIVATE KEY".
std::vector<PEMBlock> getPEMBlockTypes(const std::vector<PEMBlock>& blocks, std::string_view kind);
// The block as PEM text, 64 base64 characters a line.
std::string EncodePEM(const PEMBlock& block);

// What the system reads of a leaf certificate.
struct LeafCertificate {
  helpers::Time NotBefore;
  helpers::Time NotAfter;
  std::string CommonName;             // of the subject; empty without one
  std::string Serial;                 // in decimal
  std::vector<std::string> DNSNames;  // subject alternative names of kind DNS only
};

// The first block parsed as a DER certificate: "no PEM blocks provided" for
// an empty list, else the parser's error.
helpers::Res<LeafCertificate> getLeafCertificate(const std::vector<PEMBlock>& blocks);
// The leaf of a PEM text: "no PEM blocks in certificate" without blocks,
// "could not find any public keys" without a certificate block.
helpers::Res<LeafCertificate> GetX509(std::string_view pem);

// A certificate as a TLS server loads it: the chain as DER, leaf first, and
// the private key as PKCS#8 DER.
struct LoadableCertificate {
  std::vector<std::string> Chain;
  std::string PrivateKey;
  friend bool operator==(const LoadableCertificate&, const LoadableCertificate&) = default;
};

// The key pair of a PEM certificate text and a PEM key text. The chain is
// every block labelled exactly "CERTIFICATE", in order; the key is the first
// block labelled "PRIVATE KEY" or "<kind> PRIVATE KEY", read as PKCS#1 RSA,
// PKCS#8 (RSA, EC, Ed25519) or SEC 1 EC. Fails unless the key belongs to the
// first certificate.
helpers::Res<LoadableCertificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

}  // namespace tulmar::ds
