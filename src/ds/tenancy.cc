/*
 * Tells the rest of the program how the tenancy records are laid out: which field goes under which
 * serialised key, and which fields are columns of the record's table. Each Describe builds its
 * description in a function-local static, which the language initialises once even when threads
 * race, and returns a reference that stays valid afterwards. Two methods work on loaded data
 * instead: the membership test scans an organisation's accounts, and the audit stamp searches an
 * object's description at run time for its type name and ID. Renaming a described ID field
 * therefore also changes what the audit log records.
 */
#include "ds/tenancy.h"

#include <cstddef>

#include "ds/describe.h"
#include "helpers/text.h"

namespace tulmar::ds {

// No field named ID is described here, so stamping a log entry with a right sets its KeyType but
// leaves its KeyID alone.
const Description& AccessRight::Describe() {
  using R = AccessRight;
  static const Description d = MakeDescription<R>("AccessRight", {
      DS_FIELD(ResourceType, "resourceType"),
      DS_FIELD(Read, "read"),
      DS_FIELD(Write, "write"),
  });
  return d;
}

// Role has a member called Description, which hides the type of that name inside the class. The
// body must therefore write ds::Description.
const ds::Description& Role::Describe() {
  using R = Role;
  static const ds::Description d = MakeDescription<R>("Role", {
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(OrgID, "orgId"),
      DS_FIELD(Description, "description"),
      DS_FIELD(CreatedAt, "createdAt", OmitEmpty),
      DS_FIELD(UpdatedAt, "updatedAt", OmitEmpty),
      DS_FIELD(AccessRights, "accessRights", NoColumn),
  });
  return d;
}

// Role carries NoColumn because it depends on the organisation being read, so it cannot be a
// column of the account's own row.
const Description& Account::Describe() {
  using R = Account;
  static const Description d = MakeDescription<R>("Account", {
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(AccountType, "accountType"),
      DS_FIELD(Email, "email"),
      DS_FIELD(UID, "uid"),
      DS_FIELD(Password, "password"),
      DS_FIELD(Salt, "salt"),
      DS_FIELD(Locked, "locked"),
      DS_FIELD(MFAEnabled, "mfaEnabled"),
      DS_FIELD(Attributes, "attributes"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(Role, "role", NoColumn),
  });
  return d;
}

// The column name is given explicitly because it differs from the key: "uid" outside,
// directory_uid in the table.
const Description& UIDToRole::Describe() {
  using R = UIDToRole;
  static const Description d = MakeDescription<R>("UIDToRole", {
      DS_FIELD(UID, "uid", Col("directory_uid")),
      DS_FIELD(RoleID, "roleID"),
  });
  return d;
}

// UIDToRoles is no column of idps, yet it has a column name: a query that loads the mappings must
// return them under uid_to_roles.
const Description& IDP::Describe() {
  using R = IDP;
  static const Description d = MakeDescription<R>("IDP", {
      DS_FIELD(ID, "id"),
      DS_FIELD(OrgID, "orgId"),
      DS_FIELD(ClientID, "clientId"),
      DS_FIELD(ClientSecret, "clientSecret"),
      DS_FIELD(BaseURL, "baseURL"),
      DS_FIELD(Scopes, "scopes"),
      DS_FIELD(Identifier, "identifier"),
      DS_FIELD(RoleRequired, "roleRequired"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(UIDToRoles, "uidToRoles", NoColumnAs("uid_to_roles")),
  });
  return d;
}

// Accounts and IDP both come from outside the orgs row. Only IDP is tied to a named result column,
// so a query supplying it must use the name idp.
const Description& Org::Describe() {
  using R = Org;
  static const Description d = MakeDescription<R>("Org", {
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Locked, "locked"),
      DS_FIELD(AccessTTL, "accessTTL"),
      DS_FIELD(RefreshTTL, "refreshTTL"),
      DS_FIELD(RequireMFA, "requireMFA"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(Accounts, "accounts", NoColumn),
      DS_FIELD(IDP, "idp", NoColumnAs("idp")),
  });
  return d;
}

// Scans the loaded list from the front and stops at the first match, so the cost grows with the
// number of members. The answer is only as complete as the list: an organisation read without its
// accounts reports false for everyone.
bool Org::IsMember(int64_t accountID) const {
  // The list can be null, which is tested before it is dereferenced and counts as having no
  // members.
  if (!Accounts) return false;
  for (const ds::Account& a : *Accounts)
    if (a.ID == accountID) return true;
  return false;
}

// RevokeTokens has a serialised key but is marked ColDash, since it travels with a change request
// and has no place in the perms row. Account and Org are joined records; the row itself holds
// AccountID and OrgID.
const Description& Perm::Describe() {
  using R = Perm;
  static const Description d = MakeDescription<R>("Perm", {
      DS_FIELD(ID, "id", OmitEmpty),
      DS_FIELD(ResourceType, "resourceType"),
      DS_FIELD(AccountID, "accountId"),
      DS_FIELD(OrgID, "orgId"),
      DS_FIELD(Read, "read"),
      DS_FIELD(Write, "write"),
      DS_FIELD(RevokeTokens, "revokeTokens", ColDash),
      DS_FIELD(CreatedAt, "createdAt", OmitEmpty),
      DS_FIELD(UpdatedAt, "updatedAt", OmitEmpty),
      DS_FIELD(Account, "account", NoColumn),
      DS_FIELD(Org, "org", NoColumn),
  });
  return d;
}

const Description& Ownership::Describe() {
  using R = Ownership;
  static const Description d = MakeDescription<R>("Ownership", {
      DS_FIELD(ID, "id"),
      DS_FIELD(ResourceType, "resourceType"),
      DS_FIELD(ResourceID, "resourceId"),
      DS_FIELD(AccountID, "accountId"),
      DS_FIELD(OrgID, "orgId"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(Account, "account", NoColumn),
      DS_FIELD(Org, "org", NoColumn),
  });
  return d;
}

// The key "-" keeps the three MFA fields out of the serialised form, but they carry no column
// option and so remain columns. This is the reverse of RevokeTokens in Perm, which has a key and
// no column.
const Description& MFASettings::Describe() {
  using R = MFASettings;
  static const Description d = MakeDescription<R>("MFASettings", {
      DS_FIELD(AccountID, "accountId"),
      DS_FIELD(MFASecret, "-"),
      DS_FIELD(MFAPendingSecret, "-"),
      DS_FIELD(MFAPendingSince, "-"),
  });
  return d;
}

// AccountID is marked OmitEmpty because 0 means the caller's own account, so leaving the key out
// and sending 0 say the same.
const Description& MFACodeRequest::Describe() {
  using R = MFACodeRequest;
  static const Description d = MakeDescription<R>("MFACodeRequest", {
      DS_FIELD(Code, "code"),
      DS_FIELD(AccountID, "accountId", OmitEmpty),
  });
  return d;
}

const Description& MFASetupResponse::Describe() {
  using R = MFASetupResponse;
  static const Description d = MakeDescription<R>("MFASetupResponse", {
      DS_FIELD(QRCodeURL, "qrCodeUrl"),
      DS_FIELD(OTPAuthURL, "otpauthUrl"),
  });
  return d;
}

const Description& MFAVerifyResponse::Describe() {
  using R = MFAVerifyResponse;
  static const Description d = MakeDescription<R>("MFAVerifyResponse", {
      DS_FIELD(Enabled, "enabled"),
  });
  return d;
}

// RoleBound is neither serialised nor a column of sessions; a query has to deliver it as
// role_bound. It is needed beside Role because an empty Role alone cannot tell an unbound session
// from one whose bound role is gone.
const Description& Session::Describe() {
  using R = Session;
  static const Description d = MakeDescription<R>("Session", {
      DS_FIELD(ID, "id"),
      DS_FIELD(UID, "uid"),
      DS_FIELD(AccountID, "accountId"),
      DS_FIELD(OrgID, "orgId"),
      DS_FIELD(Label, "label"),
      DS_FIELD(StateToken, "stateToken"),
      DS_FIELD(IDPRefreshToken, "idpRefreshToken", Col("id_p_refresh_token")),
      DS_FIELD(Kid, "kid"),
      DS_FIELD(Kind, "kind"),
      DS_FIELD(Expire, "expire"),
      DS_FIELD(Org, "org", NoColumn),
      DS_FIELD(Account, "account", NoColumn),
      DS_FIELD(Role, "role", NoColumn),
      DS_FIELD(RoleBound, "-", NoColumnAs("role_bound")),
      DS_FIELD(HomeOrgID, "homeOrgId"),
      DS_FIELD(Impersonate, "impersonate"),
  });
  return d;
}

// Reads from the same table as Session but carries the bound role as an ID instead of a record.
// RoleBound has no column option here, unlike in Session.
const Description& SessionGrant::Describe() {
  using R = SessionGrant;
  static const Description d = MakeDescription<R>("SessionGrant", {
      DS_FIELD(ID),
      DS_FIELD(UID),
      DS_FIELD(AccountID),
      DS_FIELD(OrgID),
      DS_FIELD(Kind),
      DS_FIELD(Impersonate),
      DS_FIELD(RoleBound),
      DS_FIELD(RoleID),
  });
  return d;
}

// The two found flags separate a missing row from a row holding zero values: AccountType starts at
// zero, so it means something only when AccountFound is true.
const Description& AccountGrant::Describe() {
  using R = AccountGrant;
  static const Description d = MakeDescription<R>("AccountGrant", {
      DS_FIELD(AccountID),
      DS_FIELD(OrgID),
      DS_FIELD(AccountFound),
      DS_FIELD(AccountType),
      DS_FIELD(AccountRoleID),
      DS_FIELD(OrgFound),
  });
  return d;
}

const Description& CustomSession::Describe() {
  using R = CustomSession;
  static const Description d = MakeDescription<R>("CustomSession", {
      DS_FIELD(Expire),
      DS_FIELD(Label),
      DS_FIELD(RoleID),
  });
  return d;
}

const Description& Credentials::Describe() {
  using R = Credentials;
  static const Description d = MakeDescription<R>("Credentials", {
      DS_FIELD(Org, "org"),
      DS_FIELD(Label, "label"),
      DS_FIELD(TOTPCode, "totpCode", OmitEmpty),
  });
  return d;
}

const Description& SelectOrgRequest::Describe() {
  using R = SelectOrgRequest;
  static const Description d = MakeDescription<R>("SelectOrgRequest", {
      DS_FIELD(OrgID, "orgId"),
  });
  return d;
}

const Description& UIServerSSORequest::Describe() {
  using R = UIServerSSORequest;
  static const Description d = MakeDescription<R>("UIServerSSORequest", {
      DS_FIELD(Org, "org"),
      DS_FIELD(Callback, "callback"),
  });
  return d;
}

// Error is marked OmitEmpty, so a reply without an error does not carry that key.
const Description& UIServerSSOResponse::Describe() {
  using R = UIServerSSOResponse;
  static const Description d = MakeDescription<R>("UIServerSSOResponse", {
      DS_FIELD(OrgID, "orgId"),
      DS_FIELD(HasIDP, "hasIdp"),
      DS_FIELD(LoginURL, "loginURL"),
      DS_FIELD(StateToken, "stateToken"),
      DS_FIELD(Error, "error", OmitEmpty),
  });
  return d;
}

// These keys end in a capital "ID", unlike "orgId" in SelectOrgRequest. Aligning the spelling
// would change the call's body.
const Description& Transfer::Describe() {
  using R = Transfer;
  static const Description d = MakeDescription<R>("Transfer", {
      DS_FIELD(OrgID, "orgID"),
      DS_FIELD(PrivateTokenID, "privateTokenID"),
  });
  return d;
}

const Description& ImpersonationInfo::Describe() {
  using R = ImpersonationInfo;
  static const Description d = MakeDescription<R>("ImpersonationInfo", {
      DS_FIELD(Active, "active"),
      DS_FIELD(HomeOrgID, "homeOrgId"),
  });
  return d;
}

// The field Perms goes out under the key "permissions", so renaming either one does not rename the
// other.
const Description& WhoAmI::Describe() {
  using R = WhoAmI;
  static const Description d = MakeDescription<R>("WhoAmI", {
      DS_FIELD(Account, "account"),
      DS_FIELD(Org, "org"),
      DS_FIELD(AttachedOrgs, "attachedOrgs"),
      DS_FIELD(Perms, "permissions"),
      DS_FIELD(Impersonation, "impersonation"),
      DS_FIELD(IntermediateLogin, "intermediateLogin", OmitEmpty),
  });
  return d;
}

const Description& PrivateToken::Describe() {
  using R = PrivateToken;
  static const Description d = MakeDescription<R>("PrivateToken", {
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Token, "token"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
  });
  return d;
}

// PrivateTokenID and OwnerOrgID are the stored references; PrivateToken, OwnerOrg and SharedOrgs
// hold the joined records and are not columns.
const Description& SharedToken::Describe() {
  using R = SharedToken;
  static const Description d = MakeDescription<R>("SharedToken", {
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Token, "token"),
      DS_FIELD(PrivateTokenID, "privateTokenId"),
      DS_FIELD(OwnerOrgID, "ownerOrgId"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(PrivateToken, "privateToken", NoColumn),
      DS_FIELD(OwnerOrg, "ownerOrg", NoColumn),
      DS_FIELD(SharedOrgs, "sharedOrgs", NoColumn),
  });
  return d;
}

const Description& Key::Describe() {
  using R = Key;
  static const Description d = MakeDescription<R>("Key", {
      DS_FIELD(ID),
      DS_FIELD(PrivKey),
      DS_FIELD(CreatedAt),
  });
  return d;
}

// KeyType and KeyID are ordinary columns, filled by SetKeyOf before the entry is stored.
const Description& LogEntry::Describe() {
  using R = LogEntry;
  static const Description d = MakeDescription<R>("LogEntry", {
      DS_FIELD(ID, "id"),
      DS_FIELD(TraceID, "traceId"),
      DS_FIELD(KeyType, "keyType"),
      DS_FIELD(KeyID, "keyId"),
      DS_FIELD(Msg, "msg"),
      DS_FIELD(AccountID, "accountId"),
      DS_FIELD(OrgID, "orgId"),
      DS_FIELD(ClientIP, "clientIP"),
      DS_FIELD(Severity, "severity"),
      DS_FIELD(SessionID, "sessionId"),
      DS_FIELD(CreatedAt, "createdAt", OmitEmpty),
      DS_FIELD(Account, "account", NoColumn),
      DS_FIELD(Org, "org", NoColumn),
  });
  return d;
}

// Works from the type description alone, so one body serves the SetKey templates and the
// type-erased overload. It first unwraps a nullable reference, then sets KeyType, and last looks
// for an ID. For example, an empty std::optional<Account> gives KeyType "account" and leaves KeyID
// as it was.
void LogEntry::SetKeyOf(const TypeInfo& type, const void* value) {
  const TypeInfo* t = &type;
  // Ptr<R> and std::optional<R> are references to a record too.
  if (t->kind == Kind::kNullableRecord) {
    // The value must be unwrapped before t moves on, because the accessors belong to the wrapper's
    // type and not to the record's. A null or empty reference becomes nullptr here.
    value = value && t->nullable->has_value(value) ? t->nullable->get(value) : nullptr;
    t = t->elem;
  }
  // Stays empty for a list or map, so stamping with one clears an earlier KeyType.
  std::string_view name;
  if (t->kind == Kind::kRecord)
    name = t->record().name();
  else if (!t->IsList() && !t->IsMap())
    name = t->name;
  // Assigned ahead of the null check below, so that a null reference still records which type was
  // meant.
  KeyType = helpers::AsciiLower(name);

  if (value == nullptr || t->kind != Kind::kRecord) return;
  // The shallowest field named ID, embedded records included.
  const FlatField* id = nullptr;
  // The match is on the C++ field name "ID", not the key "id", so AccountID or OrgID cannot match.
  // The strict comparison keeps the first of equals: depths 1, 0, 0 select the second field.
  for (const FlatField& f : t->record().flat())
    if (f.field->name == "ID" && (id == nullptr || f.depth < id->depth)) id = &f;
  // The type check guards the cast: an ID that is not a plain integer is not read, and KeyID keeps
  // its value.
  if (id != nullptr && id->field->type->IsPlainInt()) KeyID = *static_cast<const int64_t*>(id->In(value));
}

// Org and Account are plain names here, not joined records as in LogEntry, and so carry no
// NoColumn.
const Description& ShortLogEntry::Describe() {
  using R = ShortLogEntry;
  static const Description d = MakeDescription<R>("ShortLogEntry", {
      DS_FIELD(ID),
      DS_FIELD(Org),
      DS_FIELD(Account),
      DS_FIELD(Msg),
      DS_FIELD(TraceID),
      DS_FIELD(Created),
  });
  return d;
}

// Inside the class the name Version means the data member, so the alias has to say ds::Version.
// The Version field is described by hand from its offset and type; if the member's type changes,
// the std::string given here must change with it.
const Description& Version::Describe() {
  using R = ds::Version;
  static const Description d = MakeDescription<R>("Version", {
      DS_FIELD(ID),
      // The member shares its record's name: &Version::Version would name
      // the constructor.
      detail::BuildField("Version", "", {}, offsetof(R, Version), TypeOf<std::string>()),
      DS_FIELD(UID),
      DS_FIELD(UpdatedAt),
  });
  return d;
}

}  // namespace tulmar::ds
