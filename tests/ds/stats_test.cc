// Statistics, usage data and database reports: tables and columns, kinds,
// and their JSON.

#include "ds/stats.h"

#include <gtest/gtest.h>

#include "ds/db_records.h"
#include "ds/json.h"

#include "fixture.h"

namespace tulmar::ds {
namespace {

// Builds the JSON text of a list of n zeros. The first element is written without a comma, so
// Zeros(3) gives [0,0,0] and Zeros(0) gives [].
std::string Zeros(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// Pins three things in turn: records bound to a table, records bound to none, and the kind of
// single fields. QuellorStat and QuellorStatInternal share the table quellor_stat, but only the
// latter lists value, timestamp, average and count, so the two column lists must not be merged.
TEST(Stats, TablesColumnsAndKinds) {
  const struct {
    const Description& d;
    std::string_view table;
    Cols columns;
  } cases[] = {
      {QuellorStatInternal::Describe(), "quellor_stat",
       {"id", "qtx_group_id", "agent_id", "router_id", "domain_id", "name", "value", "flag", "timestamp", "average",
        "count"}},
      {QuellorStat::Describe(), "quellor_stat",
       {"id", "qtx_group_id", "agent_id", "router_id", "domain_id", "name", "flag"}},
      {StatDescr::Describe(), "quellor_stat_descr", {"name", "descr", "flag", "format"}},
      {TableInfo::Describe(), "", {"name", "size", "kind", "rows"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.table(), c.table) << c.d.name();
    EXPECT_EQ(c.d.columns(), c.columns) << c.d.name();
  }
  // These records have no table of their own, which shows as an empty table name. Taking the
  // address works because Describe() returns a reference to a description and not a copy.
  for (const Description* d :
       {&QuellorStatDescr::Describe(), &RouterStatDescr::Describe(), &RouterStats::Describe(), &Stat::Describe(),
        &StatValue::Describe(), &Internal::Describe(), &InternalUsage::Describe(), &InternalUsagePoint::Describe(),
        &DBInfo::Describe(), &DBPoolStats::Describe(), &LogQueryOcc::Describe(), &LogQueryErr::Describe(),
        &QueryStats::Describe()})
    EXPECT_EQ(d->table(), "") << d->name();

  // Descr is missing from the QuellorStat columns above, yet a result column named exactly descr
  // fills it. A field can thus be read from a query without belonging to the table.
  const Field* descr = QuellorStat::Describe().FindField("Descr");
  EXPECT_EQ(descr->column, "descr");
  EXPECT_TRUE(descr->ExactColumn());
  EXPECT_TRUE(descr->TakesResultColumn());
  // TableInfo has no table either, but each of its four fields still demands a result column of
  // its exact name.
  for (std::string_view name : {"Name", "Size", "Kind", "Rows"})
    EXPECT_TRUE(TableInfo::Describe().FindField(name)->ExactColumn()) << name;

  // Integer widths are part of the contract here: Kind is a uint8, which is why 300 is refused for
  // it in BadInputIsRefused below.
  const struct {
    const Description& d;
    std::string_view field;
    Kind kind;
  } kinds[] = {
      {TableInfo::Describe(), "Kind", Kind::kUint8},
      {TableInfo::Describe(), "Rows", Kind::kInt},
      {DBPoolStats::Describe(), "MaxConns", Kind::kInt32},
      {DBPoolStats::Describe(), "AcquireCount", Kind::kInt64},
      {DBPoolStats::Describe(), "ConnectionExhaustedCounter", Kind::kInt64},
      {DBPoolStats::Describe(), "TotalConns", Kind::kInt32},
      {DBPoolStats::Describe(), "AcquireDuration", Kind::kDuration},
      {LogQueryOcc::Describe(), "Occ", Kind::kInt64},
      {LogQueryErr::Describe(), "Occ", Kind::kInt64},
      {QuellorStatInternal::Describe(), "Count", Kind::kInt},
      {Stat::Describe(), "Data", Kind::kAny},
      {Internal::Describe(), "Data", Kind::kBytes},
      {RouterStatDescr::Describe(), "CPU", Kind::kNullableRecord},
  };
  // The result of FindField is used directly, so each name in the list has to be the field's own
  // name, such as CPU, and not its JSON key.
  for (const auto& k : kinds) EXPECT_EQ(k.d.FindField(k.field)->type->kind, k.kind) << k.d.name() << "." << k.field;
}

// Starts with an untouched report: the optional parts are written as null and not left out, while
// the plain text Signature becomes an empty string.
TEST(Stats, RouterReport) {
  RouterStatDescr bare;
  EXPECT_EQ(Marshal(bare).value(), R"({"Stats":null,"CPU":null,"Memory":null,"Network":null,"Signature":""})");

  RouterStatDescr r;
  // Stats is optional and must be given a value before its members can be set.
  r.Stats.emplace();
  r.Stats->Name = "r1";
  // Two domains of 37 zeros each. The keys 10 and 9 are chosen because their order as numbers
  // differs from their order as text.
  r.Stats->Domains = std::map<int64_t, List<int64_t>>{{10, std::vector<int64_t>(37)}, {9, std::vector<int64_t>(37)}};
  // Nothing here sizes Counters, so a fresh Stats must already hold the list. Index 36 is the last
  // of the 37 slots the expected JSON shows.
  r.Stats->Counters->at(36) = 5;
  r.Network = NetStats{std::vector<NetIF>{{"eth0", 10, 7}}};
  r.Signature = "sig";
  std::string counters = Zeros(37);
  // Zeros(37) ends in "0]", so size() - 2 is the position of the last zero. Turning it into 5
  // mirrors the counter set at index 36.
  counters.replace(counters.size() - 2, 1, "5");
  // Integer map keys sort by their text: 10 before 9.
  const std::string want =
      R"({"Stats":{"Name":"r1","Counters":)" + counters + R"(,"Domains":{"10":)" + Zeros(37) + R"(,"9":)" +
      Zeros(37) + R"(},"Endpoints":null},"CPU":null,"Memory":null,)"
      R"("Network":{"NetInterfaces":[{"Name":"eth0","RxBytes":10,"TxBytes":7}]},"Signature":"sig"})";
  EXPECT_EQ(Marshal(r).value(), want);
  auto back = Unmarshal<RouterStatDescr>(want);
  ASSERT_TRUE(back.ok()) << back.err().text();
  // Reading the text back must give an equal record, including parts that were null: an absent CPU
  // stays absent and does not become a block of zeros.
  EXPECT_EQ(*back, r);
  EXPECT_FALSE(back->CPU.has_value());
}

TEST(Stats, AgentReportAndCounters) {
  QuellorStatDescr q;
  // Values are given by position, in the order of the JSON keys below. The second argument of At
  // is nanoseconds: 250000000 is a quarter second and prints as .25Z, without trailing zeros.
  q.Stats = std::vector<QuellorStatInternal>{
      {1, 2, 4, 0, 5, "cache_hit", "CORE.cache_hit", 12.5, "c", At(1709647629, 250000000), 1e-7, 3}};
  q.Descr = std::vector<StatDescr>{{"cache_hit", "Cache hits", "c", "i"}};
  // A present but otherwise empty CPU writes each counter as 0, in contrast to Memory and Network,
  // which are unset and write null.
  q.CPU = CPUStats{};
  q.CPU->CPUPct = 42.5;
  // The key style differs between the nested records: Stats entries use field names such as
  // QTXGroupID, Descr entries use lower case. The average 1e-7 keeps its short exponent form.
  const std::string want =
      R"({"Stats":[{"ID":1,"QTXGroupID":2,"AgentID":4,"RouterID":0,"DomainID":5,"Descr":"cache_hit","Name":"CORE.cache_hit",)"
      R"("Value":12.5,"Flag":"c","Timestamp":"2024-03-05T14:07:09.25Z","Average":1e-7,"Count":3}],)"
      R"("Descr":[{"name":"cache_hit","descr":"Cache hits","flag":"c","format":"i"}],)"
      R"("CPU":{"User":0,"Nice":0,"System":0,"Idle":0,"Iowait":0,"Irq":0,"Softirq":0,"Steal":0,"Guest":0,)"
      R"("GuestNice":0,"Total":0,"CPUCount":0,"StatCount":0,"CPUPct":42.5},"Memory":null,"Network":null,)"
      R"("Signature":""})";
  EXPECT_EQ(Marshal(q).value(), want);
  auto back = Unmarshal<QuellorStatDescr>(want);
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(*back, q);

  // The same kind of data in the QuellorStat form has lower camel case keys and carries its
  // samples as a list. The whole number 2 is written without a decimal point.
  QuellorStat s{1, 0, 4, 0, 0, "CORE.cache_hit", "Cache hits", "c",
                std::vector<StatValue>{{1.5, At(60)}, {2, At(120)}}};
  EXPECT_EQ(Marshal(s).value(),
            R"({"id":1,"qtxGroupId":0,"agentId":4,"routerId":0,"domainId":0,"name":"CORE.cache_hit","descr":"Cache hits",)"
            R"("flag":"c","values":[{"value":1.5,"timestamp":"1970-01-01T00:01:00Z"},)"
            R"({"value":2,"timestamp":"1970-01-01T00:02:00Z"}]})");
}

TEST(Stats, SampleAndUsageRecords) {
  // The free-form data member takes nested JSON of mixed types. The key "signature" in lower case
  // still reaches the field that is written as "Signature".
  auto data = Unmarshal<Stat>(R"({"name":"cpu","counter":42,"data":{"z":1,"a":[true,null]},)"
                              R"("createdAt":"2024-03-05T14:07:09Z","signature":"s"})");
  ASSERT_TRUE(data.ok()) << data.err().text();
  // Writing sorts the keys inside data, so the input order z, a comes out as a, z. Text equality
  // with the input is therefore not to be expected for this member.
  EXPECT_EQ(Marshal(*data).value(), R"({"name":"cpu","counter":42,"data":{"a":[true,null],"z":1},)"
                                    R"("createdAt":"2024-03-05T14:07:09Z","Signature":"s"})");

  InternalUsage u;
  // The month keys 2, 10 and 1 come out as 1, 10, 2, since they sort as text. A point without a
  // time drops its "t" key, but zero values of "a" and "p" are still written.
  u.Points = std::map<int64_t, InternalUsagePoint>{
      {2, {At(1709647629), 1.5, 3}}, {10, {std::nullopt, 0, 0}}, {1, {std::nullopt, 2.25, 1}}};
  u.SHA = "abc";
  const std::string want = R"({"p":{"1":{"a":2.25,"p":1},"10":{"a":0,"p":0},)"
                           R"("2":{"t":"2024-03-05T14:07:09Z","a":1.5,"p":3}},"s":"abc"})";
  EXPECT_EQ(Marshal(u).value(), want);
  auto back = Unmarshal<InternalUsage>(want);
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(*back, u);

  // The field option Internal hides the record's name: name it as a struct.
  struct Internal row{"a", Bytes(want)};
  const auto j = Marshal(row);
  ASSERT_TRUE(j.ok());
  // Data holds bytes and is written as base64. The stored text starts with {"p, which encodes to
  // eyJw; the 22 characters compared are 19 of keys and punctuation plus the first three of those.
  EXPECT_EQ(j->substr(0, 22), R"({"key":"a","data":"eyJ)");
  auto row_back = Unmarshal<struct Internal>(*j);
  ASSERT_TRUE(row_back.ok());
  EXPECT_EQ(row_back->Data, row.Data);
}

TEST(Stats, DatabaseReports) {
  DBInfo info;
  info.Size = "8 MB";
  info.DBStats.Connected = true;
  // Durations are written as text in the largest fitting unit: 1500 milliseconds become 1.5s, and
  // the unset EmptyAcquireWaitTime becomes 0s.
  info.DBStats.AcquireDuration = Duration{1500 * Duration::kMillisecond};
  info.DBStats.MaxConns = 15;
  info.DBStats.AcquireCount = 9007199254740993;  // above 2^53: written in full
  info.DBStats.TotalConns = 3;
  info.DBStats.ConnectionExhaustedCounter = 2;
  // The table kind travels as the number 114, not as a character.
  info.Tables = std::vector<TableInfo>{{"tags", "16 kB", 114, 3}};
  info.Version = "PostgreSQL 15.5";
  const std::string want =
      R"({"Size":"8 MB","DBStats":{"Connected":true,"AcquireDuration":"1.5s","MaxConns":15,)"
      R"("AcquireCount":9007199254740993,"AcquiredConns":0,"CanceledAcquireCount":0,"ConstructingConns":0,)"
      R"("EmptyAcquireCount":0,"EmptyAcquireWaitTime":"0s","IdleConns":0,"MaxIdleDestroyCount":0,)"
      R"("NewConnsCount":0,"TotalConns":3,"ConnectionExhaustedCounter":2},)"
      R"("Tables":[{"Name":"tags","Size":"16 kB","Kind":114,"Rows":3}],"Version":"PostgreSQL 15.5"})";
  EXPECT_EQ(Marshal(info).value(), want);
  auto back = Unmarshal<DBInfo>(want);
  ASSERT_TRUE(back.ok()) << back.err().text();
  // The round trip is compared through the JSON text, so what counts is that a second writing
  // yields the same document.
  EXPECT_EQ(Marshal(*back).value(), want);

  // SlowQueries is left unset to show that a missing list is null here too. Quotes inside the
  // error text are escaped, while the micro sign in 300µs is written as it is.
  QueryStats qs;
  qs.AvgQueryDuration = Duration{2 * Duration::kMillisecond};
  qs.SlowQueryThreshold = Duration{Duration::kSecond};
  qs.ErrQueries = std::vector<LogQueryErr>{{"SELECT x", "column \"x\" does not exist", 2}};
  qs.FreqQueries = std::vector<LogQueryOcc>{{"SELECT 1", 40, Duration{300 * Duration::kMicrosecond}}};
  EXPECT_EQ(Marshal(qs).value(),
            R"({"avgQueryDuration":"2ms","slowQueryThreshold":"1s","queryErrors":[{"Stmt":"SELECT x",)"
            R"("Err":"column \"x\" does not exist","Occ":2}],"frequentQueries":[{"Stmt":"SELECT 1","Occ":40,)"
            R"("AvgTime":"300µs"}],"slowQueries":null})");
}

TEST(Stats, BadInputIsRefused) {
  const struct {
    const char* name;
    // Decoding already happens while the table is built; the loop only looks at the errors kept
    // here.
    helpers::Error err;
    std::string want;
  } cases[] = {
      {"text into an integer", Unmarshal<QuellorStatInternal>(R"({"AgentID":"4"})").err(),
       "json: cannot unmarshal string into QuellorStatInternal.AgentID of type int"},
      {"fraction into an integer", Unmarshal<InternalUsagePoint>(R"({"p":1.5})").err(),
       "json: cannot unmarshal number with a fraction into InternalUsagePoint.p of type int"},
      {"object where a list belongs", Unmarshal<RouterStatDescr>(R"({"Stats":{"Counters":{}}})").err(),
       "json: cannot unmarshal object into RouterStatDescr.Stats.Counters of type list"},
      {"month keyed by a text", Unmarshal<InternalUsage>(R"({"p":{"may":{}}})").err(),
       "json: cannot unmarshal object key into InternalUsage.p.* of type int"},
      {"kind beyond a byte", Unmarshal<TableInfo>(R"({"Kind":300})").err(),
       "json: number out of range for TableInfo.Kind of type uint8"},
  };
  for (const auto& c : cases) {
    // A row that decodes without error stops the test before its text is compared. The texts name
    // the record, then the path of JSON keys, with * standing for a map key, as in
    // InternalUsage.p.*.
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tulmar::ds
