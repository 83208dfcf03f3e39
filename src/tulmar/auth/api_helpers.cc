// Session issuing: the signing-key lookup, the full and the intermediate
// session with their token pairs, and the delay of a failed attempt.

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "auth/auth.h"
#include "dbl/keys.h"
#include "dbl/sessions.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Errorf;
using helpers::Res;

namespace {

// Used for both tokens of an intermediate session, so the refresh token does not outlast the
// access token.
constexpr Duration kIntermediateLifetime{5 * Duration::kMinute};

std::atomic<bool> failedAttemptDelayOn{true};
std::atomic<int64_t> failedAttemptFixedNs{0};  // tests: 0 draws

// The delay marked by the failed attempt of the call on this thread.
thread_local Duration tFailedAttempt{};

// unit * (minimum + r), r uniform in [0, maximum - minimum); 0 when off.
Duration drawFailedAttemptDelay(int minimum, int maximum, Duration unit) {
  // The switch is checked first, so turning delays off also overrides a fixed delay.
  if (!failedAttemptDelayOn.load()) return Duration{};
  if (const int64_t fixed = failedAttemptFixedNs.load(); fixed > 0) return Duration{fixed};
  static std::mutex mu;
  // Seeded once and shared by all threads. The generator is not thread-safe, which is why the draw
  // below holds mu.
  static std::mt19937_64 gen{std::random_device{}()};
  int64_t r = 0;
  // The distribution needs its lower bound not to exceed its upper one; when maximum is not above
  // minimum, r stays 0 and the delay is minimum units.
  if (maximum > minimum) {
    std::lock_guard<std::mutex> lock(mu);
    // Both bounds are inclusive, hence the -1: minimum 2 and maximum 5 draw r from 0 to 2, a delay
    // of 2, 3 or 4 units.
    r = std::uniform_int_distribution<int64_t>(0, maximum - minimum - 1)(gen);
  }
  return Duration{unit.ns * (minimum + r)};
}

}  // namespace

// Reads and parses the latest key on each call. The row's ID travels with it, so that the tokens
// and the session row name the same key.
Res<SigningKey> apiHandler::getSigningKey() const {
  auto row = DB().Keys.GetLatest();
  if (!row.ok()) return row.err();
  const ds::Bytes& der = row->PrivKey;
  // A row without key bytes gives the parser an empty view rather than dereferencing an empty
  // optional.
  auto key = auth::ParsePKCS1PrivateKey(der.data ? std::string_view(*der.data) : std::string_view());
  if (!key.ok()) return key.err();
  return SigningKey{std::move(key).value(), row->ID};
}

// The token pair comes before the row, which needs the pair's ID and refresh expiry. The row is
// written through tx and so belongs to the caller's transaction, whereas the signing key is read
// through DB().
Res<IssuedSession> apiHandler::createJWTSession(dbl::DBL& tx, maybe<ds::Session> session, maybe<ds::Org> org,
                                                const ds::Account& account, maybe<ds::Credentials> credentials,
                                                Duration refresh, Duration access) const {
  auto key = getSigningKey();
  if (!key.ok()) return Errorf("failed to get signing key, {}", key.err());
  // Organisation "Acme" and account "bob" give the seed "Acmebob"; without an organisation it is
  // just "bob".
  const std::string seed = (org ? org->Name : std::string()) + account.Name;
  auto pair = auth::CreateJWTSet(key->id, key->key.get(), refresh, access, seed, account.AccountType);
  if (!pair.ok()) return Errorf("jwt creation failed, {}", pair.err());
  auto row = createSession(tx, key->id, session, org, account, credentials, pair->ID, pair->RefreshExpire);
  if (!row.ok()) return Errorf("failed to create new session, {}", row.err());
  return IssuedSession{std::move(row).value(), std::move(pair).value()};
}

