// Random bytes, bcrypt passwords, salts, token identifiers and Basic
// credentials.

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "auth/auth.h"
#include "ds/json.h"
#include "helpers/base64.h"

namespace tulmar::auth {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

constexpr int kBcryptCost = 10;
// bcrypt reads no more than 72 bytes of its input. GeneratePassword refuses longer text, so two
// passwords that differ only past that point can't end up with the same hash.
constexpr size_t kBcryptMaxBytes = 72;
constexpr size_t kBcryptSaltBytes = 16;
// A multiple of three, so the base64 text needs no padding: 24 bytes give exactly 32 characters.
constexpr size_t kSaltBytes = 24;
// Only the length matters: the dummy hash is never compared with success.
constexpr std::string_view kDummyWord = "tulmar-dummy-password-for-unknown-accounts";

// Null means SecureRandom. It is atomic because ReadRandom may load it on any thread.
std::atomic<RandomSource> randomSource{nullptr};

std::string StdBase64(const unsigned char* p, size_t n) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. For n = 24 the buffer is
  // 4 * 8 + 1 = 33 bytes, and the resize to the returned length cuts it to 32.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// One bcrypt step; empty on any failure (libcrypt's failure tokens start
// with '*').
std::string BcryptCrypt(const std::string& phrase, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  // crypt_r expects its work area to be zeroed before the first use.
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(phrase.c_str(), setting, data.get());
  if (out == nullptr || out[0] != '$') return {};
  // The result points into the work area, so it is copied before that area is cleared.
  std::string hash(out);
  std::memset(data.get(), 0, sizeof(crypt_data));
  return hash;
}

// Checks the shape only: 60 characters, a known prefix and a two-character cost closed by '$'. In
// "$2a$10$..." that last '$' is at index 6.
bool IsBcryptHash(std::string_view h) {
  return h.size() == 60 && (h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$")) &&
         h[6] == '$';
}

struct DummyHashState {
  std::once_flag once;
  std::string hash;
  Error err;
};

DummyHashState& DummyState() {
  static DummyHashState s;
  return s;
}

}  // namespace

Error SecureRandom(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return Error::New("random source: " + tokens::TakeOpenSSLError());
  return {};
}

void SetRandomSourceForTesting(RandomSource source) { randomSource.store(source); }

namespace {

Error ReadRandom(unsigned char* out, size_t n) {
  const RandomSource src = randomSource.load();
  return src != nullptr ? src(out, n) : SecureRandom(out, n);
}

}  // namespace

// The checks run before any random bytes are drawn. The setting built from those bytes carries
// prefix, cost and salt, for example "$2a$10$" and 22 salt characters, and the hash begins with
// the same text.
Res<std::string> GeneratePassword(std::string_view text) {
  if (text.empty()) return Error::New("password cannot be empty");
  if (text.size() > kBcryptMaxBytes) return Error::New("bcrypt: password length exceeds 72 bytes");
  // crypt reads a C string: a NUL byte would silently end the password.
  if (text.find('\0') != std::string_view::npos) return Error::New("bcrypt: password contains a NUL byte");
  unsigned char rbytes[kBcryptSaltBytes];
  if (Error err = ReadRandom(rbytes, sizeof rbytes)) return Errorf("bcrypt: {}", err);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(rbytes), sizeof rbytes, setting,
                       sizeof setting) == nullptr)
    return Error::New(std::string("bcrypt: cannot make a salt: ") + std::strerror(errno));
  std::string hash = BcryptCrypt(std::string(text), setting);
  if (hash.empty()) return Error::New(std::string("bcrypt: hashing failed: ") + std::strerror(errno));
  return hash;
}

bool CompareHashAndPassword(std::string_view hash, std::string_view password) {
  if (!IsBcryptHash(hash) || password.find('\0') != std::string_view::npos) return false;
  const std::string stored(hash);
  // The stored hash serves as the setting: crypt takes the variant, cost and salt from its start.
  // A hash made at another cost therefore still verifies, whatever kBcryptCost is now.
  const std::string got = BcryptCrypt(std::string(password), stored.c_str());
  // Also catches a failed hashing step, which yields an empty string, and keeps the comparison
  // below within both buffers.
  if (got.size() != stored.size()) return false;
  // Takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(got.data(), stored.data(), stored.size()) == 0;
}

Error InitDummyHash() {
  DummyHashState& s = DummyState();
  // Concurrent first callers wait here until the one hashing is done. A failure is kept as well
  // and is not retried.
  std::call_once(s.once, [&s] {
    auto h = GeneratePassword(kDummyWord);
    if (h.ok())
      s.hash = std::move(h).value();
    else
      s.err = h.err();
  });
  return s.err;
}

const std::string& DummyHash() { return DummyState().hash; }

Res<std::string> GenerateSalt() {
  unsigned char b[kSaltBytes];
  if (Error err = ReadRandom(b, sizeof b)) return Errorf("could not generate random salt: {}", err);
  return StdBase64(b, sizeof b);
}

Res<std::string> GenerateToken(std::string_view seed) {
  auto salt = GenerateSalt();
  if (!salt.ok()) return salt.err();
  std::string input(seed);
  input += *salt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest is 16 bytes, written below as two hex digits each, high half first: 0xA7 becomes
  // "a7".
  if (EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr) != 1)
    return Error::New("md5: " + tokens::TakeOpenSSLError());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

Res<BasicCredentials> UnpackBasicAuth(std::string_view encoded) {
  auto decoded = helpers::DecodeStdBase64(encoded);
  if (!decoded.ok()) return decoded.err();
  const std::string& text = *decoded;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return Error::New("not a valid user/password pair");
  // Later colons stay in the password: "bob:a:b" gives user "bob" and password "a:b". Either part
  // may be empty.
  return BasicCredentials{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace tulmar::auth
