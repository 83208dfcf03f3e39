// The ACME account repository on the real schema: the key pair read only by
// the insecure read, kept or replaced on update, the columns an update
// writes, the organisation scope, the MAC key never stored, the delete
// batch, and request values that never change the statement.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dbl/acme.h"
#include "dbl/dbl.h"
#include "dbl/sqlquery.h"
#include "dbl_test_util.h"
#include "ds/json.h"
#include "schema_db.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;
using Sent = testing::SentStatement;

constexpr char kKey[] = "-----BEGIN PRIVATE KEY-----\nQUNNRS1BQ0NPVU5ULUtFWQ==\n-----END PRIVATE KEY-----\n";

class AcmeRepoTest : public testing::LoggedReposTest {
 protected:
  static void SetUpTestSuite() { SetUpLogged("SELECT 1", 3); }
  void SetUp() override {
    LoggedReposTest::SetUp();
    EXPECT_EQ(SQL("TRUNCATE acme, ownerships, certificates_tls, certificates_location_db_acme RESTART IDENTITY; "
                  "SELECT 'ok'"),
              "ok");
  }
  static acme& Repo() { return db().Acme; }

  // Upsert in a transaction of its own, made by account 1 of `org`.
  static helpers::Res<ds::ACMEAccount> Save(const ds::ACMEAccount& a, int64_t org = 5) {
    helpers::Res<ds::ACMEAccount> out(Error::New("not run"));
    const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome {
      out = tx.Acme.Upsert(1, org, a);
      return {0, nullptr, out.err()};
    });
    EXPECT_EQ(o.err.text(), out.err().text());
    return out;
  }
  static std::string Stored(int64_t id) {
    return SQL(
        fmt::format("SELECT concat_ws('|', name, dir_url, contact, tos_url, eab_required, eab_key, agent_id, "
                    "ca_status, caa_check, caa_ident, kid, key_pair) FROM acme WHERE id = {}",
                    id));
  }
};

ds::ACMEAccount Account(std::string name = "quellor-ca") {
  ds::ACMEAccount a;
  a.AgentID = 4;
  a.Name = std::move(name);
  a.DirUrl = "https://ca.quellor.example/directory";
  a.Contact = "mailto:ops@quellor.example";
  a.TOSurl = "https://ca.quellor.example/tos";
  a.EABRequired = true;
  a.EABKey = "eab-kid-1";
  a.EABHmac = "eab-mac-secret";
  a.CAStatus = "valid";
  a.CAACheck = true;
  a.CAAIdent = "ca.quellor.example";
  a.KID = "https://ca.quellor.example/acct/1";
  a.KeyPair = kKey;
  return a;
}

TEST_F(AcmeRepoTest, KeyPairIsReadOnlyByTheInsecureRead) {
  auto stored = Save(Account());
  ASSERT_TRUE(stored.ok()) << stored.err().text();
  const int64_t id = stored->ID;
  ASSERT_EQ(id, 1);
  EXPECT_EQ(SQL("SELECT key_pair FROM acme WHERE id = 1"), kKey);
  EXPECT_EQ(SQL("SELECT count(*) FROM ownerships WHERE resource_type = 'acmeaccount' AND resource_id = 1 AND "
                "org_id = 5 AND account_id = 1"),
            "1");
  const struct {
    std::string read;
    std::function<helpers::Res<ds::ACMEAccount>()> run;
    std::string key;
  } reads[] = {
      {"Upsert", [&] { return stored; }, ""},
      {"GetByIDSecure", [&] { return Repo().GetByIDSecure(5, id); }, ""},
      {"GetByIDInsecure", [&] { return Repo().GetByIDInsecure(5, id); }, kKey},
      {"GetAllSecure",
       [&]() -> helpers::Res<ds::ACMEAccount> {
         auto all = Repo().GetAllSecure();
         if (!all.ok()) return all.err();
         return (*all)->at(0);
       },
       ""},
      {"GetByQuerySecure",
       [&]() -> helpers::Res<ds::ACMEAccount> {
         auto page = Repo().GetByQuerySecure(5, NewQuery());
         if (!page.ok()) return page.err();
         EXPECT_EQ(page->Total, 1);
         return page->Items->at(0);
       },
       ""},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.read);
    auto got = r.run();
    ASSERT_TRUE(got.ok()) << got.err().text();
    ds::ACMEAccount want = Account();
    want.ID = id;
    want.KeyPair = r.key;
    want.EABHmac.clear();  // never stored
    want.CreatedAt = got->CreatedAt;
    want.UpdatedAt = got->UpdatedAt;
    EXPECT_TRUE(got->CreatedAt.has_value());
    EXPECT_EQ(*got, want);
    auto json = ds::Marshal(*got);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(json->find("eabHmac"), std::string::npos) << *json;
  }
}

