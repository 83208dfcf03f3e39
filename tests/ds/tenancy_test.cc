// Records of tenancy, accounts, sessions, tokens and audit: tables and
// columns, the JSON documents peers and the API see, and the two record
// operations (IsMember, SetKey).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ds/agents.h"
#include "ds/json.h"
#include "ds/tag.h"
#include "ds/tenancy.h"

#include "fixture.h"

namespace tulmar::ds {
namespace {

// An empty Account, Org and Role as every joined field writes them.
constexpr std::string_view kRole = R"({"id":0,"name":"","orgId":0,"description":"","accessRights":null})";
// The text is put together from kRole, which is a compile-time constant and so is ready before
// this string is built. An empty account writes null for its times, whereas the empty role inside
// leaves its times out.
const std::string kAccount =
    R"({"id":0,"name":"","accountType":0,"email":"","uid":"","password":"","salt":"","locked":false,)"
    R"("mfaEnabled":false,"attributes":null,"createdAt":null,"updatedAt":null,"role":)" +
    std::string(kRole) + "}";
// An organisation without an identity provider still writes a complete idp object of empty values,
// while its unset account list is null.
const std::string kOrg =
    R"({"id":0,"name":"","locked":false,"accessTTL":"0s","refreshTTL":"0s","requireMFA":false,)"
    R"("createdAt":null,"updatedAt":null,"accounts":null,"idp":{"id":0,"orgId":0,"clientId":"",)"
    R"("clientSecret":"","baseURL":"","scopes":"","identifier":"","roleRequired":false,"createdAt":null,)"
    R"("updatedAt":null,"uidToRoles":null}})";

// Pins the table name and stored columns of each record. Joined members are not columns: Org lists
// neither its accounts nor its idp, and Session lists no role_bound. The column id_p_refresh_token
// is spelled unlike its JSON key idpRefreshToken, so a change to the naming rule would show here.
TEST(Tenancy, TablesAndColumns) {
  using V = std::vector<std::string_view>;
  const struct {
    const Description& d;
    std::string_view table;
    V columns;
  } cases[] = {
      {Org::Describe(), "orgs",
       {"id", "name", "locked", "access_ttl", "refresh_ttl", "require_mfa", "created_at", "updated_at"}},
      {Account::Describe(), "accounts",
       {"id", "name", "account_type", "email", "uid", "password", "salt", "locked", "mfa_enabled", "attributes",
        "created_at", "updated_at"}},
      {Role::Describe(), "roles", {"id", "name", "org_id", "description", "created_at", "updated_at"}},
      {Perm::Describe(), "perms",
       {"id", "resource_type", "account_id", "org_id", "read", "write", "created_at", "updated_at"}},
      {Ownership::Describe(), "ownerships",
       {"id", "resource_type", "resource_id", "account_id", "org_id", "created_at", "updated_at"}},
      {IDP::Describe(), "idps",
       {"id", "org_id", "client_id", "client_secret", "base_url", "scopes", "identifier", "role_required",
        "created_at", "updated_at"}},
      // The MFA secrets are read and written by statements of their own.
      {MFASettings::Describe(), "account_mfa_settings", {"account_id"}},
      {Session::Describe(), "sessions",
       {"id", "uid", "account_id", "org_id", "label", "state_token", "id_p_refresh_token", "kid", "kind", "expire",
        "home_org_id", "impersonate"}},
      {PrivateToken::Describe(), "private_tokens", {"id", "name", "token", "created_at", "updated_at"}},
      {SharedToken::Describe(), "shared_tokens",
       {"id", "name", "token", "private_token_id", "owner_org_id", "created_at", "updated_at"}},
      {Key::Describe(), "keys", {"id", "priv_key", "created_at"}},
      {LogEntry::Describe(), "log_entries",
       {"id", "trace_id", "key_type", "key_id", "msg", "account_id", "org_id", "client_ip", "severity", "session_id",
        "created_at"}},
      {Version::Describe(), "versions", {"id", "version", "uid", "updated_at"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.table(), c.table) << c.d.name();
    EXPECT_EQ(c.d.columns(), c.columns) << c.d.name();
  }
  // The static Table() shortcut has to agree with the table name in the description.
  EXPECT_EQ(Org::Table(), "orgs");
  EXPECT_EQ(MFASettings::Table(), "account_mfa_settings");
  EXPECT_EQ(Version::Table(), "versions");
  for (const Description* d : {&AccessRight::Describe(), &UIDToRole::Describe(), &CustomSession::Describe(),
                               &WhoAmI::Describe(), &ShortLogEntry::Describe(), &Transfer::Describe()})
    EXPECT_EQ(d->table(), "") << d->name();
}

// Joined and computed fields: which are filter keys and which result column
// fills them.
TEST(Tenancy, JoinedFieldsAndResultColumns) {
  // Each row states three separate properties. RevokeTokens is neither a filter key nor filled
  // from a result, RoleBound is filled but cannot be filtered on, and IDP is both. Changing one
  // property must not shift the others.
  const struct {
    const Description& d;
    std::string_view field;
    bool filter;
    bool result;
    std::string_view column;  // exact result column, "" for a loose match
  } cases[] = {
      {Org::Describe(), "IDP", true, true, "idp"},
      {Org::Describe(), "Accounts", true, true, ""},
      {IDP::Describe(), "UIDToRoles", true, true, "uid_to_roles"},
      {Session::Describe(), "RoleBound", false, true, "role_bound"},
      {Session::Describe(), "IDPRefreshToken", true, true, "id_p_refresh_token"},
      {Session::Describe(), "Role", true, true, ""},
      {Perm::Describe(), "RevokeTokens", false, false, ""},
      {MFASettings::Describe(), "MFASecret", false, true, ""},
  };
  for (const auto& c : cases) {
    const Field* f = c.d.FindField(c.field);
    // An unknown field name ends the test here, before the pointer is used.
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->IsFilterKey(), c.filter) << c.d.name() << "." << c.field;
    EXPECT_EQ(f->TakesResultColumn(), c.result) << c.d.name() << "." << c.field;
    // A row with an empty column expects a loose match, so ExactColumn() must be true exactly
    // where a column name is given.
    EXPECT_EQ(f->ExactColumn(), !c.column.empty()) << c.d.name() << "." << c.field;
    if (!c.column.empty()) {
      EXPECT_EQ(f->column, c.column) << c.d.name() << "." << c.field;
    }
  }
  // A loosely matched field still has a column name, even though MFASettings lists only account_id
  // among its table columns.
  EXPECT_EQ(MFASettings::Describe().FindField("MFASecret")->column, "mfa_secret");
}

// A permission with no ID and no times leaves those keys out, so the document starts with
// resourceType. False flags are still written, and so are the empty account and org.
TEST(Tenancy, PermWithoutIDAndTimes) {
  Perm p;
  p.ResourceType = "agent";
  p.AccountID = 4;
  p.OrgID = 2;
  p.Read = true;
  EXPECT_EQ(Marshal(p).value(),
            R"({"resourceType":"agent","accountId":4,"orgId":2,"read":true,"write":false,"revokeTokens":false,)"
            R"("account":)" + kAccount + R"(,"org":)" + kOrg + "}");
  // Once set, the ID and creation time appear. The first eight characters are just {"id":9, which
  // shows that the ID comes first.
  p.ID = 9;
  p.CreatedAt = At(1709647629);
  p.RevokeTokens = true;
  const std::string j = Marshal(p).value();
  EXPECT_EQ(j.substr(0, 8), R"({"id":9,)");
  // In this run of text createdAt is followed directly by account, so it also proves that the
  // unset updatedAt is left out.
  EXPECT_NE(j.find(R"("revokeTokens":true,"createdAt":"2024-03-05T14:07:09Z","account":)"), std::string::npos) << j;
}

TEST(Tenancy, MFASettingsWritesOnlyTheAccount) {
  // All four members are filled, in the order account, secret, pending secret, time. Only the
  // account may reach the JSON, so any other key in the output fails the comparison.
  MFASettings m{5, "secret", "pending", At(1709647629)};
  EXPECT_EQ(Marshal(m).value(), R"({"accountId":5})");
  // Nor are the secrets ever read from JSON.
  auto back = Unmarshal<MFASettings>(R"({"accountId":6,"MFASecret":"x","mfaPendingSecret":"y"})");
  ASSERT_TRUE(back.ok()) << back.err().text();
  // Secret keys in the input are skipped without an error: the account becomes 6 and the other
  // members stay unset.
  EXPECT_EQ(*back, (MFASettings{6, std::nullopt, std::nullopt, std::nullopt}));
}

// RoleBound is filled from a query result but belongs to neither direction of the JSON. The test
// sets it and looks for its absence, then sends it in and expects it to be ignored.
TEST(Tenancy, SessionNeverWritesRoleBound) {
  Session s;
  s.ID = 3;
  s.UID = "s-1";
  s.AccountID = 4;
  s.OrgID = 2;
  s.Label = "ui";
  s.IDPRefreshToken = "r";
  s.Kid = 1;
  s.Kind = SessionKind::APIToken;
  // 5000000 nanoseconds are 5 milliseconds, so the time prints as 09.005Z with its leading zeros
  // kept.
  s.Expire = At(1709647629, 5000000);
  s.RoleBound = true;  // as a read with role_bound true leaves it
  s.HomeOrgID = 1;
  s.Impersonate = true;
  // The joined org, account and role were not loaded, yet each is written as a full empty document
  // between the session's own keys.
  const std::string want =
      R"({"id":3,"uid":"s-1","accountId":4,"orgId":2,"label":"ui","stateToken":"","idpRefreshToken":"r","kid":1,)"
      R"("kind":2,"expire":"2024-03-05T14:07:09.005Z","org":)" +
      kOrg + R"(,"account":)" + kAccount + R"(,"role":)" + std::string(kRole) +
      R"(,"homeOrgId":1,"impersonate":true})";
  EXPECT_EQ(Marshal(s).value(), want);
  // Both spellings of the key are tried, because decoding ignores letter case and either one could
  // otherwise match the field.
  auto back = Unmarshal<Session>(R"({"RoleBound":true,"roleBound":true,"kind":2})");
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->RoleBound);
  // The number 2 stands for the API token kind, which ties the JSON value to its display text.
  EXPECT_EQ(String(back->Kind), "API Token");
}

// Records whose keys are the field names, and keys that break the usual
// lower camel case.
TEST(Tenancy, GoldenDocuments) {
  // The three bytes 30 82 01 fill exactly four base64 characters, MIIB, so no padding appears in
  // the expected document.
  Key k{12, Bytes(std::string("\x30\x82\x01", 3)), At(1709647629)};
  // The last member is an unset time. Version writes it as null, unlike Perm, which drops the key.
  Version v{1, "7.6.0", "inst-1", std::nullopt};
  CustomSession cs{"720h", "ci", 3};
  ShortLogEntry sl{8, "acme", "ops", "agent <a1> created", "t-1", At(0)};
  Transfer tr{2, 5};
  WhoAmI w;
  // A list that is present but empty is written as [], while attachedOrgs, which is left unset, is
  // written as null. Readers can tell the two apart.
  w.Perms = std::vector<Perm>{};
  // The expected document has no key for this flag when it is false.
  w.IntermediateLogin = false;
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {Marshal(k).value(), R"({"ID":12,"PrivKey":"MIIB","CreatedAt":"2024-03-05T14:07:09Z"})"},
      {Marshal(v).value(), R"({"ID":1,"Version":"7.6.0","UID":"inst-1","UpdatedAt":null})"},
      {Marshal(cs).value(), R"({"Expire":"720h","Label":"ci","RoleID":3})"},
      {Marshal(sl).value(),
       R"({"ID":8,"Org":"acme","Account":"ops","Msg":"agent \u003ca1\u003e created","TraceID":"t-1",)"
       R"("Created":"1970-01-01T00:00:00Z"})"},
      {Marshal(tr).value(), R"({"orgID":2,"privateTokenID":5})"},
      {Marshal(w).value(), R"({"account":)" + kAccount + R"(,"org":)" + kOrg +
                               R"(,"attachedOrgs":null,"permissions":[],)"
                               R"("impersonation":{"active":false,"homeOrgId":0}})"},
      {Marshal(Credentials{"acme", "ui", ""}).value(), R"({"org":"acme","label":"ui"})"},
      {Marshal(MFACodeRequest{"123456", 0}).value(), R"({"code":"123456"})"},
      {Marshal(UIServerSSOResponse{2, true, "https://idp/login", "st", ""}).value(),
       R"({"orgId":2,"hasIdp":true,"loginURL":"https://idp/login","stateToken":"st"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Field-name keys read back, letter case ignored.
  auto back = Unmarshal<Version>(R"({"id":1,"version":"7.6.1","UID":"inst-2","UpdatedAt":"2024-03-05T14:07:09Z"})");
  ASSERT_TRUE(back.ok()) << back.err().text();
  // The keys id and version were given in lower case, though Version writes them as ID and
  // Version. All four members must still arrive.
  EXPECT_EQ(*back, (Version{1, "7.6.1", "inst-2", At(1709647629)}));
  // A key document without CreatedAt is accepted too; the base64 text must turn back into the same
  // bytes.
  auto key = Unmarshal<Key>(R"({"ID":12,"PrivKey":"MIIB"})");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->PrivKey, k.PrivKey);
}

// The input is also the expected output, so it has to use the writer's own form: the account's
// missing time is given as null, and the role's missing updatedAt has no key at all.
TEST(Tenancy, AccountRoundTripsAttributes) {
  const std::string in =
      R"({"id":4,"name":"ops","accountType":2,"email":"o@x","uid":"","password":"","salt":"","locked":false,)"
      R"("mfaEnabled":true,"attributes":{"theme":"dark","n":[1,2]},"createdAt":"2024-03-05T14:07:09Z",)"
      R"("updatedAt":null,"role":{"id":1,"name":"admin","orgId":2,"description":"","createdAt":"2024-03-05T14:07:09Z",)"
      R"("accessRights":[{"resourceType":"agent","read":true,"write":false}]}})";
  auto a = Unmarshal<Account>(in);
  ASSERT_TRUE(a.ok()) << a.err().text();
  EXPECT_EQ(a->AccountType, AccountType::Org);
  // Attributes keep the JSON text as received. The key theme stays ahead of n, in contrast to a
  // member that is decoded and then written with sorted keys.
  EXPECT_EQ(a->Attributes.text, R"({"theme":"dark","n":[1,2]})");
  EXPECT_EQ(a->Role.AccessRights->at(0), (AccessRight{"agent", true, false}));
  EXPECT_EQ(Marshal(*a).value(), in);
}

// Membership is decided by comparing account IDs in the loaded list. With no list loaded the
// answer is false, not an error, so a caller cannot tell "not a member" from "not loaded".
TEST(Tenancy, IsMember) {
  Org o;
  EXPECT_FALSE(o.IsMember(0)) << "no accounts loaded";
  // Two empty accounts are made first and then numbered 4 and 9. Since neither keeps the ID 0,
  // asking for 0 must give false.
  o.Accounts = std::vector<Account>(2);
  (*o.Accounts)[0].ID = 4;
  (*o.Accounts)[1].ID = 9;
  const struct {
    int64_t id;
    bool want;
  } cases[] = {{4, true}, {9, true}, {5, false}, {0, false}};
  for (const auto& c : cases) EXPECT_EQ(o.IsMember(c.id), c.want) << c.id;
}

// SetKey stores the lower-cased record name as the key type and the record's ID as the key ID. It
// accepts the record as a value, a pointer, a pointer to a pointer or a Ptr, and these forms must
// give the same result.
TEST(LogEntry, SetKey) {
  Tag tag;
  tag.ID = 7;
  // A named pointer is needed so that its own address can be passed as a pointer to a pointer.
  Tag* tag_ptr = &tag;
  Agent agent;
  agent.ID = 11;
  List<Tag> tags = std::vector<Tag>{tag};
  Ptr<Agent> agent_ref(agent);
  Transfer no_id{2, 3};  // a record without an ID field
  ShortLogEntry short_entry;
  short_entry.ID = 13;

  // The forms differ in type, so each row passes its argument as void* and casts it back in a
  // lambda. The lambdas are stored as plain function pointers and can capture nothing; the cast
  // must match the type of the object in the arg column.
  const struct {
    std::string_view name;
    void (*apply)(LogEntry&, void*);
    void* arg;
    std::string_view type;
    int64_t id;
  } cases[] = {
      {"pointer to tag", [](LogEntry& e, void* a) { e.SetKey(static_cast<Tag*>(a)); }, &tag, "tag", 7},
      {"tag value", [](LogEntry& e, void* a) { e.SetKey(*static_cast<Tag*>(a)); }, &tag, "tag", 7},
      {"pointer to pointer", [](LogEntry& e, void* a) { e.SetKey(static_cast<Tag**>(a)); }, &tag_ptr, "tag", 7},
      {"agent", [](LogEntry& e, void* a) { e.SetKey(*static_cast<Agent*>(a)); }, &agent, "agent", 11},
      {"Ptr to agent", [](LogEntry& e, void* a) { e.SetKey(*static_cast<Ptr<Agent>*>(a)); }, &agent_ref, "agent",
       11},
      {"null pointer keeps the id", [](LogEntry& e, void*) { e.SetKey(static_cast<const Tag*>(nullptr)); }, nullptr,
       "tag", 99},
      {"list", [](LogEntry& e, void* a) { e.SetKey(*static_cast<List<Tag>*>(a)); }, &tags, "", 99},
      {"record without ID", [](LogEntry& e, void* a) { e.SetKey(*static_cast<Transfer*>(a)); }, &no_id, "transfer",
       99},
      {"short log entry", [](LogEntry& e, void* a) { e.SetKey(static_cast<ShortLogEntry*>(a)); }, &short_entry,
       "shortlogentry", 13},
      {"nil", [](LogEntry& e, void*) { e.SetKey(nullptr); }, nullptr, "before", 99},
  };
  for (const auto& c : cases) {
    // The entry is filled beforehand so that untouched members can be seen. A null Tag pointer
    // changes only the type and leaves 99; a list clears the type and leaves 99; nullptr leaves
    // both "before" and 99.
    LogEntry e;
    e.KeyType = "before";
    e.KeyID = 99;
    c.apply(e, c.arg);
    EXPECT_EQ(e.KeyType, c.type) << c.name;
    EXPECT_EQ(e.KeyID, c.id) << c.name;
  }
}

// The error path uses the JSON key and not the field name, as in Org.id. A bad duration has its
// own wording, which quotes the refused value.
TEST(Tenancy, BadInputIsRefused) {
  const struct {
    std::string_view json;
    std::string_view error;
  } cases[] = {
      {R"({"id":"7"})", "json: cannot unmarshal string into Org.id of type int"},
      {R"({"id":1.5})", "json: cannot unmarshal number with a fraction into Org.id of type int"},
      {R"({"accounts":{"id":1}})", "json: cannot unmarshal object into Org.accounts of type list"},
      {R"({"accessTTL":true})", "Org.accessTTL: invalid duration true"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Org>(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.err().text(), c.error) << c.json;
    // After a failure the partial result must equal a default Org, so a caller that overlooks the
    // error finds no half-filled record.
    EXPECT_EQ(r.partial(), Org{}) << "nothing handed on for " << c.json;
  }
  // Numbers without a name decode unchanged and print the fallback.
  auto e = Unmarshal<LogEntry>(R"({"severity":7})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(static_cast<int64_t>(e->Severity), 7);
  EXPECT_EQ(SeverityText(e->Severity), "Unknown");
  auto s = Unmarshal<Session>(R"({"kind":0})");
  ASSERT_TRUE(s.ok());
  // The kind 0 has no name of its own, so it decodes without error and only its text falls back to
  // Unknown.
  EXPECT_EQ(String(s->Kind), "Unknown");
  auto a = Unmarshal<Account>(R"({"accountType":9})");
  ASSERT_TRUE(a.ok());
  // An account type outside the named values keeps its number, so 9 is not replaced by a default.
  EXPECT_EQ(static_cast<int64_t>(a->AccountType), 9);
}

}  // namespace
}  // namespace tulmar::ds
