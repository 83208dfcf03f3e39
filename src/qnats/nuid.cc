/*
 * Builds identifiers from a random prefix and a base-62 counter, both held with the counter's step
 * by one mutex-guarded generator that draws all three anew when the counter reaches its limit.
 */
#include "qnats/nuid.h"

#include <cstdint>
#include <mutex>
#include <random>

namespace tulmar::qnats {
namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kBase = 62;
constexpr int kPrefixLen = 12;
constexpr int kSeqLen = 10;
constexpr int64_t kMaxSeq = 839299365868340224LL;  // 62^10
constexpr int64_t kMinInc = 33;
constexpr int64_t kMaxInc = 333;

class Source {
 public:
  Source() : rng_(Seed()) {
    RandomizePrefix();
    ResetSequence();
  }

  std::string Next() {
    std::lock_guard<std::mutex> lock(mu_);
    seq_ += inc_;
    // Checked before encoding, so the value fits ten digits; a fresh start is used as drawn,
    // without adding the step.
    if (seq_ >= kMaxSeq) {
      RandomizePrefix();
      ResetSequence();
    }
    std::string out(kPrefixLen + kSeqLen, '0');
    out.replace(0, kPrefixLen, prefix_, kPrefixLen);
    int64_t l = seq_;
    // Fills from the right, least significant digit first, leaving leading zeros: 63 gives 1, then
    // 1, hence 0000000011.
    for (int i = kPrefixLen + kSeqLen - 1; i >= kPrefixLen; --i) {
      out[i] = kDigits[l % kBase];
      l /= kBase;
    }
    return out;
  }

 private:
  static uint64_t Seed() {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }

  // The prefix comes from the system's entropy source, not from the seeded
  // generator, so two processes started together still differ.
  void RandomizePrefix() {
    std::random_device rd;
    for (int i = 0; i < kPrefixLen; ++i) prefix_[i] = kDigits[rd() % kBase];
  }
  // Next calls this with the lock held. The distribution includes both ends, so the step lies in
  // 33..332.
  void ResetSequence() {
    seq_ = std::uniform_int_distribution<int64_t>(0, kMaxSeq - 1)(rng_);
    inc_ = std::uniform_int_distribution<int64_t>(kMinInc, kMaxInc - 1)(rng_);
  }

  std::mutex mu_;
  std::mt19937_64 rng_;
  char prefix_[kPrefixLen];
  int64_t seq_ = 0;
  int64_t inc_ = 0;
};

}  // namespace

std::string NextNUID() {
  static Source* source = new Source();  // never destroyed: used until exit
  return source->Next();
}

}  // namespace tulmar::qnats
