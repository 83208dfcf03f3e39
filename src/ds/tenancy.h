#pragma once
// Who may do what: organisations, accounts, roles and rights, explicit
// permissions, ownership, identity providers, MFA state, sessions and the
// bodies of the login calls, component tokens, signing keys, the audit log
// and the installation record.
//
// Joined fields (a role's rights, an organisation's accounts ...) are no
// columns of their record's table; the repositories fill them from joins or
// named result columns. Secret columns (password, salt, client_secret,
// state_token, id_p_refresh_token, token, priv_key) come back empty from the
// secure reads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ds/describe.h"
#include "ds/description.h"
#include "ds/enums.h"
#include "ds/types.h"

namespace tulmar::ds {

// One right of a role (a row of roles_access_rights).
struct AccessRight {
  std::string ResourceType;  // permission resource-type name ("agent")
  bool Read = false;
  bool Write = false;

  static const Description& Describe();
  friend bool operator==(const AccessRight&, const AccessRight&) = default;
};

// A named set of rights inside one organisation (table "roles").
struct Role {
  int64_t ID = 0;
  std::string Name;
  int64_t OrgID = 0;
  std::string Description;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<AccessRight> AccessRights;  // joined from roles_access_rights

  static constexpr std::string_view Table() { return "roles"; }
  static const ds::Description& Describe();
  friend bool operator==(const Role&, const Role&) = default;
};

// A user account (table "accounts").
struct Account {
  int64_t ID = 0;
  std::string Name;  // login name, unique
  ds::AccountType AccountType{};
  std::string Email;
  std::string UID;       // identity-provider account: provider user id, "-", a number
  std::string Password;  // bcrypt hash of password + salt; input carries the clear text
  std::string Salt;
  bool Locked = false;
  bool MFAEnabled = false;
  RawJSON Attributes;  // free-form, stored as bytes
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  ds::Role Role;  // the role in the organisation being read, joined

  static constexpr std::string_view Table() { return "accounts"; }
  static const Description& Describe();
  friend bool operator==(const Account&, const Account&) = default;
};

// One mapping entry of a provider identity to a role (a row of idp_uid_roles).
struct UIDToRole {
  std::string UID;  // column directory_uid
  int64_t RoleID = 0;

  static const Description& Describe();
  friend bool operator==(const UIDToRole&, const UIDToRole&) = default;
};

// The OpenID Connect identity provider of an organisation (table "idps").
struct IDP {
  int64_t ID = 0;
  int64_t OrgID = 0;
  std::string ClientID;
  std::string ClientSecret;
  std::string BaseURL;
  std::string Scopes;
  // Claim of the provider's token holding the user's identities, matched
  // against UIDToRoles.
  std::string Identifier;
  bool RoleRequired = false;  // a login that maps to no role is refused
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<UIDToRole> UIDToRoles;  // result column uid_to_roles

  static constexpr std::string_view Table() { return "idps"; }
  static const Description& Describe();
  friend bool operator==(const IDP&, const IDP&) = default;
};

// An organisation, the unit of tenancy (table "orgs").
struct Org {
  int64_t ID = 0;
  std::string Name;
  bool Locked = false;  // refuses logins
  Duration AccessTTL;
  Duration RefreshTTL;
  bool RequireMFA = false;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<Account> Accounts;  // members, joined through org_accounts
  ds::IDP IDP;             // result column idp

  // Whether an account with that ID is among the loaded Accounts.
  bool IsMember(int64_t accountID) const;

  static constexpr std::string_view Table() { return "orgs"; }
  static const Description& Describe();
  friend bool operator==(const Org&, const Org&) = default;
};

// An explicit permission of one account in one organisation (table "perms").
struct Perm {
  int64_t ID = 0;
  std::string ResourceType;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  bool Read = false;
  bool Write = false;
  bool RevokeTokens = false;  // flag of a change request, never stored
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  ds::Account Account;
  ds::Org Org;

  static constexpr std::string_view Table() { return "perms"; }
  static const Description& Describe();
  friend bool operator==(const Perm&, const Perm&) = default;
};

// Ties one resource to the organisation and account owning it (table
// "ownerships").
struct Ownership {
  int64_t ID = 0;
  std::string ResourceType;
  int64_t ResourceID = 0;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  ds::Account Account;
  ds::Org Org;

