// The connection string, the pool settings the options give, and what every
// connection of the pool is set to.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <map>
#include <set>
#include <random>
#include <thread>

#include "dbl/dbl.h"
#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

using helpers::Duration;

// The keyword/value pairs libpq reads from a connection string, in order.
std::vector<std::pair<std::string, std::string>> Parse(const std::string& s) {
  std::vector<std::pair<std::string, std::string>> out;
  char* err = nullptr;
  // libpq allocates both the option array and the error text, so each branch below frees the one
  // it was given. err can still be null when parsing fails for want of memory, hence the check
  // before it is printed.
  PQconninfoOption* opts = PQconninfoParse(s.c_str(), &err);
  if (opts == nullptr) {
    ADD_FAILURE() << "parse failed: " << (err ? err : "");
    PQfreemem(err);
    return out;
  }
  // The array lists each keyword libpq knows and ends at a null keyword. A keyword the string
  // doesn't name has a null value and is left out. The order is that of libpq's own table,
  // whatever the string's order, which is why KeywordOrder scans the text itself.
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o)
    if (o->val != nullptr) out.emplace_back(o->keyword, o->val);
  PQconninfoFree(opts);
  return out;
}

// Reading a missing keyword through operator[] of the result gives an empty string, so a
// comparison with a non-empty value also proves that the keyword is present.
std::map<std::string, std::string> AsMap(const std::string& s) {
  auto pairs = Parse(s);
  return {pairs.begin(), pairs.end()};
}

// The keywords in the order the string names them.
std::vector<std::string> KeywordOrder(const std::string& s) {
  // Expects each value in single quotes and exactly one blank between pairs. For host='a' port='5'
  // the first '=' is at 4, the value starts at 6, its closing quote is at 7 and the next keyword
  // at 9. A backslash skips two characters, so an escaped quote doesn't end the value.
  std::vector<std::string> keys;
  size_t i = 0;
  while (i < s.size()) {
    const size_t eq = s.find('=', i);
    keys.push_back(s.substr(i, eq - i));
    i = eq + 2;  // past ='
    while (i < s.size() && s[i] != '\'') i += s[i] == '\\' ? 2 : 1;
    i += 2;  // past the closing quote and the blank
  }
  return keys;
}

TEST(ConnString, ValuesSurviveQuoting) {
  DBConfig cfg;
  cfg.Host = "db.example";
  cfg.User = "u";
  cfg.DBName = "name with blank";
  // The password holds a blank, a quote, a backslash and an equals sign, which all mean something
  // in connection string syntax. Parsing the string with libpq itself proves that the escaping is
  // undone to the same text.
  cfg.Password = "p a'ss\\w=rd";
  const std::string s = BuildConnString(cfg);
  auto m = AsMap(s);
  EXPECT_EQ(m["password"], "p a'ss\\w=rd");
  EXPECT_EQ(m["dbname"], "name with blank");
  EXPECT_EQ(m["host"], "db.example");
  // The test sets no port, so this is the default.
  EXPECT_EQ(m["port"], "5432");
  EXPECT_EQ(m["options"], "-c TimeZone=UTC -c DateStyle=ISO");
}