TEST_F(AcmeRepoTest, UpdateWritesEveryColumnAndTheKeyPairOnlyWhenGiven) {
  ds::ACMEAccount a = Account();
  a.ID = Save(a).partial().ID;
  const std::string other = "-----BEGIN PRIVATE KEY-----\nT1RIRVI=\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string name;
    std::function<void(ds::ACMEAccount&)> change;
    std::string stored;
  };
  const std::string head =
      "renamed|https://ca.quellor.example/v2|mailto:ops@quellor.example|https://ca.quellor.example/tos-2|f|"
      "eab-kid-2|0|deactivated|f||https://ca.quellor.example/acct/2|";
  const Case cases[] = {
      {"without key pair keeps it", [](ds::ACMEAccount& x) { x.KeyPair.clear(); }, head + kKey},
      {"with key pair replaces it", [&](ds::ACMEAccount& x) { x.KeyPair = other; }, head + other},
      {"without key pair again", [](ds::ACMEAccount& x) { x.KeyPair.clear(); }, head + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ds::ACMEAccount next = a;
    next.Name = "renamed";
    next.DirUrl = "https://ca.quellor.example/v2";
    next.TOSurl = "https://ca.quellor.example/tos-2";
    next.EABRequired = false;
    next.EABKey = "eab-kid-2";
    next.AgentID = 0;
    next.CAStatus = "deactivated";
    next.CAACheck = false;
    next.CAAIdent = "";
    next.KID = "https://ca.quellor.example/acct/2";
    c.change(next);
    auto out = Save(next, 9);  // the organisation counts only for an insert
    ASSERT_TRUE(out.ok()) << out.err().text();
    EXPECT_EQ(out->Name, "renamed");
    EXPECT_EQ(out->KeyPair, "");
    EXPECT_EQ(Stored(a.ID), c.stored);
  }
  EXPECT_EQ(SQL("SELECT string_agg(org_id::text, ',') FROM ownerships"), "5");
  // A missing row is no error; the read back then finds nothing.
  ds::ACMEAccount missing = a;
  missing.ID = 42;
  EXPECT_TRUE(Save(missing).err().Is(ErrNoRows));
  EXPECT_EQ(SQL("SELECT count(*) FROM acme"), "1");
}

TEST_F(AcmeRepoTest, ReadsAreScopedToTheOrganisation) {
  const int64_t id = Save(Account(), 6).partial().ID;
  for (int64_t org : {5, 7}) {
    EXPECT_TRUE(Repo().GetByIDSecure(org, id).err().Is(ErrNoRows)) << org;
    EXPECT_TRUE(Repo().GetByIDInsecure(org, id).err().Is(ErrNoRows)) << org;
    auto page = Repo().GetByQuerySecure(org, NewQuery());
    ASSERT_TRUE(page.ok()) << page.err().text();
    EXPECT_EQ(page->Total, 0);
  }
  for (int64_t org : {0, 6}) {
    EXPECT_TRUE(Repo().GetByIDSecure(org, id).ok()) << org;
    auto insecure = Repo().GetByIDInsecure(org, id);
    ASSERT_TRUE(insecure.ok()) << org;
    EXPECT_EQ(insecure->KeyPair, kKey);
  }
  EXPECT_TRUE(Repo().GetByIDSecure(0, id + 1).err().Is(ErrNoRows));
}

TEST_F(AcmeRepoTest, DeleteRemovesTheOwnershipInTheSameBatchAndLeavesCertificates) {
  EXPECT_EQ(Repo().Delete(ds::ACMEAccount{}).text(), "missing primary key");
  ds::ACMEAccount a = Account();
  a.ID = Save(a).partial().ID;
  const int64_t kept = Save(Account("kept")).partial().ID;
  EXPECT_EQ(SQL("INSERT INTO certificates_tls (id, name, location_type) VALUES (1, 'acme-cert', 3);"
                "INSERT INTO certificates_location_db_acme (certificate_id, acme_id) VALUES (1, " +
                std::to_string(a.ID) + "); SELECT 'ok'"),
            "ok");
  const std::vector<Sent> sent = During([&] { EXPECT_FALSE(logged().Acme.Delete(a)); });
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) EXPECT_EQ(s.msg, "BatchQuery") << s.sql;
  EXPECT_EQ(SQL("SELECT string_agg(id::text, ',') FROM acme"), std::to_string(kept));
  EXPECT_EQ(SQL("SELECT string_agg(resource_id::text, ',') FROM ownerships"), std::to_string(kept));
  EXPECT_EQ(SQL("SELECT acme_id FROM certificates_location_db_acme"), std::to_string(a.ID));
}

TEST_F(AcmeRepoTest, KeyPairIsNoFilterAndRequestValuesNeverChangeTheStatement) {
  for (const std::string key : {"key_pair", "keyPair", "acme.key_pair", "key_pair[neq]", "eab_hmac", "eabHmac"}) {
    QueryParams p{{key, "x"}};
    EXPECT_EQ(NewQuery().PopulateFromRequest(p, "acme").text(), "invalid filter specified") << key;
  }
  QueryParams sortByKey{{"sort", "key_pair"}};
  EXPECT_EQ(NewQuery().PopulateFromRequest(sortByKey, "acme").text(), "invalid filter specified");

  std::vector<std::string> values = testing::HostileValues();
  values.emplace_back("x'); DROP TABLE acme; --");
  for (const std::string& v : values) ASSERT_TRUE(Save(Account(v)).ok()) << v;
  ExpectValuesKeepTheStatement("acme", values, [](DBL& d, const Query& q) {
    auto page = d.Acme.GetByQuerySecure(5, q);
    if (page.ok()) {
      for (const ds::ACMEAccount& a : *page->Items) EXPECT_EQ(a.KeyPair, "");
    }
    return page;
  });
}

}  // namespace
}  // namespace tulmar::dbl