  static constexpr std::string_view Table() { return "ownerships"; }
  static const Description& Describe();
  friend bool operator==(const Ownership&, const Ownership&) = default;
};

// One-time-code state of an account (table "account_mfa_settings"). Only
// the account ID is serialised; the MFA statements read and write the rest.
struct MFASettings {
  int64_t AccountID = 0;
  std::optional<std::string> MFASecret;
  std::optional<std::string> MFAPendingSecret;
  std::optional<Time> MFAPendingSince;

  static constexpr std::string_view Table() { return "account_mfa_settings"; }
  static const Description& Describe();
  friend bool operator==(const MFASettings&, const MFASettings&) = default;
};

struct MFACodeRequest {
  std::string Code;
  int64_t AccountID = 0;  // when not the caller's own

  static const Description& Describe();
};

struct MFASetupResponse {
  std::string QRCodeURL;   // PNG data link
  std::string OTPAuthURL;  // "otpauth" link

  static const Description& Describe();
};

struct MFAVerifyResponse {
  bool Enabled = false;

  static const Description& Describe();
};

// A login or token session (table "sessions").
struct Session {
  int64_t ID = 0;
  std::string UID;  // carried in tokens and forwarded requests
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  std::string Label;
  std::string StateToken;       // identity-provider login in progress
  std::string IDPRefreshToken;  // column id_p_refresh_token
  int64_t Kid = 0;              // signing key of the session's tokens
  SessionKind Kind{};
  Time Expire;
  ds::Org Org;
  ds::Account Account;
  ds::Role Role;           // bound role with its rights; empty when unbound
  bool RoleBound = false;  // a session_roles row exists; result column role_bound
  int64_t HomeOrgID = 0;   // own organisation while impersonating
  bool Impersonate = false;

  static constexpr std::string_view Table() { return "sessions"; }
  static const Description& Describe();
  friend bool operator==(const Session&, const Session&) = default;
};

// A row of the read of every session for the gateways' snapshot: what
// decides a session's gateway-enforced permissions besides its account's
// place in the organisation (AccountGrant), as ids, without the records.
struct SessionGrant {
  int64_t ID = 0;
  std::string UID;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  SessionKind Kind{};
  bool Impersonate = false;
  bool RoleBound = false;  // a session_roles row exists
  int64_t RoleID = 0;      // the bound role, which may be gone since

  static constexpr std::string_view Table() { return "sessions"; }
  static const Description& Describe();
  friend bool operator==(const SessionGrant&, const SessionGrant&) = default;
};

// An account's place in an organisation, for the sessions of that pair:
// whether both rows exist, the account's type and its role there (0 when
// it has none; the role may be gone since).
struct AccountGrant {
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  bool AccountFound = false;       // the account row exists
  ds::AccountType AccountType{};   // of that row
  int64_t AccountRoleID = 0;       // the account's role in the organisation
  bool OrgFound = false;           // the organisation row exists

  static constexpr std::string_view Table() { return "accounts"; }
  static const Description& Describe();
  friend bool operator==(const AccountGrant&, const AccountGrant&) = default;
};

// Body of the custom-session call; keys are the field names.
struct CustomSession {
  std::string Expire;  // duration text
  std::string Label;
  int64_t RoleID = 0;  // 0: unbound

  static const Description& Describe();
};

// Login body.
struct Credentials {
  std::string Org;
  std::string Label;
  std::string TOTPCode;

  static const Description& Describe();
};

struct SelectOrgRequest {
  int64_t OrgID = 0;

  static const Description& Describe();
};

struct UIServerSSORequest {
  std::string Org;
  std::string Callback;

  static const Description& Describe();
};

struct UIServerSSOResponse {
  int64_t OrgID = 0;
  bool HasIDP = false;
  std::string LoginURL;
  std::string StateToken;
  std::string Error;

  static const Description& Describe();
};

// Body of the agent and router transfer calls.
struct Transfer {
  int64_t OrgID = 0;
  int64_t PrivateTokenID = 0;

  static const Description& Describe();
};

struct ImpersonationInfo {
  bool Active = false;
  int64_t HomeOrgID = 0;

  static const Description& Describe();
};

// Reply of the who-am-I call.
struct WhoAmI {
  ds::Account Account;
  ds::Org Org;
  List<ds::Org> AttachedOrgs;
  List<Perm> Perms;
  ImpersonationInfo Impersonation;
  bool IntermediateLogin = false;