TEST(ConnString, SSLPairs) {
  struct Case {
    const char* name;
    std::string mode, key, cert, root;
    std::vector<std::string> want;
  };
  // These six keywords are expected in each case, in this order, even where the config leaves the
  // field at its default. An SSL keyword appears only when its setting is not empty, after the
  // six.
  const std::vector<std::string> base = {"host", "port", "user", "dbname", "password", "options"};
  auto with = [&](std::vector<std::string> extra) {
    auto v = base;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  const Case cases[] = {
      {"none", "", "", "", "", base},
      {"root only", "", "", "", "/ca.pem", with({"sslrootcert"})},
      {"mode only", "disable", "", "", "", with({"sslmode"})},
      {"all", "verify-full", "/k.pem", "/c.pem", "/ca.pem",
       with({"sslmode", "sslkey", "sslcert", "sslrootcert"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DBConfig cfg;
    cfg.SSLMode = c.mode;
    cfg.SSLKey = c.key;
    cfg.SSLCert = c.cert;
    cfg.SSLRoot = c.root;
    const std::string s = BuildConnString(cfg);
    // Compared through KeywordOrder, since AsMap would sort the keywords and hide a change of
    // order.
    EXPECT_EQ(KeywordOrder(s), c.want) << s;
    if (!c.root.empty()) {
      EXPECT_EQ(AsMap(s)["sslrootcert"], c.root);
    }
  }
}

TEST(PoolSettings, FromOptions) {
  // A string that names only a host shows what the pool falls back to. The cases below compare
  // with these values instead of fixed numbers.
  const PoolConfig defaults = *ParseConfig("host=x");
  struct Case {
    const char* name;
    int open, idle;
    Duration life, idleTime;
    int32_t wantMax, wantMin;
    Duration wantLife, wantIdleTime;
  };
  const Duration h{Duration::kHour}, m{Duration::kMinute};
  // An idle count of 0 is a setting and is passed on, while -1 leaves the pool's default in place.
  // An empty or negative duration keeps the default too, so only a positive one, such as the hour
  // and the minute, replaces it.
  const Case cases[] = {
      {"options' defaults", 15, 5, {}, {}, 15, 5, defaults.MaxConnLifetime, defaults.MaxConnIdleTime},
      {"idle 0", 15, 0, {}, {}, 15, 0, defaults.MaxConnLifetime, defaults.MaxConnIdleTime},
      {"idle -1 and open -1", -1, -1, {}, {}, defaults.MaxConns, defaults.MinConns,
       defaults.MaxConnLifetime, defaults.MaxConnIdleTime},
      {"durations set", 3, 1, h, m, 3, 1, h, m},
      {"negative durations", 3, 1, Duration{-1}, Duration{-1}, 3, 1, defaults.MaxConnLifetime,
       defaults.MaxConnIdleTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DBConfig cfg;
    cfg.MaxOpenConns = c.open;
    cfg.MaxIdleConns = c.idle;
    cfg.ConnMaxLifetime = c.life;
    cfg.ConnMaxIdleTime = c.idleTime;
    auto pc = BuildPoolConfig(cfg);
    ASSERT_TRUE(pc.ok()) << pc.err().text();
    EXPECT_EQ(pc->MaxConns, c.wantMax);
    EXPECT_EQ(pc->MinConns, c.wantMin);
    EXPECT_EQ(pc->MaxConnLifetime, c.wantLife);
    EXPECT_EQ(pc->MaxConnIdleTime, c.wantIdleTime);
  }
  // These pin the fallback values themselves, which the loop can't do because it compares them
  // with each other. For MaxConns only a lower bound is checked.
  EXPECT_EQ(defaults.MinConns, 0);
  EXPECT_EQ(defaults.MaxConnLifetime, h);
  EXPECT_GE(defaults.MaxConns, 4);
}

TEST(DBLInit, ErrorsComeBackUnchangedAndLeaveTheHandleEmpty) {
  DBConfig noPool;
  noPool.MaxOpenConns = 0;
  DBConfig badString;
  // The explicit length of 4 keeps the NUL and the c after it in the std::string. Without it the
  // literal would end at "ab" and the password would be harmless.
  badString.Password = std::string("ab\0c", 4);  // cut at the NUL: the quote never closes
  char* perr = nullptr;
  // The expected message is taken from libpq itself, so the test doesn't depend on the wording of
  // the installed library.
  PQconninfoOption* o = PQconninfoParse(BuildConnString(badString).c_str(), &perr);
  // Must stop here if parsing succeeds: perr would stay null, and a std::string can't be built
  // from null.
  ASSERT_EQ(o, nullptr);
  // Copied before libpq's buffer is freed. The loop after it drops the newlines at the end,
  // because the error text from Init is expected without them.
  std::string parserText = perr;
  PQfreemem(perr);
  while (!parserText.empty() && parserText.back() == '\n') parserText.pop_back();

  struct Case {
    const char* name;
    DBConfig cfg;
    std::string want;
  };
  const Case cases[] = {
      {"pool refuses 0 connections", noPool, "max connections must be greater than 0"},
      {"parser", badString, parserText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DBL d;
    helpers::Error err = d.Init(c.cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
    // No cause means that the error was passed on as it came, not wrapped in another one.
    EXPECT_FALSE(err.cause());
    // After a failed Init the handle has neither pool nor name, so asking for a lock gives the
    // "not initialized" error instead of using a null pool.
    EXPECT_EQ(d.db, nullptr);
    EXPECT_EQ(d.dbName, "");
    EXPECT_FALSE(d.IsConnected());
    EXPECT_EQ(d.AcquireAdvisoryLock(LockDeploy).err().text(), "DB not initialized");
  }
}

class Conn : public testsupport::DatabaseTest {};

TEST_F(Conn, UnreachableServerDoesNotFailInit) {
  // Port 1 of the loopback: refused at once.
  DBConfig cfg = testing::ConfigFor(Conninfo());
  cfg.Host = "127.0.0.1";
  cfg.Port = 1;
  DBL d;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. Init doesn't
  // need a reachable server; the failure shows at the first use of a connection, here the lock.
  ASSERT_FALSE(d.Init(cfg));
  EXPECT_FALSE(d.IsConnected());
  auto lock = d.AcquireAdvisoryLock(LockDeploy);
  // rfind with position 0 tests for a prefix. The rest of the text comes from the connection
  // attempt and is left open.
  EXPECT_EQ(lock.err().text().rfind("failed to acquire DB connection: ", 0), 0u) << lock.err().text();
  d.Close();
}

TEST_F(Conn, PasswordWithBlankQuoteAndBackslashConnects) {
  std::random_device rd;
  // Roles belong to the whole cluster, not to one database, so the process id and a random number
  // keep parallel runs from choosing the same name.
  const std::string role = fmt::format("tulmar_pw_{}_{:08x}", getpid(), rd());
  const std::string password = "p a'ss\\w=rd";
  // In the SQL literal the quote is doubled and the backslash stands for itself, so the role gets
  // exactly the text in `password`.
  ASSERT_TRUE(testsupport::QueryValue(
                  Conninfo(), fmt::format("CREATE ROLE {} LOGIN PASSWORD 'p a''ss\\w=rd'", role))
                  .ok());
  DBConfig cfg = testing::ConfigFor(Conninfo());
  cfg.User = role;
  cfg.MaxIdleConns = 0;

  cfg.Password = password;
  DBL good;
  ASSERT_FALSE(good.Init(cfg));
  EXPECT_EQ(AsMap(BuildConnString(cfg))["password"], password);
  std::string user;
  // The server's own answer shows that the login was made as the new role.
  ASSERT_FALSE(good.db->QueryRow(Context(), "SELECT current_user").Scan(&user));
  EXPECT_EQ(user, role);
  good.Close();

  // The cluster checks passwords: a near miss is refused.
  cfg.Password = "p a'ss\\w=rd ";
  DBL bad;
  ASSERT_FALSE(bad.Init(cfg));
  // The wrong password differs by one blank at its end, so a builder that trimmed values would log
  // in here. The refusal also gives the successful login above its meaning: a server that accepted
  // any password would prove nothing.
  auto r = bad.db->Exec(Context(), "SELECT 1");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.err().text().find("password authentication failed"), std::string::npos)
      << r.err().text();
  bad.Close();

  // Dropping the test's database would not remove the role, so it is dropped by name.
  ASSERT_TRUE(testsupport::QueryValue(Conninfo(), "DROP ROLE " + role).ok());
}

TEST_F(Conn, EveryConnectionOfAFullPoolRunsInUTCWithISODates) {
  DBConfig cfg = testing::ConfigFor(Conninfo());
  DBL d;
  ASSERT_FALSE(d.Init(cfg));
  const Context ctx;
  // Holding each connection forces the pool to supply another one on the next turn. If they were
  // released, one connection could serve all 15 turns.
  std::vector<std::unique_ptr<Connection>> held;
  std::set<std::string> pids;
  for (int i = 0; i < 15; ++i) {
    auto c = d.db->Acquire(ctx);
    ASSERT_TRUE(c.ok()) << c.err().text();
    std::string tz, style, pid;
    ASSERT_FALSE((*c)->QueryRow(ctx, "SHOW TimeZone").Scan(&tz));
    ASSERT_FALSE((*c)->QueryRow(ctx, "SHOW DateStyle").Scan(&style));
    ASSERT_FALSE((*c)->QueryRow(ctx, "SELECT pg_backend_pid()::text").Scan(&pid));
    EXPECT_EQ(tz, "UTC");
    // The connection string sets only ISO. The second part is the order of day and month, which
    // stays as the server has it.
    EXPECT_EQ(style, "ISO, MDY");
    pids.insert(pid);
    held.push_back(std::move(*c));
  }
  // Fifteen different backend ids prove that the settings were read on fifteen separate server
  // sessions.
  EXPECT_EQ(pids.size(), 15u);
  EXPECT_EQ(d.db->Stat().AcquiredConns, 15);
  // The connections are given back before the pool they came from is closed.
  held.clear();
  d.Close();
}

}  // namespace
}  // namespace tulmar::dbl
