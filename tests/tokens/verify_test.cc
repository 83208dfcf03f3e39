/*
 * Signs records the way a component does and checks them the way the server does. TestSigner signs
 * the canonical bytes of a record with OpenSSL and stores the result as a Base32 envelope in the
 * record's Signature field. Receive sends the record through JSON, takes the envelope out again
 * and verifies with the key from the same token. Both sides must empty Signature before the bytes
 * are taken, or they would cover different content. A signature that does not match is a false
 * value, while an empty signature or an unusable key is an error.
 */
#include "tokens/verify.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>

#include "ds/canonical.h"
#include "ds/certificate.h"
#include "ds/groups.h"
#include "ds/heartbeat.h"
#include "ds/json.h"
#include "ds/stats.h"
#include "tokens/base32.h"
#include "tokens/tokens.h"

namespace tulmar::tokens {
namespace {

// Above 255, so the envelope carries an identifier of more than one byte.
constexpr uint64_t kSignerTokenID = 300;

// A component's side: signs with OpenSSL over the canonical bytes of the
// record with an empty Signature and fills in the envelope.
class TestSigner {
 public:
  // Members are initialized in the order they are declared, so text_ has to stay ahead of uid_,
  // which is decoded from it.
  TestSigner() : text_(*NewUID(kSignerTokenID, TokenType::Private)), uid_(*DecodeUID(text_)) {}

  const DecodedUID& uid() const { return uid_; }

  // Replaces whatever Signature held, so a record can be signed again. typeNibble goes into the
  // high half of the envelope's head byte.
  template <class R>
  void Sign(R& rec, unsigned typeNibble = 0) const {
    rec.Signature.clear();
    const std::string bytes = ds::ToBytes(rec);
    // The envelope is a head byte, 2C 01 for identifier 300 and the 64 signature bytes: 67 bytes,
    // or 108 characters.
    rec.Signature = Base32Encode(embedTokenID(RawSignature(bytes), kSignerTokenID, static_cast<TokenType>(typeNibble)));
  }

  std::string RawSignature(const std::string& bytes) const {
    const auto* seed = reinterpret_cast<const unsigned char*>(uid_.PrivateKey.data());
    // PrivateKey holds the seed and then the public key; OpenSSL wants just the first 32 bytes.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    // Ed25519 hashes internally, so no digest may be named, and the message has to be signed in
    // one call.
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return sig;
  }