Res<ds::Session> apiHandler::createSession(dbl::DBL& tx, int64_t kid, maybe<ds::Session> session, maybe<ds::Org> org,
                                           const ds::Account& account, maybe<ds::Credentials> credentials,
                                           std::string_view uid, int64_t refreshExpire) const {
  ds::Session s;
  s.AccountID = account.ID;
  s.OrgID = org ? org->ID : 0;
  s.UID = std::string(uid);
  s.Kid = kid;
  // The row expires with the refresh token, not with the access token.
  s.Expire = helpers::Time::FromUnix(refreshExpire);
  if (credentials) s.Label = credentials->Label;
  if (session) {
    // Carrying the ID over ties the write to the session passed in, while UID, key and expiry come
    // from the new token pair.
    s.ID = session->ID;
    s.IDPRefreshToken = session->IDPRefreshToken;
    s.StateToken = session->StateToken;
    s.Role = session->Role;
    s.Kind = session->Kind;
    s.HomeOrgID = session->HomeOrgID;
    s.Impersonate = session->Impersonate;
    // A label from the credentials wins; the earlier session's label only fills a gap.
    if (s.Label.empty()) s.Label = session->Label;
  }
  // Covers both a new session and a passed one whose kind was unset.
  if (s.Kind == ds::SessionKind{}) s.Kind = ds::SessionKind::UserLogin;
  auto written = tx.Sessions.Upsert(std::move(s));
  if (!written.ok()) return Errorf("failed to get a new session: {}", written.err());
  return std::move(written).value();
}

// Takes no organisation, unlike createJWTSession: OrgID keeps its default and the account name
// alone is the seed.
Res<IssuedSession> apiHandler::createIntermediateSession(dbl::DBL& tx, const ds::Account& account,
                                                         maybe<ds::Credentials> credentials) const {
  auto key = getSigningKey();
  if (!key.ok()) return Errorf("failed to get signing key: {}", key.err());
  auto pair = auth::CreateJWTSet(key->id, key->key.get(), kIntermediateLifetime, kIntermediateLifetime,
                                 account.Name, account.AccountType);
  if (!pair.ok()) return Errorf("jwt creation failed: {}", pair.err());
  ds::Session s;
  s.Kind = ds::SessionKind::IntermediateLogin;
  s.AccountID = account.ID;
  s.UID = pair->ID;
  s.Kid = key->id;
  s.Expire = helpers::Time::FromUnix(pair->RefreshExpire);
  if (credentials) s.Label = credentials->Label;
  auto written = tx.Sessions.Upsert(std::move(s));
  if (!written.ok()) return Errorf("failed to create session: {}", written.err());
  return IssuedSession{std::move(written).value(), std::move(pair).value()};
}

void apiHandler::SetFailedAttemptDelayForTesting(bool on) { failedAttemptDelayOn.store(on); }

// Zero or a negative value brings back the random draw.
void apiHandler::SetFailedAttemptDelayForTesting(Duration fixed) { failedAttemptFixedNs.store(fixed.ns); }

// Blocks the calling thread for the whole delay; markFailedAttempt with deferFailedAttempt is the
// way to wait without holding it when a call pool exists.
void apiHandler::delayFailedAttempt(int minimum, int maximum, Duration unit) {
  std::this_thread::sleep_for(std::chrono::nanoseconds(drawFailedAttemptDelay(minimum, maximum, unit).ns));
}

// Only records the delay for this thread. A second mark before deferFailedAttempt replaces the
// first; they do not add up.
void apiHandler::markFailedAttempt(int minimum, int maximum, Duration unit) {
  tFailedAttempt = drawFailedAttemptDelay(minimum, maximum, unit);
}

// True means the pool has taken rest and will run it after the delay, so the caller must not run
// it too. False means no delay was due or it was slept through here, and rest is still the
// caller's to run.
bool apiHandler::deferFailedAttempt(std::function<void()> rest) const {
  // Reading also clears the mark, otherwise the next call served by this thread would inherit the
  // delay.
  const Duration delay = std::exchange(tFailedAttempt, Duration{});
  if (delay.ns <= 0) return false;
  CallPool* pool = server_ != nullptr ? server_->apiCalls.get() : nullptr;
  if (pool == nullptr) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(delay.ns));
    return false;
  }
  pool->After(std::chrono::nanoseconds(delay.ns), std::move(rest), [] { return std::string("delayed error reply failed"); });
  return true;
}

void apiHandler::BroadcastSessions() const {
  if (server_ != nullptr) server_->KeySessionUpdate();
}

void apiHandler::MarkRoutingDirty() const {
  if (server_ != nullptr && server_->rh) server_->rh->MarkRoutingDirty();
}

}  // namespace tulmar::tulmar