  static const Description& Describe();
};

// The token agents and routers register with (table "private_tokens").
struct PrivateToken {
  int64_t ID = 0;
  std::string Name;
  std::string Token;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  static constexpr std::string_view Table() { return "private_tokens"; }
  static const Description& Describe();
  friend bool operator==(const PrivateToken&, const PrivateToken&) = default;
};

// Shares the components of one private token with other organisations
// (table "shared_tokens").
struct SharedToken {
  int64_t ID = 0;
  std::string Name;
  std::string Token;
  int64_t PrivateTokenID = 0;
  int64_t OwnerOrgID = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  ds::PrivateToken PrivateToken;
  Org OwnerOrg;
  List<Org> SharedOrgs;  // joined from sharedtoken_orgs

  static constexpr std::string_view Table() { return "shared_tokens"; }
  static const Description& Describe();
  friend bool operator==(const SharedToken&, const SharedToken&) = default;
};

// A token-signing key of the server (table "keys"); keys are the field names.
struct Key {
  int64_t ID = 0;  // the Kid of sessions
  Bytes PrivKey;   // RSA private key, PKCS #1 DER
  std::optional<Time> CreatedAt;

  static constexpr std::string_view Table() { return "keys"; }
  static const Description& Describe();
  friend bool operator==(const Key&, const Key&) = default;
};

// One audit log entry (table "log_entries").
struct LogEntry {
  int64_t ID = 0;
  std::string TraceID;
  std::string KeyType;  // kind of the object concerned, set by SetKey
  int64_t KeyID = 0;
  std::string Msg;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  std::string ClientIP;
  SeverityLevel Severity{};
  int64_t SessionID = 0;
  std::optional<Time> CreatedAt;
  ds::Account Account;
  ds::Org Org;

  // Stamps the entry with the object it concerns. KeyType becomes the
  // lower-cased name of the object's type ("qtxgroup", "agent"; empty for a
  // list or map); KeyID the object's plain-integer ID field when it is a
  // record that has one. A pointer is followed (a pointer to a pointer once
  // more); a null pointer still gives KeyType and leaves KeyID. nullptr
  // changes nothing.
  void SetKey(std::nullptr_t) {}
  template <class T>
  void SetKey(const T& object) {
    SetKeyOf(*TypeOf<T>(), &object);
  }
  template <class T>
  void SetKey(const T* object) {
    if constexpr (std::is_pointer_v<T>) {
      using U = std::remove_cv_t<std::remove_pointer_t<T>>;
      SetKeyOf(*TypeOf<U>(), object ? static_cast<const void*>(*object) : nullptr);
    } else {
      SetKeyOf(*TypeOf<std::remove_cv_t<T>>(), object);
    }
  }
  template <class T>
  void SetKey(T* object) {
    SetKey(static_cast<const T*>(object));
  }
  // The same for a value known only by its description (a type-erased
  // object); `value` nullptr for a null reference.
  void SetKey(const TypeInfo& type, const void* value) { SetKeyOf(type, value); }

  static constexpr std::string_view Table() { return "log_entries"; }
  static const Description& Describe();
  friend bool operator==(const LogEntry&, const LogEntry&) = default;

 private:
  // `value` of type `type`, or nullptr for a null reference.
  void SetKeyOf(const TypeInfo& type, const void* value);
};

// One line of the recent-log summary of the system debug report; keys are
// the field names.
struct ShortLogEntry {
  int64_t ID = 0;
  std::string Org;      // organisation name
  std::string Account;  // account name
  std::string Msg;
  std::string TraceID;
  std::optional<Time> Created;

  static const Description& Describe();
  friend bool operator==(const ShortLogEntry&, const ShortLogEntry&) = default;
};

// The installation record shared by all server instances (table "versions",
// one row with ID 1); keys are the field names.
struct Version {
  int64_t ID = 0;
  std::string Version;  // of the server that last wrote the row
  std::string UID;      // installation identifier, generated once
  std::optional<Time> UpdatedAt;

  static constexpr std::string_view Table() { return "versions"; }
  static const Description& Describe();
  friend bool operator==(const ds::Version&, const ds::Version&) = default;
};

// The session is the system administrator's.
inline bool IsSystemAdmin(const Session& s) { return s.Account.AccountType == AccountType::SystemAdmin; }
// A system administrator acting as itself, not impersonating an organisation.
inline bool IsSystemAdminAsItself(const Session& s) { return IsSystemAdmin(s) && !s.Impersonate; }

}  // namespace tulmar::ds
