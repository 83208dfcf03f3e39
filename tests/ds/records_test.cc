// The first described records, and what every consumer reads off a
// description: columns, filter keys, result columns.

#include <gtest/gtest.h>

#include "ds/describe.h"
#include "ds/heartbeat.h"
#include "ds/history.h"
#include "ds/json.h"
#include "ds/tag.h"
#include "log/log.h"

#include "fixture.h"

namespace tulmar::ds {
namespace {

// The optional keys must vanish when their fields are unset, while the ten fixed ones stay even at
// zero. An unset Time is written as null.
TEST(Heartbeat, WithoutStatusFieldsHasExactlyTheTenKeys) {
  Heartbeat hb;
  hb.StaticTags = EmptyList<std::string>();  // empty counts as absent
  hb.LoadedQTXs = EmptyList<LoadedQTX>();
  auto j = Marshal(hb);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, R"({"State":0,"Mbps":0,"Score":0,"UID":"","Version":"","Signature":"","UptimeSeconds":0,)"
                R"("Time":null,"SHA":"","ConfigSHA":""})");
}

TEST(Heartbeat, WithStatusFieldsRoundTrips) {
  Heartbeat hb;
  hb.State = NodeState::Running;
  hb.Mbps = 12.5;
  hb.Score = 0.25;
  hb.UID = "u-1";
  hb.Version = "7.6.0";
  hb.Signature = "sig";
  hb.UptimeSeconds = 3600;
  // Half a second is given as 500000000 nanoseconds and written as ".5", with the trailing zeros
  // dropped.
  hb.Time = At(1709647629, 500000000);
  hb.SHA = "a1";
  hb.ConfigSHA = "c2";
  hb.QuellorState = "running";
  hb.QuellorVersion = "4.1";
  hb.StaticTags = std::vector<std::string>{"edge", "eu"};
  hb.LoadedQTXs = std::vector<LoadedQTX>{{7, "main", true, "site", "warm", "ok", "active", 1.5}};
  hb.BaseURLCertificateSHA = "cert";
  hb.HealthFull = true;
  hb.HealthSHA = "h";
  const std::string want =
      R"({"State":1,"Mbps":12.5,"Score":0.25,"UID":"u-1","Version":"7.6.0","Signature":"sig",)"
      R"("UptimeSeconds":3600,"Time":"2024-03-05T14:07:09.5Z","SHA":"a1","ConfigSHA":"c2",)"
      R"("QuellorState":"running","QuellorVersion":"4.1","StaticTags":["edge","eu"],)"
      R"("LoadedQTXs":[{"agentId":7,"name":"main","label":true,"qtxName":"site","temp":"warm",)"
      R"("status":"ok","state":"active","busy":1.5}],"BaseURLCertificateSHA":"cert","HealthFull":true,)"
      R"("HealthSHA":"h"})";
  auto j = Marshal(hb);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, want);
  auto back = Unmarshal<Heartbeat>(want);
  ASSERT_TRUE(back.ok()) << back.err().text();
  // Decoding and encoding again must reproduce the text exactly, so key order and number format
  // are covered along with the values.
  EXPECT_EQ(Marshal(*back).value(), want);
  EXPECT_EQ(back->LoadedQTXs->at(0), hb.LoadedQTXs->at(0));
  // An unknown state number decodes as it is.
  auto odd = Unmarshal<Heartbeat>(R"({"state":9})");
  ASSERT_TRUE(odd.ok());
  // The key was "state" in lower case yet filled State, so keys match regardless of case. The
  // number 9 is kept unchecked, and code that switches on State has to cope with values outside
  // the enum.
  EXPECT_EQ(static_cast<int64_t>(odd->State), 9);
  EXPECT_EQ(NodeStateText(odd->State), "Unknown");
}

