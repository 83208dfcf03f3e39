// The cost of checking a message and of reading a token, each against the
// bare OpenSSL work it wraps, measured in the same run:
// - canonical bytes plus VerifyMessage (key made once) of a heartbeat with
//   20 loaded configurations, against EVP_DigestVerify over bytes computed
//   beforehand;
// - DecodeUID against a base32 decode plus EVP_PKEY_new_raw_private_key of
//   the seed.
// The *Vs* benchmarks run both in alternating rounds and report the median
// ratio (robust to a busy neighbour).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "floor_ratio.h"
#include "ds/canonical.h"
#include "ds/heartbeat.h"
#include "tokens/base32.h"
#include "tokens/tokens.h"
#include "tokens/verify.h"

namespace tulmar::tokens {
namespace {

// Fixed values throughout, so that each run encodes and signs the same content and timings stay
// comparable between runs.
ds::Heartbeat BenchHeartbeat() {
  ds::Heartbeat hb;
  hb.State = ds::NodeState::Running;
  hb.Mbps = 812.5;
  hb.UID = "4f1c2d8e-0b6a-4e51-9d3c-2a7e5f10c9b4";
  hb.Version = "7.6.0";
  hb.UptimeSeconds = 86400;
  hb.SHA = "9c1f0a3b7d2e4f65";
  hb.QuellorState = "running";
  hb.QuellorVersion = "5.2.1";
  hb.StaticTags = std::vector<std::string>{"edge", "eu-west"};
  hb.LoadedQTXs.emplace();
  // Entries differ by parity: i = 3 gives true, "qtx-0" and 0.15, i = 4 gives false, an empty
  // string and 0.2.
  for (int i = 0; i < 20; ++i)
    hb.LoadedQTXs->push_back({12, "qtx-" + std::to_string(i), i % 2 == 1, i % 2 ? "qtx-0" : "", "", "loaded",
                              "active", 0.05 * i});
  return hb;
}

// Members initialise in declaration order and build on each other: the token is decoded into uid,
// hb is encoded into bytes, and key comes from uid. The constructor body then signs bytes, so
// reordering these fields would read unset ones.
struct Signed {
  std::string token = *NewUID(300, TokenType::Private);
  DecodedUID uid = *DecodeUID(token);
  ds::Heartbeat hb = BenchHeartbeat();
  std::string bytes = ds::ToBytes(hb);
  std::string signature;
  // Owned here and freed once by the destructor, so a Signed is used in place and not copied.
  EVP_PKEY* pub = nullptr;  // for the bare check
  PublicKey key = *PublicKey::FromPrivateKey(uid.PrivateKey);

  Signed() {
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(uid.PrivateKey.data()), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An Ed25519 signature is 64 bytes. EVP_DigestSign reads len as the room available, so the
    // string must have its size beforehand.
    signature.resize(64);
    size_t len = signature.size();
    // The digest argument stays null because Ed25519 hashes the message itself and OpenSSL refuses
    // a separate digest for it.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, priv);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(priv);
    pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(uid.PublicKey.data()), 32);
  }
  ~Signed() { EVP_PKEY_free(pub); }

  // The context is made and freed inside the timed call, so the floor includes that cost, but not
  // the encoding of hb.
  bool Bare() const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub);
    const int rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                    reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(ctx);
    // Only 1 means a valid signature; an error may come back negative, which a plain truth test
    // would take for success.
    return rc == 1;
  }
  bool Ours() const { return VerifyMessage(signature, key, hb).partial(); }
};

// Takes the text after the last dash; without a dash, npos + 1 wraps to 0 and the whole token is
// decoded. The seed is the last 32 bytes, so 40 decoded bytes would be read from offset 8, and
// fewer than 32 break the precondition.
bool BareDecode(const std::string& token) {
  auto bytes = Base32Decode(std::string_view(token).substr(token.rfind('-') + 1));
  const std::string& b = bytes.partial();
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(b.data()) + b.size() - 32, 32);
  const bool ok = k != nullptr;
  EVP_PKEY_free(k);
  return ok;
}

// Alternating rounds of `bare` and `ours`; medians of each and of the
// per-round ratio ours / bare.
template <class Bare, class Ours>
void Compare(benchmark::State& state, Bare bare, Ours ours) {
  using Clock = std::chrono::steady_clock;
  // Each round is averaged over 200 calls to make the clock reads negligible: a round of 10,000 us
  // counts as 50 us per call.
  constexpr int kPerRound = 200;
  auto round = [](auto op) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) benchmark::DoNotOptimize(op());
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kPerRound;
  };
  std::vector<double> bare_us, ours_us, ratio;
  for (auto _ : state) {
    bare_us.push_back(round(bare));
    ours_us.push_back(round(ours));
    // Pairs two neighbouring rounds, so a slowdown covering both largely cancels out. The reported
    // ratio is the median of these, which need not equal ours_us divided by bare_us.
    ratio.push_back(ours_us.back() / bare_us.back());
  }
  state.counters["bare_us"] = tulmar::testsupport::Median(bare_us);
  state.counters["ours_us"] = tulmar::testsupport::Median(ours_us);
  state.counters["ratio"] = tulmar::testsupport::Median(ratio);
}

void BM_VerifyBare(benchmark::State& state) {
  const Signed s;
  for (auto _ : state) benchmark::DoNotOptimize(s.Bare());
}
BENCHMARK(BM_VerifyBare)->Unit(benchmark::kMicrosecond);

void BM_VerifyMessage(benchmark::State& state) {
  const Signed s;
  if (!s.Ours()) state.SkipWithError("signature does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(s.Ours());
}
BENCHMARK(BM_VerifyMessage)->Unit(benchmark::kMicrosecond);

void BM_VerifyVsBare(benchmark::State& state) {
  const Signed s;
  if (!s.Ours() || !s.Bare()) state.SkipWithError("signature does not verify");
  Compare(state, [&] { return s.Bare(); }, [&] { return s.Ours(); });
}
// One iteration is a round of each side, so 30 iterations make 6,000 calls of each. The
// benchmark's own time covers both together; the counters hold the comparison.
BENCHMARK(BM_VerifyVsBare)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_DecodeUID(benchmark::State& state) {
  const std::string token = *NewUID(300, TokenType::Private);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeUID(token).ok());
}
BENCHMARK(BM_DecodeUID)->Unit(benchmark::kMicrosecond);

void BM_DecodeUIDVsBare(benchmark::State& state) {
  const std::string token = *NewUID(300, TokenType::Private);
  Compare(state, [&] { return BareDecode(token); }, [&] { return DecodeUID(token).ok(); });
}
BENCHMARK(BM_DecodeUIDVsBare)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tulmar::tokens
