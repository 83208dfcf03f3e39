/*
 * Sets the password of a system administrator, creating the account if there is none, and resets
 * the MFA of an existing one. Each task settles the user name first, then does its database work
 * in one locked transaction whose Outcome carries a failure back to the caller. Success is
 * reported only after that transaction has returned without error. The bool handed back is true
 * when the environment supplied all that was needed, so that nobody was prompted.
 */
#include "tulmar/auth/admin_tasks.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "args/options.h"
#include "auth/auth.h"
#include "dbl/accounts.h"
#include "dbl/dbl.h"
#include "dbl/locks.h"
#include "dbl/mfa_settings.h"
#include "dbl/rows.h"
#include "dbl/sessions.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/quote.h"
#include "helpers/terminal.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;

namespace {

// An empty value counts as not set.
std::string adminEnv(const char* name) {
  // getenv gives null for an unset name, and a std::string must not be built from null.
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

using helpers::Say;

// Strips whitespace at both ends only: " root \r\n" becomes "root", while blanks inside the name
// stay.
std::string adminTrimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The user name from the environment, else from the prompt.
helpers::Res<std::string> adminNameOf(std::string fromEnv, std::string_view banner) {
  if (!fromEnv.empty()) return fromEnv;
  Say(banner);
  Say("\nEnter username: ");
  auto line = helpers::ReadLine();
  // End of input and a line of blanks both become an empty name, which is refused next instead of
  // being looked up.
  std::string name = line ? adminTrimmed(*line) : std::string();
  if (name.empty()) return Error::New("no username given");
  return name;
}

}  // namespace

helpers::Res<bool> Tulmar::CreateUpdateSystemAccount() {
  std::string user = adminEnv(args::kSystemAdminUserEnv);
  const std::string password = adminEnv(args::kSystemAdminPassEnv);
  // Read once: no later child process (git, for one) and no reader of
  // /proc/<pid>/environ sees it.
  helpers::ForgetEnv(args::kSystemAdminPassEnv);
  // Worked out before user is moved from below, since its content is unspecified afterwards.
  const bool automatic = !user.empty() && !password.empty();

  auto name = adminNameOf(std::move(user), "Create new Quellor Zaruzivara system admin user.");
  if (!name.ok()) return name.err();

  bool existed = false;
  const dbl::Outcome o = dbl->Tx.RunWithLockWait(dbl::LockSystemAccount, [&](dbl::DBL& tx) -> dbl::Outcome {
    ds::Account account;
    auto found = tx.Accounts.GetByNameInsecure(*name);
    if (found.ok()) {
      // An ordinary account with this name is refused. Without the check, the AccountType set
      // further down would turn it into an administrator.
      if (found->AccountType != ds::AccountType::SystemAdmin)
        return {0, nullptr, Error::New("user already exists and is not a system administrator")};
      Say("User already exists. Updating password.\n");
      // The loaded record is the base of the write, so the fields not set below go back as they
      // were read.
      account = std::move(found).value();
      existed = true;
    } else if (found.err().Is(dbl::ErrNoRows)) {
      // Only a missing row leads to a new account; other lookup errors end the task, so a database
      // failure is not mistaken for a free name.
      account.Name = *name;
    } else {
      return {0, nullptr, Errorf("failed to create user, database error, {}", found.err())};
    }

    std::string secret = password;
    if (secret.empty()) {
      auto typed = helpers::ReadPassword("Enter password: ");
      // A failed read and an empty answer are refused alike, so no account is saved with an empty
      // password.
      if (!typed || typed->empty()) return {0, nullptr, Error::New("no password given")};
      secret = std::move(*typed);
    }
    auto salt = ::tulmar::auth::GenerateSalt();
    if (!salt.ok()) return {0, nullptr, Errorf("failed to create user, failed to encrypt password: {}", salt.err())};
    // The salt is appended: password "abc" and salt "xy" hash "abcxy". A login check has to join
    // them in the same order.
    auto hash = ::tulmar::auth::GeneratePassword(secret + *salt);
    if (!hash.ok()) return {0, nullptr, Errorf("failed to create user, failed to encrypt password: {}", hash.err())};
    account.Password = std::move(hash).value();
    // Stored beside the hash, because the password cannot be checked again without the salt it was
    // hashed with.
    account.Salt = std::move(salt).value();
    account.AccountType = ds::AccountType::SystemAdmin;
    if (auto saved = tx.Accounts.Upsert(std::move(account), 0, 0); !saved.ok())
      return {0, nullptr, Errorf("failed to create user, failed to save to db: {}", saved.err())};
    return {};
  });
  if (o.err) return o.err;

  Say("\n");
  if (existed) {
    Say(fmt::format("Updated system admin password for user {}.\n", helpers::quote(*name)));
  } else {
    Say(fmt::format("Created new system admin: {}.\n", *name));
  }
  return automatic;
}

helpers::Res<bool> Tulmar::ResetSystemAdminMFA() {
  std::string user = adminEnv(args::kSystemAdminUserEnv);
  const bool automatic = !user.empty();
  auto name = adminNameOf(std::move(user), "Reset MFA for a Quellor Zaruzivara system admin user.");
  if (!name.ok()) return name.err();

  const dbl::Outcome o = dbl->Tx.RunWithLockWait(dbl::LockSystemAccount, [&](dbl::DBL& tx) -> dbl::Outcome {
    auto account = tx.Accounts.GetByNameInsecure(*name);
    if (!account.ok()) return {0, nullptr, Errorf("failed to find user: {}", account.err())};
    if (account->AccountType != ds::AccountType::SystemAdmin)
      return {0, nullptr, Error::New("user is not a system administrator")};
    // Writes settings that carry only the AccountID, all other fields being at their defaults.
    if (Error err = tx.MFASettings.UpsertSettings(ds::MFASettings{.AccountID = account->ID}))
      return {0, nullptr, Errorf("failed to reset MFA settings: {}", err)};
    account->MFAEnabled = false;
    if (auto r = tx.Accounts.Update(*account, {"MFAEnabled"}); !r.ok())
      return {0, nullptr, Errorf("failed to update account MFA status: {}", r.err())};
    if (Error err = tx.Sessions.DeleteByAccount(account->ID))
      return {0, nullptr, Errorf("failed to invalidate sessions: {}", err)};
    return {};
  });
  // Leaving here on an error keeps the broadcast below from following a reset that failed.
  if (o.err) return o.err;

  // Before start-up there is no bus: the main loop's first update covers
  // the deleted sessions then.
  if (nc != nullptr) KeySessionUpdate();
  Say(fmt::format("Reset MFA for system admin {}.\n", helpers::quote(*name)));
  return automatic;
}

}  // namespace tulmar::tulmar
