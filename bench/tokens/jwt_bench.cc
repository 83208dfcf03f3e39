// The token pair against its floor, measured in the same run: CreateJWTSet
// with a 4096-bit key against two raw EVP_DigestSign calls (RS256) over the
// same signing inputs with the same key. Both run in alternating rounds; the
// median of the per-round ratios is reported (ratio).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "floor_ratio.h"
#include "auth/auth.h"

namespace tulmar::auth {
namespace {

struct SigningFixture {
  tokens::PKeyPtr key = std::move(GenerateRSAKey(4096).value());
  // The two signing inputs of one pair, header and claims joined by a dot.
  std::vector<std::string> inputs;

  SigningFixture() {
    auto set = CreateJWTSet(7, key.get(), {}, {}, "globexerin", ds::AccountType::Org);
    for (const std::string& t : {set->RefreshToken, set->AccessToken}) inputs.push_back(t.substr(0, t.rfind('.')));
  }

  bool Raw() const {
    bool ok = true;
    for (const std::string& in : inputs) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      unsigned char sig[512];
      size_t len = sizeof sig;
      ok &= EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(in.data()), in.size()) == 1;
      EVP_MD_CTX_free(ctx);
    }
    return ok;
  }
  bool Ours() const { return CreateJWTSet(7, key.get(), {}, {}, "globexerin", ds::AccountType::Org).ok(); }
};

void BM_CreateJWTSetVsRawSign(benchmark::State& state) {
  const SigningFixture f;
  if (!f.Raw() || !f.Ours()) state.SkipWithError("signing failed");
  using Clock = std::chrono::steady_clock;
  constexpr int kPerRound = 10;
  auto round = [](auto op) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) benchmark::DoNotOptimize(op());
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kPerRound;
  };
  std::vector<double> raw_us, ours_us, ratio;
  for (auto _ : state) {
    raw_us.push_back(round([&] { return f.Raw(); }));
    ours_us.push_back(round([&] { return f.Ours(); }));
    ratio.push_back(ours_us.back() / raw_us.back());
  }
  state.counters["raw_us"] = tulmar::testsupport::Median(raw_us);
  state.counters["ours_us"] = tulmar::testsupport::Median(ours_us);
  state.counters["ratio"] = tulmar::testsupport::Median(ratio);
}
BENCHMARK(BM_CreateJWTSetVsRawSign)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tulmar::auth