TEST(Heartbeat, BadLoadedQTXNamesThePath) {
  // The first element is valid, a whole number being accepted for busy, so the error must carry
  // index 1 and not 0. The path uses the JSON key.
  auto r = Unmarshal<Heartbeat>(R"({"LoadedQTXs":[{"busy":1},{"busy":"x"}]})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().text(), "json: cannot unmarshal string into Heartbeat.LoadedQTXs[1].busy of type float64");
}

// Column names are the snake-case form of the fields, listed in description order: OrgID becomes
// org_id.
TEST(Records, TablesAndColumns) {
  const struct {
    const Description& d;
    std::string_view table;
    std::vector<std::string_view> columns;
  } cases[] = {
      {Tag::Describe(), "tags", {"id", "name", "static", "org_id", "created_at", "updated_at"}},
      {LoadedQTX::Describe(),
       "loaded_qtxs",
       {"agent_id", "name", "label", "qtx_name", "temp", "status", "state", "busy"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.table(), c.table);
    EXPECT_EQ(c.d.columns(), c.columns) << c.d.name();
  }
  EXPECT_EQ(Tag::Table(), "tags");
  EXPECT_EQ(LoadedQTX::Table(), "loaded_qtxs");
  // Heartbeat has no table, which the description reports as an empty string rather than an error.
  EXPECT_EQ(Heartbeat::Describe().table(), "");
  EXPECT_EQ(Heartbeat::Describe().name(), "Heartbeat");
}

TEST(Records, TagJSON) {
  Tag t{7, "edge", true, 3, At(0), std::nullopt};
  EXPECT_EQ(Marshal(t).value(),
            R"({"id":7,"name":"edge","static":true,"orgId":3,"createdAt":"1970-01-01T00:00:00Z","updatedAt":null})");
}

// In contrast to Heartbeat's optional lists, an empty list here is written as [] and an unset one
// as null. The second message has a zero time, which is written as year 1 and not as null.
TEST(History, SavedForm) {
  log::Saved s;
  s.Errors = std::vector<log::Msg>{{"disk <full>", At(1709647629, 123456789)}, {"", helpers::Time()}};
  s.Warnings = EmptyList<log::Msg>();
  EXPECT_EQ(Marshal(s).value(),
            R"({"errors":[{"Msg":"disk \u003cfull\u003e","Timestamp":"2024-03-05T14:07:09.123456789Z"},)"
            R"({"Msg":"","Timestamp":"0001-01-01T00:00:00Z"}],"warnings":[],"infos":null,"debugs":null})");
}

TEST(History, FromTheLogger) {
  log::ResetForTesting();
  log::SetLogTimestamp(false);
  log::SetHistoryBuffer(1, 300, log::kError);
  log::ErrorSync("boom");
  const auto json = Marshal(log::GetHistory());
  // The logger's state is global. The history is marshalled before this reset, and the reset comes
  // before the first ASSERT so that a failure cannot leave these settings to later tests.
  log::ResetForTesting();
  ASSERT_TRUE(json.ok());
  // Compares only the start of the text, because what follows the message includes a timestamp
  // that changes from run to run.
  EXPECT_EQ(json->rfind(R"({"errors":[{"Msg":"boom)", 0), 0u) << *json;
  EXPECT_NE(json->find(R"(],"warnings":null,"infos":null,"debugs":null})"), std::string::npos) << *json;
}

// A record with every column option.
struct AllColumnOptions {
  int64_t ID = 0;
  int64_t QTXGroupID = 0;
  std::string IDPRefreshToken;
  std::string Secret;
  std::string Computed;
  // Joined and Config stay out of columns() but still work as filter keys and result columns.
  // Config also carries an exact column name, while Joined has none.
  std::string Joined;
  std::string Config;
  // A JSON name of "-" keeps the field out of JSON, filter keys and columns(), yet it still takes
  // a result column, not_json.
  std::string NotJSON;
  std::string hidden;
  Tag Inline;
  // The C++ type is the same as ID's. Sized64 alone makes the description report kInt64 instead of
  // a plain integer.
  int64_t Big = 0;

  static constexpr std::string_view Table() { return "cols"; }
  static const Description& Describe() {
    using R = AllColumnOptions;
    static const Description d = MakeDescription<R>({
        DS_FIELD(ID, "id"),
        DS_FIELD(QTXGroupID, "qtxGroupID"),
        DS_FIELD(IDPRefreshToken, "-", Col("id_p_refresh_token")),
        DS_FIELD(Secret, "secret", Col("-")),
        DS_FIELD(Computed, "computed", ColDash),
        DS_FIELD(Joined, "joined", NoColumn),
        DS_FIELD(Config, "config", NoColumnAs("config")),
        DS_FIELD(NotJSON, "-"),
        DS_FIELD(hidden, "hidden", Internal),
        DS_EMBED(Inline),
        DS_FIELD(Big, "big", Sized64 | OmitEmpty),
    });
    return d;
  }
};

TEST(Description, ColumnsFilterKeysAndResultColumns) {
  const Description& d = AllColumnOptions::Describe();
  EXPECT_EQ(d.table(), "cols");
  // Tag's fields count as the record's own, in place.
  EXPECT_EQ(d.columns(), (std::vector<std::string_view>{"id", "qtx_group_id", "id", "name", "static", "org_id",
                                                        "created_at", "updated_at", "big"}));
  const struct {
    std::string_view field;
    bool filter;
    bool result;
    bool exact;
    std::string_view column;
  } cases[] = {
      {"ID", true, true, false, "id"},
      {"QTXGroupID", true, true, false, "qtx_group_id"},
      {"IDPRefreshToken", false, true, true, "id_p_refresh_token"},
      {"Secret", false, false, false, ""},
      {"Computed", false, false, false, ""},
      {"Joined", true, true, false, ""},
      {"Config", true, true, true, "config"},
      {"NotJSON", false, true, false, "not_json"},
      {"hidden", false, false, false, ""},
  };
  for (const auto& c : cases) {
    const Field* f = d.FindField(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->IsFilterKey(), c.filter) << c.field;
    EXPECT_EQ(f->TakesResultColumn(), c.result) << c.field;
    EXPECT_EQ(f->ExactColumn(), c.exact) << c.field;
    EXPECT_EQ(f->column, c.column) << c.field;
  }
  EXPECT_FALSE(d.FindField("hidden")->exported());
  EXPECT_FALSE(d.FindField("NotJSON")->serialised());
  EXPECT_TRUE(d.FindField("NotJSON")->exported());
  EXPECT_EQ(d.FindField("Big")->type->kind, Kind::kInt64);
  EXPECT_TRUE(d.FindField("ID")->type->IsPlainInt());
  EXPECT_FALSE(d.FindField("Big")->type->IsPlainInt());
  // An embedded record can still be found under its own field name, besides having its fields
  // listed in place.
  EXPECT_EQ(d.FindField("Inline")->type->record().name(), "Tag");

  // flat(): embedded fields in place, with offsets into the outer record.
  AllColumnOptions c;
  c.Inline.OrgID = 42;
  const FlatField* org = nullptr;
  // org keeps a pointer to an element after the loop, so flat() has to return storage that
  // outlives it.
  for (const FlatField& f : d.flat())
    if (f.field->name == "OrgID") org = &f;
  ASSERT_NE(org, nullptr);
  EXPECT_EQ(org->depth, 1);
  // In() turns the address of the outer record into that of the nested field. Reading back 42
  // shows that Inline's own offset was added to OrgID's.
  EXPECT_EQ(*static_cast<const int64_t*>(org->In(&c)), 42);

  // JSON keeps the outer id over the embedded one.
  c.ID = 1;
  c.Inline.ID = 2;
  c.NotJSON = "x";
  c.hidden = "y";
  // NotJSON and hidden are set but must not appear, and big is dropped because it is zero. The
  // embedded id 2 loses to the outer 1, while Tag's other fields follow in place.
  EXPECT_EQ(Marshal(c).value(),
            R"({"id":1,"qtxGroupID":0,"secret":"","computed":"","joined":"","config":"","name":"","static":false,)"
            R"("orgId":42,"createdAt":null,"updatedAt":null})");
}

TEST(Description, TypeInfoOfContainers) {
  const TypeInfo* t = TypeOf<List<List<Tag>>>();
  ASSERT_TRUE(t->IsList());
  EXPECT_EQ(t->elem->kind, Kind::kList);
  EXPECT_EQ(t->elem->elem->kind, Kind::kRecord);
  EXPECT_EQ(TypeOf<TagSet>()->kind, Kind::kTagSet);
  // Compares pointers: a type has one shared TypeInfo, so TagSet's element and List<Tag> must be
  // the same object. TagSet still has a kind of its own, distinct from a list of lists.
  EXPECT_EQ(TypeOf<TagSet>()->elem, t->elem);
  EXPECT_EQ(TypeOf<std::optional<Tag>>()->kind, Kind::kNullableRecord);
  EXPECT_EQ(TypeOf<Ptr<Tag>>()->kind, Kind::kNullableRecord);
  EXPECT_EQ(TypeOf<std::optional<std::string>>()->kind, Kind::kNullable);
  // An enum has the kind of its underlying value, and only the named flag tells it from a plain
  // integer.
  EXPECT_EQ(TypeOf<NodeState>()->kind, Kind::kInt);
  EXPECT_TRUE(TypeOf<NodeState>()->named);
  EXPECT_EQ(TypeOf<NodeState>()->name, "NodeState");
  EXPECT_EQ(TypeOf<ComponentType>()->kind, Kind::kText);
  EXPECT_TRUE(TypeOf<ComponentType>()->named);
  // The extra parentheses keep the comma in Map<int64_t, Tag> from splitting the macro's
  // arguments.
  EXPECT_EQ((TypeOf<Map<int64_t, Tag>>()->key->kind), Kind::kInt);
}

}  // namespace
}  // namespace tulmar::ds