 private:
  std::string text_;
  DecodedUID uid_;
};

// The server's side: decodes the record from its JSON, takes the envelope
// out of it and checks it with both forms, which must agree.
template <class R>
helpers::Res<bool> Receive(const R& sent, const std::string& privateKey) {
  // Going through JSON means the check runs on what a receiver would rebuild; a field that came
  // back different could change the canonical bytes.
  auto rec = ds::Unmarshal<R>(ds::Marshal(sent).value());
  EXPECT_TRUE(rec.ok()) << rec.err().text();
  if (!rec.ok()) return rec.err();
  // Copied before the field is cleared, since the envelope is decoded afterwards.
  const std::string envelope = rec->Signature;
  rec->Signature.clear();
  auto env = decodeToken(envelope);
  EXPECT_TRUE(env.ok()) << env.err().text();
  if (!env.ok()) return env.err();
  EXPECT_EQ(env->ID, kSignerTokenID);
  EXPECT_EQ(env->Payload.size(), 64u);

  auto once = VerifyMessage(env->Payload, privateKey, *rec);
  auto key = PublicKey::FromPrivateKey(privateKey);
  EXPECT_TRUE(key.ok()) << key.err().text();
  // partial() is used because a failed EXPECT_TRUE does not stop here; the two results are then
  // still compared.
  auto prebuilt = VerifyMessage(env->Payload, key.partial(), *rec);
  EXPECT_EQ(once.partial(), prebuilt.partial());
  EXPECT_EQ(once.err().text(), prebuilt.err().text());
  return once;
}

ds::Heartbeat AgentHeartbeat() {
  ds::Heartbeat hb;
  hb.State = ds::NodeState::Running;
  hb.Mbps = 812.5;
  hb.Score = 0.75;
  hb.UID = "4f1c2d8e-0b6a-4e51-9d3c-2a7e5f10c9b4";
  hb.Version = "7.6.0";
  hb.UptimeSeconds = 86400;
  hb.Time = helpers::Time::FromUnix(1709647629);
  hb.SHA = "9c1f0a3b7d2e4f65";
  hb.QuellorState = "running";
  hb.QuellorVersion = "5.2.1";
  hb.StaticTags = std::vector<std::string>{"edge", "eu-west"};
  // Two entries, because ChangedRecordsFail renames the second one.
  hb.LoadedQTXs = std::vector<ds::LoadedQTX>{
      {12, "main", false, "", "", "loaded", "active", 0.25},
      {12, "latest", true, "main", "", "loaded", "active", 0},
  };
  return hb;
}

ds::QuellorStatDescr AgentStats() {
  ds::QuellorStatDescr s;
  s.Stats = std::vector<ds::QuellorStatInternal>{
      {0, 2, 12, 0, 5, "cache_hit", "CORE.cache_hit", 12.5, "c", helpers::Time::FromUnix(1709647629), 0, 0}};
  s.Descr = std::vector<ds::StatDescr>{{"cache_hit", "Cache hits", "c", "%d"}};
  ds::CPUStats cpu;
  cpu.User = 51234;
  cpu.System = 20931;
  cpu.Idle = 901877;
  // The sum of the three figures above: 51234 + 20931 + 901877 = 974042. User and System together
  // are about 7.4 per cent of it, which is CPUPct.
  cpu.Total = 974042;
  cpu.CPUCount = 8;
  cpu.StatCount = 1;
  cpu.CPUPct = 7.4;
  // Must be set, as one of the changed-record cases reaches through CPU to alter Idle.
  s.CPU = cpu;
  return s;
}

ds::QTXDeploy GroupDeploy() {
  ds::QTXDeploy d;
  d.TraceID = "deploy-7";
  d.MainQTX.FileID = 3;
  d.MainQTX.Name = "main.qtx";
  d.MainQTX.Version = 4;
  d.MainQTX.SHA = "e3b0c442";
  ds::Domain dom;
  dom.ID = 9;
  dom.FQDN = "www.example.com";
  dom.Certificate.ID = 4;
  dom.Certificate.Name = "www";
  dom.Certificate.LocationType = ds::CertificateLocation::Disk;
  // The kind of details matches LocationType; a later case swaps in another path here to show that
  // nested details are signed.
  dom.Certificate.LocationDetails.Set(
      ds::DiskDetails{"/etc/tulmar/tls/www.crt", "/etc/tulmar/tls/www.key", true});
  d.Domains = std::vector<ds::Domain>{dom};
  d.Deployed = true;
  d.QTXGroupID = 2;
  d.QTXGroupName = "web";
  d.Status = "deployed";
  d.CompileTimeout = helpers::Duration(30'000'000'000);
  d.UID = "4f1c2d8e-0b6a-4e51-9d3c-2a7e5f10c9b4";
  d.SHA = "a1b2c3d4";
  return d;
}

ds::RouterStatDescr RouterStats() {
  ds::RouterStatDescr r;
  ds::RouterStats st;
  st.Name = "r1";
  st.Counters->at(0) = 1500;
  st.Counters->at(5) = 3;
  // Round brackets make a list of kCounters elements holding 2; braces would make a list of two
  // numbers.
  st.Domains = std::map<int64_t, ds::List<int64_t>>{{7, std::vector<int64_t>(ds::RouterStats::kCounters, 2)}};
  st.Endpoints = std::map<int64_t, ds::List<int64_t>>{{12, std::vector<int64_t>(ds::RouterStats::kCounters, 1)}};
  r.Stats = st;
  return r;
}

// The type in the envelope is not covered by the signature, so the same record must verify with
// the lowest, the private and the highest type value. rec is a copy, which Sign overwrites on each
// pass.
template <class R>
void ExpectRoundTrip(const TestSigner& signer, R rec, const char* name) {
  for (unsigned nibble : {0x0u, 0x3u, 0xFu}) {
    signer.Sign(rec, nibble);
    auto got = Receive(rec, signer.uid().PrivateKey);
    EXPECT_TRUE(got.ok()) << name << ": " << got.err().text();
    EXPECT_TRUE(got.partial()) << name << " nibble " << nibble;
  }
}

TEST(Signatures, SignedRecordsVerify) {
  const TestSigner signer;
  ExpectRoundTrip(signer, AgentHeartbeat(), "Heartbeat");
  ExpectRoundTrip(signer, AgentStats(), "QuellorStatDescr");
  ExpectRoundTrip(signer, GroupDeploy(), "QTXDeploy");
  ExpectRoundTrip(signer, RouterStats(), "RouterStatDescr");
}

TEST(Signatures, ChangedRecordsFail) {
  const TestSigner signer;
  // Each case signs a record, changes it as it travels and verifies.
  auto after = [&signer](auto rec, auto change) {
    signer.Sign(rec);
    change(rec);
    return Receive(rec, signer.uid().PrivateKey);
  };
  // std::function gives the rows one type although their lambdas work on different records.
  const struct {
    const char* name;
    std::function<helpers::Res<bool>()> run;
    bool want;
  } cases[] = {
      {"heartbeat state", [&] { return after(AgentHeartbeat(), [](ds::Heartbeat& h) { h.State = ds::NodeState::Down; }); },
       false},
      {"loaded configuration name",
       [&] { return after(AgentHeartbeat(), [](ds::Heartbeat& h) { (*h.LoadedQTXs)[1].Name = "main"; }); }, false},
      {"certificate name in a domain",
       [&] { return after(GroupDeploy(), [](ds::QTXDeploy& d) { (*d.Domains)[0].Certificate.Name = "www2"; }); },
       false},
      {"certificate location",
       [&] {
         return after(GroupDeploy(), [](ds::QTXDeploy& d) {
           (*d.Domains)[0].Certificate.LocationDetails.Set(
               ds::DiskDetails{"/tmp/www.crt", "/etc/tulmar/tls/www.key", true});
         });
       },
       false},
      {"router counter", [&] { return after(RouterStats(), [](ds::RouterStatDescr& r) { r.Stats->Counters->at(5) = 4; }); },
       false},
      {"cpu figure", [&] { return after(AgentStats(), [](ds::QuellorStatDescr& s) { s.CPU->Idle += 1; }); }, false},
      {"only the time", [&] {
         // The one change that must still verify: a heartbeat's Time is not part of the signed
         // bytes, so moving it leaves the signature good.
         return after(AgentHeartbeat(), [](ds::Heartbeat& h) { h.Time = helpers::Time::FromUnix(1709650000); });
       },
       true},
  };
  for (const auto& c : cases) {
    auto got = c.run();
    // A changed record is not an error; the call succeeds and its value says false.
    EXPECT_TRUE(got.ok()) << c.name << ": " << got.err().text();
    EXPECT_EQ(got.partial(), c.want) << c.name;
  }
}

// The empty signature is reported ahead of a bad key, as the row with both shows. A key cut to 40
// bytes is refused although its seed is whole, because the public half is incomplete. A signature
// of the wrong length gives false without an error, like one made with another token.
TEST(VerifyMessage, Refusals) {
  const TestSigner signer;
  const TestSigner other;
  ds::Heartbeat hb = AgentHeartbeat();
  // hb is never signed in place, so its Signature is still empty and the raw 64 bytes can be
  // passed without an envelope.
  const std::string good = signer.RawSignature(ds::ToBytes(hb));
  const std::string& key = signer.uid().PrivateKey;
  const struct {
    const char* name;
    std::string signature;
    std::string key;
    std::string wantErr;
  } cases[] = {
      {"good", good, key, ""},
      {"empty signature", "", key, "signature is empty"},
      {"empty signature and key", "", "", "signature is empty"},
      {"31-byte key", good, key.substr(0, 31), "invalid key"},
      {"seed without public key", good, key.substr(0, 40), "invalid key"},
      {"63-byte signature", good.substr(0, 63), key, ""},
      {"65-byte signature", good + "x", key, ""},
      {"another token's key", good, other.uid().PrivateKey, ""},
      {"another token's signature", other.RawSignature(ds::ToBytes(hb)), key, ""},
  };
  for (const auto& c : cases) {
    auto once = VerifyMessage(c.signature, c.key, hb);
    EXPECT_EQ(once.err().text(), c.wantErr) << c.name;
    EXPECT_EQ(once.partial(), c.name == std::string("good")) << c.name;

    auto pk = PublicKey::FromPrivateKey(c.key);
    // A bad key already fails when the prebuilt form is made, so there is no second result to
    // compare. That includes the row where the one-call form complains about the signature first.
    if (!pk.ok()) {
      EXPECT_EQ(pk.err().text(), "invalid key") << c.name;
      continue;
    }
    auto prebuilt = VerifyMessage(c.signature, *pk, hb);
    EXPECT_EQ(prebuilt.err().text(), once.err().text()) << c.name;
    EXPECT_EQ(prebuilt.partial(), once.partial()) << c.name;
  }
  // A default-constructed PublicKey holds no key and must be refused, not merely fail to match.
  auto none = VerifyMessage(good, PublicKey(), hb);
  EXPECT_EQ(none.err().text(), "invalid key");
  EXPECT_FALSE(none.partial());
}

}  // namespace
}  // namespace tulmar::tokens
