// The option lists of the agent, router, API gateway and UI server, their
// hooks as ParseFlags runs them for each type, the value parsers, the old
// names of the UI server and the values found on the host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "fixture.h"

namespace tulmar::args {
namespace {

using ::testing::HasSubstr;
using V = std::vector<std::string>;

// Collects the names of the options that pick accepts, in list order, so comparisons with the
// result check the order of the list too. Because pick is a plain function pointer, lambdas passed
// here can't capture anything.
std::vector<std::string> Names(const std::vector<Arg*>& list, bool (*pick)(const Arg&)) {
  std::vector<std::string> out;
  for (const Arg* a : list)
    if (pick(*a)) out.push_back(a->Name);
  return out;
}

TEST_F(ArgsTest, ListsOfEveryType) {
  const struct {
    std::string_view type;
    size_t size;
    std::string_view first, last;
  } cases[] = {
      {"agent", 66, "nats-token", "maintenance-file"}, {"router", 68, "nats-token", "maint-file"},
      {"api-gw", 34, "nats-token", "compile-timeout"}, {"tulmar", 73, "nats-token", "autoremove-routers"},
      {"ui-server", 45, "http-host", "generate-config"},
  };
  // Gathers the records of all five types by address, so a record shared by several types counts
  // once. The lists hold 66 + 68 + 34 + 73 + 45 = 286 entries, but the set ends at 173, which
  // means that 113 entries repeat a record already counted.
  std::set<const Arg*> records;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto& list = optionList(c.type);
    ASSERT_EQ(list.size(), c.size);
    EXPECT_EQ(list.front()->Name, c.first);
    EXPECT_EQ(list.back()->Name, c.last);
    EXPECT_EQ(argsByName().at(std::string(c.type)).size(), c.size);  // no name twice
    for (const Arg* a : list) {
      records.insert(a);
      EXPECT_EQ(flagDescriptions().at(fmt::format("{}_{}", c.type, a->Name)), a->shortDescr);
    }
  }
  EXPECT_EQ(records.size(), 173u);
  // The own part of the agent list starts with the cache server's address,
  // whose set hook must run before those of the invalidation options.
  const auto& agent = optionList("agent");
  // These indexes follow directly after the first 25 options, so an option added ahead of them
  // moves these positions, and one added at the front of the router's list moves those checked
  // below.
  EXPECT_EQ((V{agent[25]->Name, agent[26]->Name, agent[27]->Name, agent[28]->Name}),
            (V{"quellor-host", "quellor-port", "quellor-invalidation-host", "quellor-invalidation-port"}));
  // ns stands ahead of soa-master-ns, which takes its value when not given: -ns=ns1 alone sets
  // both.
  EXPECT_EQ(optionList("router")[25]->Name, "ns");
  EXPECT_EQ(optionList("router")[26]->Name, "soa-master-ns");
}

// Pins which options carry each mark, by name and in list order. The order is each type's own:
// latitude comes before longitude for the agent and after it for the router, though both types
// share the two records. A new option with one of these marks has to be added here at its place in
// the list.
TEST_F(ArgsTest, OverridableHiddenAndSkippedPerType) {
  auto overridable = [](const Arg& a) { return a.Overridable; };
  EXPECT_EQ(Names(optionList("agent"), overridable),
            (V{"log", "log-timestamp", "quellor-invalidation-host", "quellor-invalidation-port", "status-rate",
               "hb-rate", "latitude", "longitude", "ipv4", "ipv6", "stats-interval", "quellor-invalidation-tls",
               "quellor-invalidation-tls-verify", "util-nics", "util-samples", "max-backups", "read-only",
               "secure-create-fs-perms", "secure-create-fs-group", "stats-filter", "domain-stats", "base-url",
               "cname", "max-mbps-hard", "nic-max-mbps", "score-file", "maintenance-file"}));
  EXPECT_EQ(Names(optionList("router"), overridable),
            (V{"log", "log-timestamp", "ns", "soa-master-ns", "secure-create-fs-perms", "hb-rate", "status-rate",
               "ipv4", "ipv6", "longitude", "latitude", "stats-interval", "endpoint-grace", "request-log",
               "http-proxy-headers", "soa-ttl", "soa-contact", "soa-refresh", "soa-retry", "soa-expire",
               "soa-minimum"}));
  EXPECT_EQ(Names(optionList("api-gw"), overridable), (V{"log", "log-timestamp"}));
  EXPECT_EQ(Names(optionList("ui-server"), overridable),
            (V{"trusted-origins", "hsts", "csp", "x-frame-options", "request-log", "compress", "cache", "api-hosts",
               "api-tls-allow-insecure", "secure-cookies", "cookie-domain", "browser-security-exclusions",
               "sso-org-hosts", "certificates", "log", "log-timestamp"}));

  // The private token is a secret like the passwords.
  auto hidden = [](const Arg& a) { return a.hideValue; };
  EXPECT_EQ(Names(optionList("agent"), hidden), (V{"nats-token", "private-token"}));
  EXPECT_EQ(Names(optionList("router"), hidden), (V{"nats-token", "private-token"}));
  EXPECT_EQ(Names(optionList("ui-server"), hidden), (V{"nats-token"}));
  auto skipped = [](const Arg& a) { return a.skip; };
  EXPECT_EQ(Names(optionList("agent"), skipped),
            (V{"config", "generate-config", "version", "default-qtx-show", "root-qtx-show"}));
  EXPECT_EQ(Names(optionList("ui-server"), skipped), (V{"version", "config", "generate-config"}));
  auto empty_ok = [](const Arg& a) { return a.allowEmpty; };
  // These two can be set to nothing, as in -csp=, whereas -static-path= fails with a missing
  // parameter.
  EXPECT_EQ(Names(optionList("ui-server"), empty_ok), (V{"csp", "x-frame-options"}));
}

TEST_F(ArgsTest, SharedAndSeparateRecords) {
  // Returns the address of a record, so the comparisons below ask whether two types use the same
  // object, not whether the contents match. A changed hook or mark on a shared record takes effect
  // for each type that uses it.
  auto rec = [](std::string_view type, std::string_view name) { return GetArgForName(name, type); };
  for (std::string_view name : {"hb-rate", "status-rate", "private-token", "tags", "latitude", "longitude", "ipv4",
                                "ipv6", "stats-interval", "load-from-disk", "secure-create-fs-perms"})
    EXPECT_EQ(rec("agent", name), rec("router", name)) << name;
  EXPECT_EQ(rec("agent", "secure-create-fs-perms"), rec("tulmar", "secure-create-fs-perms"));
  EXPECT_EQ(rec("router", "trusted-proxy-cidrs"), rec("api-gw", "trusted-proxy-cidrs"));
  EXPECT_EQ(rec("api-gw", "trusted-proxy-cidrs"), rec("ui-server", "trusted-proxy-cidrs"));
  for (std::string_view name : {"http-host", "http-port", "tls"})
    EXPECT_EQ(rec("api-gw", name), rec("ui-server", name)) << name;
  EXPECT_EQ(rec("ui-server", "compile-timeout"), rec("tulmar", "compile-timeout"));
  EXPECT_EQ(rec("api-gw", "compile-timeout"), rec("tulmar", "compile-timeout"));
  EXPECT_EQ(rec("ui-server", "nats-server"), rec("tulmar", "nats-server"));
  // The same name does not imply the same record: http-port is 8090 on the router and 8002 on the
  // API gateway, so each has one of its own.
  EXPECT_NE(rec("router", "http-port"), rec("api-gw", "http-port"));
  EXPECT_NE(rec("router", "request-log"), rec("ui-server", "request-log"));
  EXPECT_NE(rec("router", "https-port"), rec("ui-server", "https-port"));

  std::set<std::string> base_dirs;
  for (std::string_view type : {"agent", "router", "tulmar", "ui-server"})
    base_dirs.insert(flagDescriptions().at(fmt::format("{}_base-dir", type)));
  EXPECT_EQ(base_dirs.size(), 4u);
  EXPECT_EQ(flagDescriptions().at("agent_base-dir"), "Absolute path to base dir for generated files of the agent.");
  // The UI server and the API gateway use one http-port record, but the table of defaults has an
  // entry for each type and takes the UI server's 8080 from its own default.
  EXPECT_EQ(flagDefaults().at("ui-server_http-port"), "8080");
  EXPECT_EQ(flagDefaults().at("api-gw_http-port"), "8002");
  EXPECT_EQ(flagDefaults().at("agent_latitude"), "0");
  EXPECT_EQ(typeDefaults().size(), 1u);
}

TEST_F(ArgsTest, StatsFilterDefaultJoinsItsPatterns) {
  const std::string& filter = StatsFilterDefault();
  // 27 commas separate 28 patterns. The check of the middle includes the commas around its two
  // patterns, so it matches them whole and next to each other.
  EXPECT_EQ(std::count(filter.begin(), filter.end(), ','), 27);
  EXPECT_EQ(filter.rfind("CORE.uptime,CORE.sess_conn,", 0), 0u);
  EXPECT_THAT(filter, HasSubstr(",QBE.*.beresp_bodybytes,ACCT.*.total.is_healthy,"));
  EXPECT_THAT(filter, ::testing::EndsWith(",ACCT.*.total.backend_resp_bodybytes"));
  EXPECT_EQ(flagDefaults().at("agent_stats-filter"), filter);
}

// Blanks around an entry are trimmed and empty entries skipped, so " 3 , 1 ,,, 2" yields 3, 1, 2
// in the order given. An entry has to read as a decimal number before its sign matters, which is
// why -5 and x get different messages. 9223372036854775808 is one more than an int64_t holds and
// counts as not valid.
TEST_F(ArgsTest, CertificateIDs) {
  const struct {
    std::string_view text;
    std::vector<int64_t> want;
    std::string_view err;
  } cases[] = {
      {" 3 , 1 ,,, 2", {3, 1, 2}, ""},
      {"", {}, ""},
      {" , ", {}, ""},
      {"+4", {4}, ""},
      {"017", {17}, ""},  // decimal, never octal
      {"1,1", {}, "certificate ID 1 is listed more than once"},
      {"0", {}, "certificate ID must be a positive number, got 0"},
      {"-5", {}, "certificate ID must be a positive number, got -5"},
      {"x", {}, R"("x" is not a valid certificate ID)"},
      {"1, 0x10", {}, R"("0x10" is not a valid certificate ID)"},
      {"9223372036854775808", {}, R"("9223372036854775808" is not a valid certificate ID)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseCertificateIDs(c.text);
    EXPECT_EQ(got.err().text(), c.err);
    // The list can be read even when there is an error, and is then empty in these cases: "1,1"
    // doesn't leave the first 1 behind.
    EXPECT_EQ(got.partial(), c.want);
  }
}

// Hosts are normalised before they are stored or compared: outer blanks, a final dot and the port
// go, and letters become lower case. A dot may stand before the port or after it, so a.example,
// A.EXAMPLE:443. and A.Example.:8080 are all the same host, and mapping it twice is an error. Both
// sides of the equals sign must have text. An empty entry, as after a final comma, is skipped.
TEST_F(ArgsTest, SSOOrgHosts) {
  const struct {
    std::string_view text;
    TextMap<std::string> want;
    std::string_view err;
  } cases[] = {
      {" Login.Example.COM. = acme , sso.example.org:8443=other,", {{"login.example.com", "acme"},
                                                                     {"sso.example.org", "other"}}, ""},
      {"", {}, ""},
      {"[::1]:8443=local", {{"::1", "local"}}, ""},
      {"a.example=x,A.EXAMPLE:443.=y", {}, R"(host "a.example" is mapped more than once)"},
      {"a.example=x, A.Example.:8080=y", {}, R"(host "a.example" is mapped more than once)"},
      {"a=", {}, R"("a=" is not a valid host=organization mapping)"},
      {"=org", {}, R"("=org" is not a valid host=organization mapping)"},
      {"host-only", {}, R"("host-only" is not a valid host=organization mapping)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseSSOOrgHosts(c.text);
    EXPECT_EQ(got.err().text(), c.err);
    EXPECT_EQ(got.partial(), c.want);
  }
  const std::pair<std::string_view, std::string_view> hosts[] = {
      {"[::1]:8443", "::1"},
      {"[::1]", "::1"},
      {"  Login.Example.COM. ", "login.example.com"},
      {"host:8080", "host"},
      {"::1", "::1"},  // not host:port, kept whole
      {"", ""},
  };
  for (const auto& [in, want] : hosts) EXPECT_EQ(normalizeSSOHost(in), want) << in;
}

// One ParseFlags of a type: arguments, environment, the error, and the
// values of options afterwards.
struct ParseCase {
  std::string name;
  std::string type;
  V args;
  std::string err;
  std::vector<std::pair<std::string, std::string>> values;  // option, %v text
};

// The agent's address hooks fill in options from one another. -quellor-host=h:7000 is split into h
// and 7000; the port goes to quellor-port, host and port are passed on to the invalidation
// options, and the host to quellor-admin-host. With -quellor-port=7100 given as well, 7100 wins
// over the port in the host and becomes the invalidation port too.
TEST_F(ArgsTest, HooksWhenParsingOtherTypes) {
  constexpr char kPort[] = "port number must be larger than 0 and less than 65535";
  // A port inside quellor-invalidation-host replaces the invalidation port only while that equals
  // quellor-port. With both at 7300, inv:7400 moves it to 7400; with 7500 against the default
  // 7081, 7500 stays. The gateway's external port takes the listener's port while it has its
  // default of 8080, even when that was typed: -http-port=9000 with -external-port=8080 ends at
  // 9000, but 8081 is kept.
  const ParseCase cases[] = {
      {"agent defaults", "agent", {}, "",
       {{"quellor-host", "127.0.0.1"},
        {"quellor-port", "7081"},
        {"quellor-invalidation-host", "127.0.0.1"},
        {"quellor-invalidation-port", "7081"},
        {"agent-name", "testhost"}}},
      {"host:port of old configurations", "agent", {"-quellor-host=h:7000"}, "",
       {{"quellor-host", "h"},
        {"quellor-port", "7000"},
        {"quellor-invalidation-host", "h"},
        {"quellor-admin-host", "h"},
        {"quellor-invalidation-port", "7000"}}},
      {"a given port wins", "agent", {"-quellor-host=h:7000", "-quellor-port=7100", "-quellor-admin-host=adm"}, "",
       {{"quellor-host", "h"}, {"quellor-port", "7100"}, {"quellor-invalidation-port", "7100"},
        {"quellor-admin-host", "adm"}}},
      {"invalidation host:port", "agent", {"-quellor-invalidation-host=inv:7200"}, "",
       {{"quellor-invalidation-host", "inv"}, {"quellor-invalidation-port", "7200"}, {"quellor-port", "7081"}}},
      {"invalidation port equal to the port moves", "agent",
       {"-quellor-port=7300", "-quellor-invalidation-port=7300", "-quellor-invalidation-host=inv:7400"}, "",
       {{"quellor-invalidation-port", "7400"}}},
      {"invalidation port given apart stays", "agent",
       {"-quellor-invalidation-port=7500", "-quellor-invalidation-host=inv:7400"}, "",
       {{"quellor-invalidation-port", "7500"}}},
      {"empty invalidation host given", "agent", {"-quellor-invalidation-host="}, " is not a valid invalidation host and port", {}},
      {"bad quellor host", "agent", {"-quellor-host=a b"}, "a b is not a valid quellor host and port", {}},
      {"port 0", "agent", {"-quellor-port=0"}, "", {}},
      {"port 65535", "agent", {"-quellor-port=65535"}, "", {}},
      {"port 65536", "agent", {"-quellor-port=65536"}, kPort, {}},
      {"port -1", "agent", {"-quellor-port=-1"}, kPort, {}},
      {"invalidation port -1", "agent", {"-quellor-invalidation-port=-1"}, kPort, {}},
      {"tags", "agent", {"-tags=EU,Storage,,a_b-c"}, "", {}},
      {"tag with a blank", "router", {"-tags=EU, Storage"},
       "tag names must start with an alphanumeric character and can only include alphanumerics and characters: "
       "-(dash) _(underscore)  Storage is not",
       {}},
      {"tag starting with a dash", "agent", {"-tags=-x"},
       "tag names must start with an alphanumeric character and can only include alphanumerics and characters: "
       "-(dash) _(underscore) -x is not",
       {}},
      {"addresses", "agent", {"-ipv4=1.2.3.4,,5.6.7.8", "-ipv6=::1, 2001:db8::1"}, "", {}},
      {"IPv6 as IPv4", "agent", {"-ipv4=1.2.3.4,::1"}, "invalid IPv4 address: ::1", {}},
      {"IPv4 as IPv6", "router", {"-ipv6=10.0.0.1"}, "invalid IPv6 address: 10.0.0.1", {}},
      {"IPv4 with leading zero", "agent", {"-ipv4=01.2.3.4"}, "invalid IPv4 address: 01.2.3.4", {}},
      {"cname", "agent", {"-cname=cdn.example.com"}, "", {}},
      {"cname that is an address", "agent", {"-cname= ::1 "}, "invalid CNAME, it cannot be a IP address", {}},
      {"base url", "agent", {"-base-url=https://user@cache.example.com:8443/a%20b?q=1#top"}, "", {}},
      {"base url without scheme", "agent", {"-base-url=cache.example.com"}, "baseURL must start with a scheme", {}},
      {"base url bad port", "agent", {"-base-url=http://h:x/"},
       R"(not a valid BaseURL, parse "http://h:x/": invalid port ":x" after host)", {}},
      {"base url bad escape", "agent", {"-base-url=http://h/%zz"},
       R"(not a valid BaseURL, parse "http://h/%zz": invalid URL escape "%zz")", {}},
      {"base url bad host", "agent", {"-base-url=http://a{b/"},
       R"(not a valid BaseURL, parse "http://a{b/": invalid character "{" in host name)", {}},
      {"base url no bracket", "agent", {"-base-url=http://[::1/"},
       R"(not a valid BaseURL, parse "http://[::1/": missing ']' in host)", {}},
      {"base url no scheme name", "agent", {"-base-url=://h"},
       R"(not a valid BaseURL, parse "://h": missing protocol scheme)", {}},
      {"agent name given", "agent", {"-agent-name=edge-1"}, "", {{"agent-name", "edge-1"}}},
      {"bad agent name", "agent", {"-agent-name=edge 1"},
       "agent name validation failed, edge 1 is not a valid name", {}},
      {"bad router name", "router", {"-router-name=r_1"},
       "router name validation failed, r_1 is not a valid name", {}},
      {"router names from the host", "router", {}, "",
       {{"router-name", "testhost"}, {"ns", "testhost"}, {"soa-master-ns", "testhost"},
        {"soa-contact", "hostmaster.example.com"}}},
      {"soa master follows ns", "router", {"-ns=ns1.example.com"}, "",
       {{"ns", "ns1.example.com"}, {"soa-master-ns", "ns1.example.com"}}},
      {"soa master given", "router", {"-ns=ns1", "-soa-master-ns=m"}, "", {{"soa-master-ns", "m"}}},
      {"external address follows the listener", "api-gw", {}, "",
       {{"external-port", "8002"}, {"external-host", "0.0.0.0"}}},
      {"external address of a moved listener", "api-gw", {"-http-port=9000", "-http-host=10.0.0.1"}, "",
       {{"external-port", "9000"}, {"external-host", "10.0.0.1"}}},
      {"external address given", "api-gw", {"-http-port=9000", "-external-port=8081", "-external-host=api.example"},
       "", {{"external-port", "8081"}, {"external-host", "api.example"}}},
      {"external port given as its default", "api-gw", {"-http-port=9000", "-external-port=8080"}, "",
       {{"external-port", "9000"}}},
      {"ui server defaults", "ui-server", {}, "",
       {{"http-port", "8080"}, {"x-frame-options", "deny"}, {"secure-cookies", "true"}}},
      {"header options may be empty", "ui-server", {"-x-frame-options=", "-csp="}, "",
       {{"x-frame-options", ""}, {"csp", ""}}},
      {"x-frame-options value", "ui-server", {"-x-frame-options=SameOrigin"}, "", {{"x-frame-options", "SameOrigin"}}},
      {"x-frame-options unknown", "ui-server", {"-x-frame-options=allow"},
       R"("allow" is not a valid x-frame-options, use deny, sameorigin or an empty value)", {}},
      {"certificates", "ui-server", {"-certificates=0"}, "certificate ID must be a positive number, got 0", {}},
      {"sso hosts", "ui-server", {"-sso-org-hosts=a="}, R"("a=" is not a valid host=organization mapping)", {}},
      {"empty static path", "ui-server", {"-static-path="}, "Missing parameter: static-path ()", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    // ParseAs resets the registry before each run, so values from an earlier case don't carry
    // over. The fixture's host answers testhost, which is where agent-name, router-name, ns and
    // soa-master-ns come from when they aren't given.
    const helpers::Error err = ParseAs(c.type, c.args);
    (void)::testing::internal::GetCapturedStdout();
    // The exact text is compared, so it also shows how a value was cut up. Tags are not trimmed:
    // "EU, Storage" fails on " Storage", which puts two blanks before the name in the message. The
    // address lists do allow a blank after the comma, and both kinds skip empty entries. The empty
    // invalidation host leaves its message starting with a blank.
    EXPECT_EQ(err.text(), c.err);
    for (const auto& [name, want] : c.values) EXPECT_EQ(ValueOf(c.type, name), want) << name;
  }
}

TEST_F(ArgsTest, TypedGettersOfAgentAndRouterOptions) {
  // The getters take no type and are read after the run of the type whose options they return.
  // Host and port come from the one argument -quellor-host by way of the hooks, and reach the
  // invalidation getters as well.
  ASSERT_FALSE(ParseAs("agent", {"-quellor-host=q.example:7000", "-hb-rate=5s", "-ipv4=1.2.3.4", "-ipv6=::1",
                                 "-base-url=http://q.example", "-cname=c.example"}));
  EXPECT_EQ(GetQuellorHost(), "q.example");
  EXPECT_EQ(GetQuellorPort(), 7000);
  EXPECT_EQ(GetAgentInvalidationHost(), "q.example");
  EXPECT_EQ(GetAgentInvalidationPort(), 7000);
  EXPECT_EQ(GetHbRate(), (Duration{5 * Duration::kSecond}));
  EXPECT_EQ(GetIPv4(), "1.2.3.4");
  EXPECT_EQ(GetIPv6(), "::1");
  EXPECT_EQ(GetAgentName(), "testhost");
  EXPECT_EQ(GetAgentBaseURL(), "http://q.example");
  EXPECT_EQ(GetAgentCNAME(), "c.example");
  ASSERT_FALSE(ParseAs("router", {"-router-name=r1", "-ns=ns1"}));
  EXPECT_EQ(GetRouterName(), "r1");
  EXPECT_EQ(GetRouterNS(), "ns1");
  EXPECT_EQ(GetRouterSOAMasterNS(), "ns1");
}

// A name taken from the host is repaired where a given one would be refused: the host name
// r_1.example becomes r-1-example with a warning, while -router-name=r_1 is an error in
// HooksWhenParsingOtherTypes. If nothing usable is left, as with !!! or an empty host name, the
// parse fails and asks for the name to be set by hand. The same goes for a host name that can't be
// read.
TEST_F(ArgsTest, NamesFromTheHostName) {
  const struct {
    std::string type, option;
    helpers::Res<std::string> host;
    std::string want, err, warning;
  } cases[] = {
      {"agent", "agent-name", std::string("edge-7"), "edge-7", "", ""},
      {"agent", "agent-name", std::string("my host!.local"), "my-host-local", "",
       R"(hostname "my host!.local" is not a valid agent name, using sanitized name "my-host-local" instead)"},
      {"router", "router-name", std::string("r_1.example"), "r-1-example", "",
       R"(hostname "r_1.example" is not a valid router name, using sanitized name "r-1-example" instead)"},
      {"agent", "agent-name", std::string("!!!"), "", 
       R"(cannot derive a valid agent name from hostname "!!!", try to set the agent name manually)", ""},
      {"router", "router-name", std::string(""), "",
       R"(cannot derive a valid router name from hostname "", try to set the router name manually)", ""},
      {"agent", "agent-name", helpers::Error::New("no uts"), "",
       "cannot retrieve hostname, try to set the agent name manually. error: no uts", ""},
      {"router", "router-name", helpers::Error::New("no uts"), "",
       "cannot retrieve hostname, try to set the router name manually. error: no uts", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + (c.host.ok() ? *c.host : c.host.err().text()));
    // The number of warnings is checked below, so each case starts with a log history of its own.
    // It has to be in place before ParseAs, which logs the warning.
    log::ResetForTesting();
    log::SetHistoryBuffer(100, 300, log::kDebug);
    helpers::Res<std::string> result = c.host;
    // Captures a copy, because the function is stored in the fixture and lives longer than this
    // loop body.
    host.hostname = [result] { return result; };
    // ns takes the host name first on a router; given, it leaves the name to
    // router-name.
    EXPECT_EQ(ParseAs(c.type, c.type == "router" ? V{"-ns=ns1"} : V{}).text(), c.err);
    if (c.err.empty()) EXPECT_EQ(ValueOf(c.type, c.option), c.want);
    std::vector<std::string> warnings;
    const log::Saved saved = log::GetHistory();
    for (const auto& m : *saved.Warnings)
      if (!m.Msg.empty()) warnings.push_back(m.Msg);
    if (c.warning.empty()) {
      EXPECT_THAT(warnings, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], HasSubstr(c.warning));
    }
  }
  // The name server needs the host name only when none is given.
  host.hostname = [] { return helpers::Res<std::string>(helpers::Error::New("no uts")); };
  // With the router's name given, the failing lookup is reached through ns, whose message differs
  // from the one for router-name. Giving both names below makes the parse succeed although the
  // host name still can't be read.
  EXPECT_EQ(ParseAs("router", {"-router-name=r1"}).text(),
            "name Server required, tried to use hostname but failed, no uts");
  EXPECT_FALSE(ParseAs("router", {"-router-name=r1", "-ns=ns1"}));
}

// For csp and x-frame-options, true and false in upper or lower case are read as switches: true
// gives the option's default header value and false an empty one. The warning shows the word in
// lower case, so FALSE is reported as "false". A policy such as default-src 'none' is stored as it
// stands and prints nothing.
TEST_F(ArgsTest, RetiredHeaderSwitches) {
  const struct {
    std::string arg, option, value, warning;
  } cases[] = {
      {"-x-frame-options=true", "x-frame-options", "deny",
       "WARNING: \"true\" as a value of -x-frame-options is deprecated, -x-frame-options now takes the header value "
       "itself.\n"},
      {"-x-frame-options=FALSE", "x-frame-options", "",
       "WARNING: \"false\" as a value of -x-frame-options is deprecated, use an empty value to disable the "
       "header.\n"},
      {"-csp=True", "csp", std::get<std::string>(GetArgForName("csp", "ui-server")->Default),
       "WARNING: \"true\" as a value of -csp is deprecated, -csp now takes the policy itself.\n"},
      {"-csp=false", "csp", "",
       "WARNING: \"false\" as a value of -csp is deprecated, use an empty value to disable the header.\n"},
      {"-csp=default-src 'none'", "csp", "default-src 'none'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    ::testing::internal::CaptureStdout();
    ASSERT_FALSE(ParseAs("ui-server", {c.arg}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.warning);
    EXPECT_EQ(ValueOf("ui-server", c.option), c.value);
  }
}

// rewriteArgs turns old names into new ones and puts the result after the arguments it keeps:
// -no-tls -log=info becomes -log=info -secure-cookies=false. Values of the two old origin names
// are joined in the order given, so a, b and d become a,b,d, but for -app-log-level the last value
// wins. If the new name is given too, its value stays and the old ones are ignored.
TEST_F(ArgsTest, OldNamesOfTheUIServer) {
  // Builds the line expected for one use of an old name. A name used twice is warned about twice,
  // so the cases add these lines up in the order of the arguments.
  auto renamed = [](std::string_view from, std::string_view to) {
    return fmt::format("WARNING: The flag \"-{}\" has been renamed to \"-{}\", please update your configuration.\n",
                       from, to);
  };
  const std::set<std::string, std::less<>> registered = {"trusted-origins", "secure-cookies", "log", "compress"};
  // A dropped option takes its value with it: -csrf x removes both words, while -hsts-max-age=5 is
  // one word and -accounting has no value. -no-tls means the opposite of its new name, so bare or
  // as TRUE it becomes -secure-cookies=false, and as false it becomes -secure-cookies=true.
  const struct {
    V in, out;
    std::string printed;
  } cases[] = {
      {{"-csrf-trusted-origins=a", "-cors-allowed-origins=b"}, {"-trusted-origins=a,b"},
       renamed("csrf-trusted-origins", "trusted-origins") + renamed("cors-allowed-origins", "trusted-origins")},
      {{"-csrf-trusted-origins=a", "x", "-cors-allowed-origins", "b", "--csrf-trusted-origins=d"},
       {"x", "-trusted-origins=a,b,d"},
       renamed("csrf-trusted-origins", "trusted-origins") + renamed("cors-allowed-origins", "trusted-origins") +
           renamed("csrf-trusted-origins", "trusted-origins")},
      {{"-csrf-trusted-origins=a", "-trusted-origins=c", "-cors-allowed-origins=b"}, {"-trusted-origins=c"},
       renamed("csrf-trusted-origins", "trusted-origins") + renamed("cors-allowed-origins", "trusted-origins") +
           "WARNING: \"-trusted-origins\" was also given, the deprecated equivalent was ignored.\n"},
      {{"-no-tls"}, {"-secure-cookies=false"}, renamed("no-tls", "secure-cookies")},
      {{"-no-tls=TRUE"}, {"-secure-cookies=false"}, renamed("no-tls", "secure-cookies")},
      {{"-no-tls=false"}, {"-secure-cookies=true"}, renamed("no-tls", "secure-cookies")},
      {{"-no-tls", "-log=info"}, {"-log=info", "-secure-cookies=false"}, renamed("no-tls", "secure-cookies")},
      {{"-app-log-level", "debug", "-app-log-level=info"}, {"-log=info"},
       renamed("app-log-level", "log") + renamed("app-log-level", "log")},
      {{"-app-compress"}, {"-compress=true"}, renamed("app-compress", "compress")},
      {{"-csrf", "x", "-log=info"}, {"-log=info"},
       "WARNING: The flag \"-csrf\" has been DEPRECATED and is no longer used.\n"},
      {{"-hsts-max-age=5", "-accounting"}, {},
       "WARNING: The flag \"-hsts-max-age\" has been DEPRECATED and is no longer used.\n"
       "WARNING: The flag \"-accounting\" has been DEPRECATED and is no longer used.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.in, " ")));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(rewriteArgs(c.in, registered, "ui-server"), c.out);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
  }
  // Other types have no old names.
  ::testing::internal::CaptureStdout();
  // Returned as it came and without a warning, although secure-cookies is among the registered
  // names: the type decides whether old names are looked for.
  EXPECT_EQ(rewriteArgs({"-no-tls"}, registered, "api-gw"), (V{"-no-tls"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(legacyFlags().size(), 1u);
  EXPECT_EQ(legacyFlags().at("ui-server").size(), 22u);
}

// Runs the old names through ParseFlags, where they may also come from the environment. A variable
// under the new name goes first; without it the old one counts, with the same reversal as on the
// command line: QUELLOR_UI_SERVER_NO_TLS set to true gives secure-cookies false, and 0 gives true.
// An empty old variable counts as not set, so the source stays default and nothing is printed.
TEST_F(ArgsTest, OldNamesOfTheUIServerWhenParsing) {
  constexpr char kNoTLS[] = "QUELLOR_UI_SERVER_NO_TLS";
  const struct {
    std::string name;
    V args;
    Environ env;
    // A part of the expected output is kept in printed, and empty means that nothing may be
    // printed. The source the record reports is kept in from: a rewritten old name counts as
    // argument and an old variable as environment.
    std::string option, value, from, printed;
  } cases[] = {
      {"merged origins", {"-csrf-trusted-origins=a", "-cors-allowed-origins=b"}, {}, "trusted-origins", "a,b",
       "argument", "renamed"},
      {"new name wins", {"-csrf-trusted-origins=a", "-trusted-origins=c"}, {}, "trusted-origins", "c", "argument",
       "was also given"},
      {"no-tls", {"-no-tls"}, {}, "secure-cookies", "false", "argument", "renamed"},
      {"no-tls false", {"-no-tls=false"}, {}, "secure-cookies", "true", "argument", "renamed"},
      {"old variable", {}, {{kNoTLS, "true"}}, "secure-cookies", "false", "environment",
       "WARNING: The environment variable \"QUELLOR_UI_SERVER_NO_TLS\" has been renamed to "
       "\"QUELLOR_ZARUZIVARA_SECURE_COOKIES\", please update your configuration.\n"},
      {"old variable not true", {}, {{kNoTLS, "0"}}, "secure-cookies", "true", "environment", "renamed"},
      {"new variable first", {}, {{kNoTLS, "true"}, {"QUELLOR_ZARUZIVARA_SECURE_COOKIES", "true"}}, "secure-cookies",
       "true", "environment", ""},
      {"empty old variable", {}, {{kNoTLS, ""}}, "secure-cookies", "true", "default", ""},
      // Old variables are not joined: the first old name in order wins.
      {"old origin variables", {},
       {{"QUELLOR_UI_SERVER_CSRF_TRUSTED_ORIGINS", "a"}, {"QUELLOR_UI_SERVER_CORS_ALLOWED_ORIGINS", "b"}},
       "trusted-origins", "b", "environment", "QUELLOR_UI_SERVER_CORS_ALLOWED_ORIGINS"},
      {"old level variable", {}, {{"QUELLOR_UI_SERVER_APP_LOG_LEVEL", "debug"}}, "log", "debug", "environment",
       "renamed"},
      {"dropped with its value", {"-csrf", "x", "-log=info"}, {}, "log", "info", "argument", "DEPRECATED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    ASSERT_FALSE(ParseAs("ui-server", c.args, c.env));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ValueOf("ui-server", c.option), c.value);
    EXPECT_EQ(GetArgForName(c.option, "ui-server")->getFrom(), c.from);
    // Checked apart, because every text contains the empty string and HasSubstr would pass.
    if (c.printed.empty()) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_THAT(printed, HasSubstr(c.printed));
    }
  }
  // Only the UI server knows the old variables.
  ::testing::internal::CaptureStdout();
  // The variable is set, but the gateway has no old names: the level stays at warning, nothing is
  // printed, and legacyEnv returns two empty strings.
  ASSERT_FALSE(ParseAs("api-gw", {}, {{"QUELLOR_UI_SERVER_APP_LOG_LEVEL", "debug"}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(GetLog(), "warning");
  EXPECT_EQ(legacyEnv("log", "api-gw", {{"QUELLOR_UI_SERVER_APP_LOG_LEVEL", "debug"}}),
            (std::pair<std::string, std::string>{}));
}

// With -generate-config the configuration is printed, which would show the token if the mark were
// not heeded. The key still appears with nothing after it, and the settings keep its source but
// replace the value with [hidden].
TEST_F(ArgsTest, PrivateTokenIsHidden) {
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(ParseAs("agent", {"-private-token=tok-s3cr3t", "-generate-config"}));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, HasSubstr("\nprivate-token = \n\n"));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("tok-s3cr3t")));
  EXPECT_EQ(GetFlagSettings("agent").at("private-token"),
            (TextMap<std::string>{{"from", "argument"}, {"value", "[hidden]"}}));
  EXPECT_TRUE(GetArgForName("private-token", "router")->hideValue);
}

// Findings go into the detected list of a record. One fact can serve several options: Port fills
// quellor-port and quellor-invalidation-port, and base-url is joined from Host and Port, or made
// from Host alone when Port is empty. Options without a fact get no finding. The router takes only
// the name and the interface addresses, and tulmar and ui-server take nothing.
TEST_F(ArgsTest, ValuesFoundOnTheHost) {
  // eth1 has no addresses: it still counts for util-nics but adds nothing to ipv4 or ipv6, and
  // eth2 adds only to ipv6.
  const helpers::HostInfo facts{.Hostname = "h1",
                                .Interfaces = {{"eth0", "10.0.0.2", "fe80::1"}, {"eth1", "", ""}, {"eth2", "", "::2"}}};
  const helpers::QuellorInfo quellor{.Secret = "/etc/quellor/secret",
                                     .AdminPort = "7082",
                                     .AdminHost = "127.0.0.2",
                                     .Name = "inst",
                                     .Port = "7081",
                                     .Host = "10.0.0.2"};
  // Options with nothing found are left out of the map, so the comparison also fails when an
  // unexpected option has a finding.
  auto detected = [](std::string_view type) {
    std::map<std::string, V> out;
    for (const Arg* a : optionList(type))
      if (!a->detected.empty()) out[a->Name] = a->detected;
    return out;
  };
  const struct {
    std::string type;
    helpers::QuellorInfo quellor;
    std::map<std::string, V> want;
  } cases[] = {
      {"agent", quellor,
       {{"agent-name", {"h1"}},
        {"quellor-admin-host", {"127.0.0.2"}},
        {"quellor-admin-port", {"7082"}},
        {"quellor-host", {"10.0.0.2"}},
        {"quellor-invalidation-host", {"10.0.0.2"}},
        {"quellor-port", {"7081"}},
        {"quellor-invalidation-port", {"7081"}},
        {"quellor-secret", {"/etc/quellor/secret"}},
        {"quellor-name", {"inst"}},
        {"base-url", {"http://10.0.0.2:7081"}},
        {"util-nics", {"eth0", "eth1", "eth2"}},
        {"ipv4", {"10.0.0.2"}},
        {"ipv6", {"fe80::1", "::2"}}}},
      {"agent", helpers::QuellorInfo{.Host = "q"},
       {{"agent-name", {"h1"}},
        {"quellor-host", {"q"}},
        {"quellor-invalidation-host", {"q"}},
        {"base-url", {"http://q"}},
        {"util-nics", {"eth0", "eth1", "eth2"}},
        {"ipv4", {"10.0.0.2"}},
        {"ipv6", {"fe80::1", "::2"}}}},
      {"router", quellor, {{"router-name", {"h1"}}, {"ipv4", {"10.0.0.2"}}, {"ipv6", {"fe80::1", "::2"}}}},
      {"tulmar", quellor, {}},
      {"ui-server", quellor, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Clears what the case before found. The agent comes twice, and the second time quellor-port
    // must have no finding.
    ResetForTesting();
    // No hostname source is set here, since the name h1 comes from hostInfo. The lambdas refer to
    // facts and c, which both outlive the call below.
    SetHostSources({.hostInfo = [&] { return helpers::Res<helpers::HostInfo>(facts); },
                    .quellorInfo = [&] { return helpers::Res<helpers::QuellorInfo>(c.quellor); }});
    detectDefaultValues(c.type);
    EXPECT_EQ(detected(c.type), c.want);
  }
  // ParseFlags looks once per run.
  host.hostInfo = [&] { return helpers::Res<helpers::HostInfo>(facts); };
  ASSERT_FALSE(ParseAs("router", {}));
  EXPECT_EQ(GetArgForName("router-name", "router")->detected, (V{"h1"}));
}

}  // namespace
}  // namespace tulmar::args
