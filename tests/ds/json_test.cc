// The writer against what the peers' encoding/json writes, and the decoder.

#include "ds/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "ds/api.h"
#include "helpers/base64.h"
#include "ds/describe.h"
#include "ds/heartbeat.h"
#include "ds/json_paths.h"
#include "ds/number.h"
#include "ds/tag.h"

#include "fixture.h"

namespace tulmar::ds {
namespace {

using helpers::Error;

// The smallest record here. It stands as a value and as an optional inside Plain and Omit, and is
// also decoded by itself, so the error paths of the tests start with "Inner." or with the outer
// record's name.
struct Inner {
  int64_t A = 0;
  std::string Name;
  static const Description& Describe() {
    using R = Inner;
    // The description is a function-local static, so it is built on the first call and every later
    // call returns a reference to the same object.
    static const Description d = MakeDescription<R>({DS_FIELD(A, "a"), DS_FIELD(Name, "name")});
    return d;
  }
};

// One field of every kind, none omitempty.
struct Plain {
  int64_t ID = 0;
  std::string Text;
  bool Flag = false;
  double F = 0;
  // A float32 has its own shortest text: 0.1f is written as 0.1, while the same value widened to a
  // double first would need 0.10000000149011612.
  float F32 = 0;
  int8_t I8 = 0;
  uint64_t U64 = 0;
  Bytes Data;
  helpers::Time At;
  std::optional<helpers::Time> MaybeAt;
  Duration D;
  // The same type as D but described with Nanos, so it is written as a bare count: 30 seconds
  // become 30000000000, while D writes 90 seconds as "1m30s".
  Duration N;
  List<std::string> Names;
  // Integer keys are written as JSON texts and sorted as texts, not as numbers, so -1, 1, 2, 10
  // come out as "-1", "1", "10", "2".
  Map<int64_t, std::string> ByID;
  Map<std::string, int64_t> ByName;
  Inner Rec;
  std::optional<Inner> MaybeRec;
  RawJSON Raw;
  Any Dyn;
  helpers::Error Err;
  // Described with the key "-", which keeps it out of the output and out of decoding, even when
  // the input has a key "Hidden" or "-".
  std::string Hidden;
  // Has an ordinary key but the Internal option, and that alone keeps it from being written or
  // read.
  std::string internal;

  static const Description& Describe() {
    using R = Plain;
    // The order of this list is the order of the keys in the output, and the golden texts compare
    // whole strings, so moving a line here changes what those tests expect.
    static const Description d = MakeDescription<R>({
        DS_FIELD(ID, "id"),
        DS_FIELD(Text, "text"),
        DS_FIELD(Flag, "flag"),
        DS_FIELD(F, "f"),
        DS_FIELD(F32, "f32"),
        DS_FIELD(I8, "i8"),
        DS_FIELD(U64, "u64"),
        DS_FIELD(Data, "data"),
        DS_FIELD(At, "at"),
        DS_FIELD(MaybeAt, "maybeAt"),
        DS_FIELD(D, "d"),
        DS_FIELD(N, "n", Nanos),
        DS_FIELD(Names, "names"),
        DS_FIELD(ByID, "byId"),
        DS_FIELD(ByName, "byName"),
        DS_FIELD(Rec, "rec"),
        DS_FIELD(MaybeRec, "maybeRec"),
        DS_FIELD(Raw, "raw"),
        DS_FIELD(Dyn, "dyn"),
        DS_FIELD(Err, "err"),
        DS_FIELD(Hidden, "-"),
        DS_FIELD(internal, "internal", Internal),
    });
    return d;
  }
};

// The same kinds, all omitempty.
struct Omit {
  int64_t ID = 0;
  std::string Text;
  bool Flag = false;
  double F = 0;
  Bytes Data;
  helpers::Time At;
  std::optional<helpers::Time> MaybeAt;
  Duration D;
  List<std::string> Names;
  Map<std::string, int64_t> ByName;
  // A plain record counts as present whatever it holds, so OmitEmpty does not drop it; the time in
  // At behaves the same way. The optionals beside them are dropped when unset.
  Inner Rec;
  std::optional<Inner> MaybeRec;
  RawJSON Raw;
  Any Dyn;
  helpers::Error Err;

  static const Description& Describe() {
    using R = Omit;
    static const Description d = MakeDescription<R>({
        DS_FIELD(ID, "id", OmitEmpty),
        DS_FIELD(Text, "text", OmitEmpty),
        DS_FIELD(Flag, "flag", OmitEmpty),
        DS_FIELD(F, "f", OmitEmpty),
        DS_FIELD(Data, "data", OmitEmpty),
        DS_FIELD(At, "at", OmitEmpty),
        DS_FIELD(MaybeAt, "maybeAt", OmitEmpty),
        DS_FIELD(D, "d", OmitEmpty),
        DS_FIELD(Names, "names", OmitEmpty),
        DS_FIELD(ByName, "byName", OmitEmpty),
        DS_FIELD(Rec, "rec", OmitEmpty),
        DS_FIELD(MaybeRec, "maybeRec", OmitEmpty),
        DS_FIELD(Raw, "raw", OmitEmpty),
        DS_FIELD(Dyn, "dyn", OmitEmpty),
        DS_FIELD(Err, "err", OmitEmpty),
    });
    return d;
  }
};

// Embedding: the outer "name" hides Base's; Left and Right both claim
// "both" at the same depth, so neither is written.
struct Base {
  int64_t ID = 0;
  std::string Name;
  std::string Both;
  static const Description& Describe() {
    using R = Base;
    static const Description d =
        MakeDescription<R>({DS_FIELD(ID, "id"), DS_FIELD(Name, "name"), DS_FIELD(Both, "both")});
    return d;
  }
};
struct Other {
  std::string Both;
  std::string Tail;
  static const Description& Describe() {
    using R = Other;
    static const Description d = MakeDescription<R>({DS_FIELD(Both, "both"), DS_FIELD(Tail, "tail")});
    return d;
  }
};
// Written as id, name, tail, extra. The embedded records give their keys at the place where they
// are listed, but "name" appears at Outer's own place because B's claim to it lies one level
// deeper.
struct Outer {
  Base B;
  std::string Name;
  Other O;
  int64_t Extra = 0;
  static const Description& Describe() {
    using R = Outer;
    static const Description d = MakeDescription<R>({
        DS_EMBED(B),
        DS_FIELD(Name, "name"),
        DS_EMBED(O),
        DS_FIELD(Extra, "extra"),
    });
    return d;
  }
};
// Embedding through a base class, as `struct AgentDebug : Debug` would.
struct Derived : Base {
  bool On = false;
  static const Description& Describe() {
    using R = Derived;
    // The base class takes the first place in the list, so its keys come before "on". With a
    // single claim to "both" nothing cancels it, and it is written here although Outer drops it.
    static const Description d = MakeDescription<R>({
        MakeEmbeddedBase<R, Base>("Base"),
        DS_FIELD(On, "on"),
    });
    return d;
  }
};

struct Floats {
  double V = 0;
  float V32 = 0;
  static const Description& Describe() {
    using R = Floats;
    static const Description d = MakeDescription<R>({DS_FIELD(V, "v"), DS_FIELD(V32, "v32")});
    return d;
  }
};

// The keys hold k and s, the two ASCII letters that also have a non-ASCII partner under Unicode
// case folding, which is what the key matching test needs.
struct Folded {
  std::string Kind;
  std::string Size;
  static const Description& Describe() {
    using R = Folded;
    static const Description d = MakeDescription<R>({DS_FIELD(Kind, "kind"), DS_FIELD(Size, "size")});
    return d;
  }
};

// Encodes a value for comparison. A failed Marshal is recorded without stopping the test, and the
// returned text then carries the error, so the comparison in the caller fails with a readable
// message instead of dereferencing a missing result.
template <class T>
std::string Enc(const T& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.err().text();
  return r.ok() ? *r : "<error: " + r.err().text() + ">";
}

// Compares exact bytes, so key order, spacing and escapes all count. Each case builds its value
// inside a function, which lets one table hold values of different record types.
TEST(JSONWriter, Golden) {
  const struct {
    const char* name;
    std::function<std::string()> encode;
    std::string want;
  } cases[] = {
      {"zero Plain, keys in declared order, null for null references", [] { return Enc(Plain{}); },
       R"({"id":0,"text":"","flag":false,"f":0,"f32":0,"i8":0,"u64":0,"data":null,)"
       R"("at":"0001-01-01T00:00:00Z","maybeAt":null,"d":"0s","n":0,"names":null,"byId":null,)"
       R"("byName":null,"rec":{"a":0,"name":""},"maybeRec":null,"raw":null,"dyn":null,"err":null})"},
      {"filled Plain",
       [] {
         Plain p;
         p.ID = -7;
         p.Text = "a<b>&c";
         p.Flag = true;
         p.F = 5;
         p.F32 = 0.1f;
         p.I8 = -128;
         p.U64 = std::numeric_limits<uint64_t>::max();
         // The length has to be given: the first byte is a NUL, and without the 5 the string would
         // end there and be empty. The bytes 00 ff 10 give "AP8Q", and the last two, "hi", give
         // "aGk=" with one padding character.
         p.Data = Bytes(std::string("\x00\xff\x10hi", 5));
         // The 120000000 nanoseconds are written as ".12", since trailing zeros of the fraction
         // are dropped; a whole second, as in MaybeAt below, gets no fraction at all.
         p.At = At(1709647629, 120000000);
         p.MaybeAt = At(0);
         p.D = Duration{90 * Duration::kSecond};
         p.N = Duration{30 * Duration::kSecond};
         p.Names = std::vector<std::string>{"x", ""};
         p.ByID = std::map<int64_t, std::string>{{1, "a"}, {2, "b"}, {10, "c"}, {11, "d"}, {12, "e"}, {-1, "m"}};
         // Keys sort by byte value, so the upper-case "B" (0x42) comes before "a" (0x61).
         p.ByName = std::map<std::string, int64_t>{{"b", 2}, {"a", 1}, {"B", 3}};
         p.Rec = Inner{3, "in"};
         p.MaybeRec = Inner{4, ""};
         // Raw JSON is not copied as it stands: spaces and line breaks between tokens go, and <, &
         // and > inside texts are escaped. Its keys keep their own order, here "k" before "h".
         p.Raw.text = "{ \"k\" : [1, 2],\n \"h\": \"<&>\" }";
         p.Dyn = Any::FromNormalizedJSON(R"({"a":1})");
         // A set error is written as an empty object and its message stays out of the output; an
         // unset one is null, as the first case shows.
         p.Err = helpers::Error::New("secret detail");
         p.Hidden = "never";
         p.internal = "never";
         return Enc(p);
       },
       R"({"id":-7,"text":"a\u003cb\u003e\u0026c","flag":true,"f":5,"f32":0.1,"i8":-128,)"
       R"("u64":18446744073709551615,"data":"AP8QaGk=","at":"2024-03-05T14:07:09.12Z",)"
       R"("maybeAt":"1970-01-01T00:00:00Z","d":"1m30s","n":30000000000,"names":["x",""],)"
       R"("byId":{"-1":"m","1":"a","10":"c","11":"d","12":"e","2":"b"},"byName":{"B":3,"a":1,"b":2},)"
       R"("rec":{"a":3,"name":"in"},"maybeRec":{"a":4,"name":""},)"
       R"("raw":{"k":[1,2],"h":"\u003c\u0026\u003e"},"dyn":{"a":1},"err":{}})"},
      {"omitempty drops empty values but never a record or a time", [] { return Enc(Omit{}); },
       R"({"at":"0001-01-01T00:00:00Z","rec":{"a":0,"name":""}})"},
      {"omitempty drops empty lists and maps, keeps non-empty ones",
       [] {
         Omit o;
         // Names, ByName and Data are set but empty here, not null. With OmitEmpty both states
         // leave the key out, unlike in Plain, where one is written null and the other [] or {} or
         // "".
         o.Names = EmptyList<std::string>();
         o.ByName = std::map<std::string, int64_t>{};
         o.Data = Bytes("");
         o.MaybeAt = At(0, 1);
         // The optional is set, and that is what counts: the record is written although both of
         // its fields are zero. MaybeAt works alike, with the epoch plus one nanosecond.
         o.MaybeRec = Inner{};
         // One nanosecond is the smallest duration that is not empty, so it is kept as "1ns".
         o.D = Duration{1};
         return Enc(o);
       },
       R"({"at":"0001-01-01T00:00:00Z","maybeAt":"1970-01-01T00:00:00.000000001Z","d":"1ns",)"
       R"("rec":{"a":0,"name":""},"maybeRec":{"a":0,"name":""}})"},
      {"empty list [] and empty bytes \"\" without omitempty",
       [] {
         Plain p;
         p.Names = EmptyList<std::string>();
         p.ByID = std::map<int64_t, std::string>{};
         p.Data = Bytes("");
         auto s = Enc(p);
         // The two lengths cut exactly the keys of interest: "data":"", is 10 characters and
         // "names":[],"byId":{}, is 21. A longer or shorter value would shift the cut and fail the
         // comparison.
         return s.substr(s.find("\"data\""), 10) + s.substr(s.find("\"names\""), 21);
       },
       R"("data":"","names":[],"byId":{},)"},
      {"text escapes",
       [] {
         Inner i;
         i.Name = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + "\xE2\x80\xA8\xE2\x80\xA9" +
                  "\xC3\xA9\xF0\x9F\x98\x80" + "bad\xFF\xC3(end";
         return Enc(i);
       },
       R"({"a":0,"name":"q\"b\\s/\b\f\n\r\t\u0001\u001f)"
       "\x7f"
       R"(\u2028\u2029)"
       "\xC3\xA9\xF0\x9F\x98\x80"
       R"(bad\ufffd\ufffd(end"})"},
      {"embedded inline, outer key hides inner, equal claims hide each other",
       [] {
         Outer o;
         // Both "b1" and the "b2" below are set so that their absence from the output shows the
         // key was dropped, not that it was empty.
         o.B = Base{1, "inner", "b1"};
         o.Name = "outer";
         o.O = Other{"b2", "t"};
         o.Extra = 2;
         return Enc(o);
       },
       R"({"id":1,"name":"outer","tail":"t","extra":2})"},
      {"embedded base class",
       [] {
         Derived d;
         d.ID = 5;
         d.Name = "n";
         d.On = true;
         return Enc(d);
       },
       R"({"id":5,"name":"n","both":"","on":true})"},
      {"a list of records and a top-level map",
       [] {
         List<Inner> l = std::vector<Inner>{{1, "a"}, {2, "b"}};
         // The map holds a list that is null, not empty, so the value under "k" is written as
         // null.
         return Enc(l) +
                Enc(Map<std::string, List<int64_t>>(std::map<std::string, List<int64_t>>{{"k", std::nullopt}}));
       },
       R"([{"a":1,"name":"a"},{"a":2,"name":"b"}]{"k":null})"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name says
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

// The two formats share the shortest digits that read back the same but differ in where the
// exponent starts: JSON uses it below 1e-6 and from 1e21 up, the 'g' form below 1e-4 and from 1e6
// up. The 'g' form also pads the exponent to two digits, so 1e-7 is "1e-7" in one and "1e-07" in
// the other.
TEST(JSONWriter, Floats) {
  const struct {
    double v;
    const char* json;
    const char* g;
  } cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {5, "5", "5"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {1e-6, "0.000001", "1e-06"},
      {9.99e-7, "9.99e-7", "9.99e-07"},
      {1e-7, "1e-7", "1e-07"},
      {1.5e-10, "1.5e-10", "1.5e-10"},
      {1e-4, "0.0001", "0.0001"},
      {9.9999e-5, "0.000099999", "9.9999e-05"},
      {123456, "123456", "123456"},
      {999999.5, "999999.5", "999999.5"},
      {1e6, "1000000", "1e+06"},
      {-1e6, "-1000000", "-1e+06"},
      {1e20, "100000000000000000000", "1e+20"},
      {73786976294838206464.0, "73786976294838210000", "7.378697629483821e+19"},
      {1e21, "1e+21", "1e+21"},
      {1.2345e22, "1.2345e+22", "1.2345e+22"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    // When the digits run out before the decimal point, zeros fill the rest: 73786976294838206464
    // needs just the 16 digits 7378697629483821 to be told from its neighbours, so the text ends
    // in 0000 and still reads back as the same double.
    EXPECT_EQ(FormatFloatJSON(c.v), c.json) << c.v;
    EXPECT_EQ(FormatFloatG(c.v), c.g) << c.v;
    Floats f;
    f.V = c.v;
    auto back = Unmarshal<Floats>(Enc(f));
    ASSERT_TRUE(back.ok()) << back.err().text();
    // This compares with ==, for which -0.0 and 0 are equal, so the -0 row passes although the
    // decoder reads "-0" as plain zero.
    EXPECT_EQ(back->V, c.v) << "reads back the same";
  }
  // A float32 is shortened as a float32.
  EXPECT_EQ(FormatFloatJSON(0.1f, 32), "0.1");
  // As a float32 this is not exactly 1e21, and as a double it would show many more digits; the
  // width argument 32 keeps the short text.
  EXPECT_EQ(FormatFloatJSON(1e21f, 32), "1e+21");
  EXPECT_EQ(FormatFloatJSON(16777216.0f, 32), "16777216");
  // The 'g' form has a text for NaN, whereas Marshal refuses the value further down, because JSON
  // has no way to write it.
  EXPECT_EQ(FormatFloatG(std::nan(""), 64), "NaN");
  EXPECT_EQ(FormatFloatG(0.1f, 32), "0.1");
  EXPECT_EQ(FormatFloatG(1e6f, 32), "1e+06");
  EXPECT_EQ(FormatFloatG(16777216.0f, 32), "1.6777216e+07");
  EXPECT_EQ(FormatFloatG(1e-5f, 32), "1e-05");

  // Any value: the 'g' text reads back the same and is in exponent form
  // exactly below 1e-04 and from 1e+06 up.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random numbers reach the whole exponent range, from denormals to the
    // largest values, and both signs.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN would not equal itself when read back, and zero is written as "0" without an exponent
    // although it lies below 1e-4, so both would break the checks that follow. Infinity is left
    // out too.
    if (!std::isfinite(v) || v == 0) continue;
    const std::string g = FormatFloatG(v);
    EXPECT_EQ(std::strtod(g.c_str(), nullptr), v) << g;
    const double a = std::fabs(v);
    EXPECT_EQ(g.find('e') != std::string::npos, a < 1e-4 || a >= 1e6) << g;
  }

  // Values without a JSON form make the whole Marshal fail; there is no null or other substitute
  // written in their place.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Floats f;
    f.V = bad;
    auto r = Marshal(f);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.err().text().find("json: unsupported value"), std::string::npos) << r.err().text();
  }
}

TEST(JSONWriter, TimesOutsideFourDigitYearsFail) {
  Plain p;
  p.At = At(253402300800);  // 10000-01-01
  EXPECT_FALSE(Marshal(p).ok());
  // The last nanosecond of the year 9999, one before the value refused above, so the limit is
  // pinned from both sides.
  p.At = At(253402300799, 999999999);
  EXPECT_TRUE(Marshal(p).ok());
}

TEST(JSONWriter, InvalidRawFails) {
  Plain p;
  // Raw text is checked while it is compacted for writing, so an unterminated text makes Marshal
  // fail instead of spoiling the document around it.
  p.Raw.text = "\"open";
  EXPECT_FALSE(Marshal(p).ok());
}

TEST(JSONDecoder, KeysMatchIgnoringCaseExactFirst) {
  // The unknown key holds an object with a list in it, so skipping has to pass over a whole nested
  // value and still find the end of the record.
  auto i = Unmarshal<Inner>(R"({"A":1,"NAME":"x","unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(i.ok()) << i.err().text();
  EXPECT_EQ(i->A, 1);
  EXPECT_EQ(i->Name, "x");

  auto t = Unmarshal<Base>(R"({"ID":7})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->ID, 7);

  // The Kelvin sign folds onto K and the long s onto S, as the peers fold.
  auto k = Unmarshal<Folded>("{\"\xE2\x84\xAAind\":\"kelvin\",\"\xC5\xBFize\":\"long s\"}");
  // The first key starts with U+212A, in bytes E2 84 AA, and the second with U+017F, in bytes C5
  // BF. Folding that handled just ASCII letters would treat both as unknown and leave the fields
  // empty without an error.
  ASSERT_TRUE(k.ok()) << k.err().text();
  EXPECT_EQ(k->Kind, "kelvin");
  EXPECT_EQ(k->Size, "long s");
}

TEST(JSONDecoder, NullAndEmptyListsAndMapsKeepTheirDifference) {
  const char* docs[] = {
      R"({"names":null,"byId":null,"data":null,"maybeRec":null,"maybeAt":null})",
      R"({"names":[],"byId":{},"data":"","maybeRec":{"a":0,"name":""},"maybeAt":"0001-01-01T00:00:00Z"})",
  };
  auto null = Unmarshal<Plain>(docs[0]);
  ASSERT_TRUE(null.ok()) << null.err().text();
  // A missing value in the optional stands for null, an empty container for [] or {}. Bytes cannot
  // use that split and tells the two apart through is_null.
  EXPECT_FALSE(null->Names.has_value());
  EXPECT_FALSE(null->ByID.has_value());
  EXPECT_TRUE(null->Data.is_null());
  auto empty = Unmarshal<Plain>(docs[1]);
  ASSERT_TRUE(empty.ok()) << empty.err().text();
  ASSERT_TRUE(empty->Names.has_value());
  EXPECT_TRUE(empty->Names->empty());
  ASSERT_TRUE(empty->ByID.has_value());
  EXPECT_FALSE(empty->Data.is_null());
  // An object of zero values, like the zero time below, still sets the optional; only null leaves
  // it unset.
  ASSERT_TRUE(empty->MaybeRec.has_value());
  ASSERT_TRUE(empty->MaybeAt.has_value());

  // Both encode back as they came.
  const std::string a = Enc(*null), b = Enc(*empty);
  EXPECT_NE(a.find(R"("data":null,)"), std::string::npos);
  EXPECT_NE(a.find(R"("names":null,"byId":null,)"), std::string::npos);
  EXPECT_NE(b.find(R"("data":"",)"), std::string::npos);
  EXPECT_NE(b.find(R"("names":[],"byId":{},)"), std::string::npos);
}

TEST(JSONDecoder, RoundTripsEveryKind) {
  // Apart from "dyn" the document is already in the writer's own form, with keys in declared
  // order, map keys sorted and no spaces, so encoding the decoded record must give back the same
  // text.
  const std::string doc = R"({"id":-7,"text":"a\u003cb","flag":true,"f":1e-7,"f32":0.1,"i8":-128,)"
                          R"("u64":18446744073709551615,"data":"AP8QaGk=","at":"2024-03-05T14:07:09.12Z",)"
                          R"("maybeAt":"1970-01-01T00:00:00Z","d":"1m30s","n":30000000000,"names":["x",""],)"
                          R"("byId":{"-1":"m","1":"a","10":"c","2":"b"},"byName":{"B":3,"a":1},)"
                          R"("rec":{"a":3,"name":"in"},"maybeRec":{"a":4,"name":""},)"
                          R"("raw":{"k":[1,2],"h":"x"},"dyn":{"b":[1,2.5,"s",true,null],"a":{}},"err":null})";
  auto p = Unmarshal<Plain>(doc);
  ASSERT_TRUE(p.ok()) << p.err().text();
  EXPECT_EQ(p->At, At(1709647629, 120000000));
  EXPECT_EQ(p->Data.data, std::string("\x00\xff\x10hi", 5));
  EXPECT_EQ(p->N.ns, 30 * Duration::kSecond);
  // The dynamic value comes back with its keys sorted.
  std::string want = doc;
  // 34 is the exact length of the text being replaced. Here "a" moves in front of "b", while the
  // order inside the list stays as it was.
  want.replace(want.find(R"({"b":[1,2.5,"s",true,null],"a":{}})"), 34, R"({"a":{},"b":[1,2.5,"s",true,null]})");
  EXPECT_EQ(Enc(*p), want);
}

// "-0" is the integer 0 to both parsers, so negative zero in any spelling
// reads as 0: a -0.0 kept from "-0.0" would be written "-0" and then read
// back as 0, and a value would not read back as it was written.
TEST(JSONDecoder, NegativeZeroReadsAsZero) {
  for (const char* text : {R"({"f":-0,"f32":-0})", R"({"f":-0.0,"f32":-0.0})", R"({"f":-0e7,"f32":-0E-3})"}) {
    auto got = Unmarshal<Plain>(text);
    ASSERT_TRUE(got.ok()) << text;
    // signbit is needed because -0.0 == 0 holds, so an ordinary comparison could not see a sign
    // that was kept.
    EXPECT_FALSE(std::signbit(got->F)) << text;
    EXPECT_FALSE(std::signbit(got->F32)) << text;
    auto written = Marshal(*got);
    ASSERT_TRUE(written.ok()) << text;
    auto again = Unmarshal<Plain>(*written);
    ASSERT_TRUE(again.ok()) << text;
    // One round through writer and decoder must change nothing more: what was written reads back
    // to a value that is written the same.
    EXPECT_EQ(Marshal(*again).value(), *written) << text;
  }
}

TEST(JSONDecoder, RawKeepsItsOwnBytes) {
  auto p = Unmarshal<Plain>("{\"raw\": { \"b\" : 1,\n \"a\" : [ 2 ] } , \"RAW\" : [3]}");
  ASSERT_TRUE(p.ok()) << p.err().text();
  // Case-insensitive keys both fill the field; the last by key order wins.
  EXPECT_TRUE(p->Raw.text == "{ \"b\" : 1,\n \"a\" : [ 2 ] }" || p->Raw.text == "[3]") << p->Raw.text;
  auto q = Unmarshal<Plain>("{\"raw\": { \"b\" : 1,\n \"a\" : [ 2 ] }}");
  // The field keeps the source bytes from the first character of the value to its last, with inner
  // spaces and the line break. Compacting happens on writing, as the next check shows.
  EXPECT_EQ(q->Raw.text, "{ \"b\" : 1,\n \"a\" : [ 2 ] }");
  EXPECT_NE(Enc(*q).find(R"("raw":{"b":1,"a":[2]})"), std::string::npos);
  auto n = Unmarshal<Plain>(R"({"raw":null})");
  // Null is a JSON value of its own for a raw field, so it is stored as the text "null" and does
  // not leave the field empty.
  EXPECT_EQ(n->Raw.text, "null");
}

TEST(JSONDecoder, NotSerialisedAndInternalFieldsAreNeverRead) {
  // Tries the member's name, the literal key "-" and the declared key of the internal field. All
  // three count as unknown keys, so decoding succeeds and the values go nowhere.
  auto p = Unmarshal<Plain>(R"({"Hidden":"x","-":"y","internal":"z"})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Hidden, "");
  EXPECT_EQ(p->internal, "");
}

TEST(JSONDecoder, NullLeavesScalarsAndRecords) {
  Plain p;
  p.ID = 3;
  p.Text = "t";
  p.Rec.A = 9;
  p.At = At(5);
  // UnmarshalInto returns an Error that tests true on failure, so ASSERT_FALSE means success. Null
  // leaves the number, text, record and time at what they held before; lists, maps, bytes and
  // optionals are different, since null empties those.
  ASSERT_FALSE(UnmarshalInto(R"({"id":null,"text":null,"rec":null,"at":null,"err":null})", p));
  EXPECT_EQ(p.ID, 3);
  EXPECT_EQ(p.Text, "t");
  EXPECT_EQ(p.Rec.A, 9);
  EXPECT_EQ(p.At, At(5));
}

TEST(JSONDecoder, EmbeddedFieldsAreFilledInline) {
  // The key "both" is claimed twice at the same depth, so for the decoder it is unknown, just as
  // the writer leaves it out. The "name" goes to Outer and not to the embedded record.
  auto o = Unmarshal<Outer>(R"({"id":4,"name":"outer","tail":"t","both":"ignored","extra":1})");
  ASSERT_TRUE(o.ok()) << o.err().text();
  EXPECT_EQ(o->B.ID, 4);
  EXPECT_EQ(o->Name, "outer");
  EXPECT_EQ(o->B.Name, "");
  EXPECT_EQ(o->B.Both, "");
  EXPECT_EQ(o->O.Both, "");
  EXPECT_EQ(o->O.Tail, "t");
  auto d = Unmarshal<Derived>(R"({"id":4,"on":true})");
  EXPECT_EQ(d->ID, 4);
  EXPECT_TRUE(d->On);
}

TEST(JSONDecoder, InvalidUTF8BecomesReplacement) {
  auto i = Unmarshal<Inner>("{\"name\":\"a\xFF\xC3(\\ud800\\u0041\\udc00\\ud83d\\ude00\"}");
  ASSERT_TRUE(i.ok()) << i.err().text();
  // The expected text is split before the A because A is a hex digit and would otherwise become
  // part of the escape \xBD.
  EXPECT_EQ(i->Name,
            "a\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD"
            "A\xEF\xBF\xBD\xF0\x9F\x98\x80");
  // An invalid byte in a key: the key is unknown, nothing breaks.
  EXPECT_TRUE(Unmarshal<Inner>("{\"na\xFFme\":\"x\"}").ok());
}

// Syntax error offsets count from 1. An empty document fails at 1 and the first case, cut after 21
// characters, at 22. A token in the wrong place is reported at its last character: the text "pw2"
// covers characters 24 to 28, so the error says 28.
TEST(JSONDecoder, BadInputNamesThePathAndQuotesNothing) {
  const struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"({"a":1,"name":"sekrit)", "json: syntax error at offset 22 in Inner.name"},
      {R"({"id":1,"names":["pw1" "pw2"]})", "json: syntax error at offset 28 in Plain.names[1]"},
      {"", "json: syntax error at offset 1 in Plain"},
      {R"({"id":"sekrit"})", "json: cannot unmarshal string into Plain.id of type int"},
      {R"({"id":1.5})", "json: cannot unmarshal number with a fraction into Plain.id of type int"},
      {R"({"id":1e2})", "json: number out of range for Plain.id of type int"},
      {R"({"id":9223372036854775808})", "json: number out of range for Plain.id of type int"},
      {R"({"i8":128})", "json: number out of range for Plain.i8 of type int8"},
      {R"({"i8":-129})", "json: number out of range for Plain.i8 of type int8"},
      {R"({"u64":-1})", "json: number out of range for Plain.u64 of type uint64"},
      {R"({"f32":1e39})", "json: number out of range for Plain.f32 of type float32"},
      {R"({"f":1e999})", "json: syntax error at offset 10 in Plain.f"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into Plain.flag of type bool"},
      {R"({"text":5})", "json: cannot unmarshal number into Plain.text of type string"},
      {R"({"names":{"a":"b"}})", "json: cannot unmarshal object into Plain.names of type list"},
      {R"({"names":["a",3]})", "json: cannot unmarshal number into Plain.names[1] of type string"},
      {R"({"byId":[]})", "json: cannot unmarshal array into Plain.byId of type map"},
      {R"({"byId":{"x":"pw"}})", "json: cannot unmarshal object key into Plain.byId.* of type int"},
      {R"({"byName":{"a":"pw"}})", "json: cannot unmarshal string into Plain.byName.* of type int"},
      {R"({"rec":[1]})", "json: cannot unmarshal array into Plain.rec of type Inner"},
      {R"({"rec":{"a":true}})", "json: cannot unmarshal bool into Plain.rec.a of type int"},
      {R"({"maybeRec":"pw"})", "json: cannot unmarshal string into Plain.maybeRec of type Inner"},
      {R"({"data":"pw!"})", "Plain.data: illegal base64 data at input byte 2"},
      {R"({"data":"QQ="})", "Plain.data: illegal base64 data at input byte 3"},
      {R"({"at":"yesterday"})", "Plain.at: not an RFC 3339 time"},
      {R"({"at":5})", "Plain.at: Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"err":{}})", "json: cannot unmarshal object into Plain.err of type error"},
      {R"("pw")", "json: cannot unmarshal string into value of type Plain"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Plain>(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    std::string got = r.err().text();
    // The table is decoded as Plain, but a wanted text that names Inner needs the other type, so
    // that document is decoded a second time. It still has to fail as Plain first.
    if (c.want.rfind("json: syntax", 0) == 0 && c.want.find("Inner") != std::string::npos) {
      got = Unmarshal<Inner>(c.doc).err().text();
    }
    EXPECT_EQ(got, c.want) << c.doc;
    // "sekrit" and "pw" stand in the inputs as values, so finding either in an error means that
    // input data leaked into the message. Paths, type names and offsets are allowed.
    EXPECT_EQ(got.find("sekrit"), std::string::npos);
    EXPECT_EQ(got.find("pw"), std::string::npos);
    // Nothing decoded reaches the caller.
    EXPECT_EQ(r.partial().ID, 0);
  }
}

TEST(JSONDecoder, PartialValueStaysWithUnmarshalInto) {
  List<Inner> l;
  // The caller's own list is filled in place, so the element before the error stays. With no
  // record around it, the path starts with the word "list" and counts from 0, which makes the bad
  // element list[1].
  Error err = UnmarshalInto(R"([{"a":1},{"a":"x"},{"a":3}])", l);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: cannot unmarshal string into list[1].a of type int");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ((*l)[0].A, 1);
}

// The block decoders this processor has, and the tables alone.
std::vector<helpers::Base64Blocks> Base64Decoders() {
  // The table decoder needs no special instructions, so it is tested on every machine; the others
  // are added according to what the processor offers.
  std::vector<helpers::Base64Blocks> out{helpers::Base64Blocks::kNone};
  if (helpers::BestBase64Blocks() == helpers::Base64Blocks::kAvx512) out.push_back(helpers::Base64Blocks::kAvx512);
  // A processor whose best is the 512-bit decoder gets the 256-bit one as well, so the narrower
  // code is not left out on newer machines.
  if (helpers::BestBase64Blocks() != helpers::Base64Blocks::kNone) out.push_back(helpers::Base64Blocks::kAvx2);
  return out;
}

// Gets the base64 text by encoding Bytes as JSON and cutting off the quotes at both ends. That
// works because no character of base64 is escaped by the writer.
std::string Base64Of(const std::string& raw) {
  const std::string json = Enc(Bytes(raw));
  return json.substr(1, json.size() - 2);
}

// Long runs are decoded in blocks of 32 or 64 characters: every decoder
// reads every length alike, reports a bad byte anywhere in the first blocks
// where it stands and '=' inside the text where the quantum makes it wrong,
// and skips a line break anywhere.
TEST(StdBase64, EveryDecoderAtEveryPlace) {
  std::string all;
  // 37 is odd, so i * 37 + 11 runs through all 256 byte values before it repeats, and neighbouring
  // bytes differ.
  for (int i = 0; i < 600; ++i) all += static_cast<char>(i * 37 + 11);
  // 96 bytes make 128 characters without padding, which is two blocks of 64 or four of 32, so a
  // change at each position falls inside a block.
  std::string raw = all.substr(0, 96);
  const std::string text = Base64Of(raw);
  ASSERT_EQ(text.size(), 128u);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (helpers::Base64Blocks blocks : Base64Decoders()) {
    SCOPED_TRACE(static_cast<int>(blocks));
    std::string out;
    size_t bad_at = 0;
    // Lengths 0 to 200 are taken one by one, which covers the possible remainders after a block of
    // either size. From there steps of 53 reach 571.
    for (size_t n = 0; n <= all.size(); n += n < 200 ? 1 : 53) {
      const std::string in = Base64Of(all.substr(0, n));
      ASSERT_TRUE(helpers::DecodeBase64With(blocks, in, out, bad_at)) << n;
      ASSERT_EQ(out, all.substr(0, n)) << n;
    }
    for (size_t at = 0; at < text.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // Characters of the alphabet would decode to other bytes, and line breaks are skipped, so
        // neither is an error. The '=' is not in the alphabet string and stays in the test.
        if (alphabet.find(c) != std::string_view::npos || c == '\r' || c == '\n') continue;
        std::string bad = text;
        bad[at] = c;
        const bool ok = helpers::DecodeBase64With(blocks, bad, out, bad_at);
        // '=' is allowed in the last two places of a quantum, and then only
        // line breaks may follow it: the next character is the bad one.
        const bool last_places = c == '=' && at % 4 >= 2;
        // At the very end '=' is valid padding and turns the last quantum into two bytes, so 95
        // bytes come out. The character before it still carries the top two bits of the lost byte,
        // which are set here, and the decoder drops them without complaint.
        if (last_places && at + 1 == text.size()) {
          ASSERT_TRUE(ok) << at;
          EXPECT_EQ(out, raw.substr(0, raw.size() - 1));
          continue;
        }
        ASSERT_FALSE(ok) << at << " " << b;
        // For example '=' at 6 is the third place of its quantum and so permitted, and the letter
        // at 7 is reported. At 5 it is the second place, and 5 itself is reported.
        ASSERT_EQ(bad_at, last_places ? at + 1 : at) << at << " " << b;
      }
      std::string broken = text;
      // Even positions get two characters and odd ones a single one, so the text behind the break
      // is shifted by different amounts against the block borders.
      broken.insert(at, at % 2 ? "\n" : "\r\n");
      ASSERT_TRUE(helpers::DecodeBase64With(blocks, broken, out, bad_at)) << at;
      EXPECT_EQ(out, raw) << at;
    }
  }
}

}  // namespace
}  // namespace tulmar::ds

namespace tulmar::ds {
namespace {

TEST(JSONDecoder, NestingIsBounded) {
  auto nested = [](int depth) {
    // The object is the first level, so depth - 1 lists inside it make up the total.
    return R"({"dyn":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  auto ok = Unmarshal<Plain>(nested(10000));
  ASSERT_TRUE(ok.ok()) << ok.err().text();
  // 9999 opening and as many closing brackets: the dynamic value is complete at the deepest level
  // that is accepted.
  EXPECT_EQ(ok->Dyn.json().size(), 2 * 9999u);
  auto deep = Unmarshal<Plain>(nested(10001));
  ASSERT_FALSE(deep.ok());
  // 10006 is the number of characters in front of the bracket that goes too deep: 7 for {"dyn":
  // and then 9999 brackets that were still allowed.
  EXPECT_EQ(deep.err().text(), "json: exceeded max depth at offset 10006");
  // Brackets inside texts do not count.
  EXPECT_TRUE(Unmarshal<Plain>(R"({"text":")" + std::string(20000, '[') + R"("})").ok());
}

}  // namespace
}  // namespace tulmar::ds

namespace tulmar::ds {
namespace {

// The same document through the fast path and the fallback: where the fast
// parser takes it (`fast`), both give the same record and the same error;
// where it refuses, DecodeJSON gives what the fallback gives.
struct PathCase {
  std::string doc;
  // Says whether the fast parser gives a verdict, not whether the document is good. A fraction for
  // an integer field is true here, since the fast path reports that error itself; broken syntax is
  // false, since it leaves such input to the fallback.
  bool fast;
};

template <class T>
void ComparePaths(const std::vector<PathCase>& cases) {
  for (const PathCase& c : cases) {
    // Some documents hold thousands of brackets, so the trace shows just the first 200 characters.
    SCOPED_TRACE(c.doc.size() > 200 ? c.doc.substr(0, 200) + "..." : c.doc);
    T slow{}, fast{}, both{};
    const Error slow_err = DecodeJSONFallback(c.doc, *TypeOf<T>(), &slow);
    // The outer optional is empty when the document is refused. Otherwise it holds an Error, which
    // may itself be unset to mean success, so has_value and the error's own truth value answer
    // different questions.
    const std::optional<Error> fast_err = DecodeJSONFast(c.doc, *TypeOf<T>(), &fast);
    ASSERT_EQ(fast_err.has_value(), c.fast);
    const Error err = UnmarshalInto(c.doc, both);
    EXPECT_EQ(err.text(), slow_err.text());
    // Values are compared through their JSON text, also when decoding failed, so both routes must
    // leave the same partial value behind and not merely report the same error.
    EXPECT_EQ(Enc(both), Enc(slow));
    if (!fast_err) {
      // UnmarshalInto hands a refused document to the fallback with the caller's own value, so
      // fields already changed by the fast path would mix into the result.
      EXPECT_EQ(Enc(fast), Enc(T{})) << "a refused document leaves the value untouched";
      continue;
    }
    EXPECT_EQ(fast_err->text(), slow_err.text());
    EXPECT_EQ(Enc(fast), Enc(slow));
  }
}

TEST(JSONDecoderPaths, FastAndFallbackAgree) {
  const auto nested = [](int depth) {
    return R"({"dyn":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The rows state which path takes the document, and the expected result is whatever the fallback
  // gives. A new row therefore pins agreement, not correctness; the exact values and messages are
  // checked in the tests above.
  ComparePaths<Plain>({
      // Every kind, with escapes, spacing and keys in any letter case.
      {R"({"id":-7,"text":"a\u003cb\n\ud83d\ude00","flag":true,"f":1e-7,"f32":0.1,"i8":-128,)"
       R"("u64":18446744073709551615,"data":"AP8QaGk=","at":"2024-03-05T14:07:09.12Z",)"
       R"("maybeAt":"1970-01-01T00:00:00Z","d":"1m30s","n":30000000000,"names":["x",""],)"
       R"("byId":{"-1":"m","1":"a","10":"c","2":"b"},"byName":{"B":3,"a":1},)"
       R"("rec":{"a":3,"name":"in"},"maybeRec":{"a":4,"name":""},)"
       R"("raw": { "k" : [1, 2], "h":"x" },"dyn":{"b":[1,2.5,"s",true,null],"a":{}},"err":null})",
       true},
      {" {\r\n\t\"ID\" : 3 , \"TEXT\":\"t\", \"Names\":[ ] ,\"unknown\":{\"deep\":[1,{\"x\":null}]}} ", true},
      {R"({"names":null,"byId":null,"data":null,"maybeRec":null,"maybeAt":null,"raw":null,"dyn":null})", true},
      {R"({"names":[],"byId":{},"data":"","maybeRec":{},"byName":{}})", true},
      // Duplicates: the last wins, in dynamic values too.
      {R"({"id":1,"id":2,"byName":{"a":1,"a":2},"dyn":{"k":1,"j":0,"k":[2]}})", true},
      {R"({"byName":{"b":2,"a":1,"b":3},"byId":{"10":"x","2":"y","-1":"z","2":"w"}})", true},
      {R"({"id":-0,"f":-0.0,"u64":0,"i8":127,"f32":3.4e38,"d":1.9e3,"n":-5})", true},
      {R"({"data":"QUJD\r\nREVG","byId":{"007":"x"}})", true},
      {R"({"d":"forever"})", true},
      {R"({"d":{"b":1,"a":[true,"x"]}})", true},
      {R"({"d":false})", true},
      {R"({"byId":{"9223372036854775808":"x"}})", true},
      {R"([1])", true},
      {R"(null)", true},
      {R"({"n\u0061me":"k","rec":{"n\u0061me":"e"}})", true},
      // The hostile and malformed cases of the decoder's own tests.
      {R"({"id":"sekrit"})", true},
      {R"({"id":1.5})", true},
      {R"({"id":1e2})", true},
      {R"({"id":9223372036854775808})", true},
      {R"({"i8":128})", true},
      {R"({"u64":-1})", true},
      {R"({"f32":1e39})", true},
      {R"({"flag":"true"})", true},
      {R"({"names":["a",3]})", true},
      {R"({"byId":{"x":"pw"}})", true},
      {R"({"byName":{"a":"pw"}})", true},
      {R"({"rec":{"a":true}})", true},
      {R"({"data":"pw!"})", true},
      {R"({"data":"QQ="})", true},
      {R"({"at":"yesterday"})", true},
      {R"({"err":{}})", true},
      {R"("pw")", true},
      {R"({"a":1,"name":"sekrit)", false},
      {R"({"id":1,"names":["pw1" "pw2"]})", false},
      {"", false},
      {"   ", false},
      {R"({"f":1e999})", false},
      {R"({"id":1} {"id":2})", false},
      {R"({"id":01})", false},
      {"{\"text\":\"a\x01\"}", false},
      // Accepted by the fallback only: invalid UTF-8, lone surrogates, a byte
      // order mark, integers past 64 bits, nesting past the fast parser's limit.
      {"{\"text\":\"a\xFF\xC3(\\ud800\\u0041\\udc00\\ud83d\\ude00\",\"id\":4}", false},
      {"{\"na\xFFme\":\"x\",\"id\":5}", false},
      {"{\"names\":[\"\\udc00\"],\"byName\":{\"\xF0\x9F\":1}}", false},
      {"\xEF\xBB\xBF{\"id\":6}", false},
      {R"({"f":18446744073709551616,"dyn":[123456789012345678901234567890]})", false},
      {R"({"u64":18446744073709551616})", false},
      {nested(2000), true},  // the fast parser reads as deep as the fallback
      {nested(10000), true},
      {nested(10001), false},
  });
  ComparePaths<Request>({
      {R"({"Body":"eyJhIjoxfQ==","apiVersion":"v1","headers":{"Accept":["a","b"],"X":null},)"
       R"("apiMethod":"PUT","id":"12","id2":"-3","query":{"k":"v"},"trigger":1,"action":2,"sessionId":"s"})",
       true},
      {R"({"id":null,"headers":null,"query":null})", true},
      {R"({"id":12})", true},
      {R"({"id":"012"})", true},
      {R"({"id2":"+1"})", true},
      {R"({"id":"99999999999999999999"})", true},
      {"{\"apiMethod\":\"GET\xC0\",\"id\":\"1\"}", false},
  });
  // The list mixes a partly filled record, a null and an empty object, so the two paths must also
  // agree on what a null element becomes.
  ComparePaths<Heartbeat>({
      {R"({"State":1,"Mbps":1.5,"LoadedQTXs":[{"AgentID":1,"Name":"n","Busy":0.5},null,{}],)"
       R"("StaticTags":["a"],"Time":"2024-03-05T14:07:09Z","UptimeSeconds":12})",
       true},
      {R"({"LoadedQTXs":[{"AgentID":"x"}]})", true},
      {R"({"State":[]})", true},
  });
}

// The fast path reads members in their order in the document, as the peers
// do: of two keys that both match a field, the later one wins.
TEST(JSONDecoderPaths, LaterOfTwoMatchingKeysWins) {
  const struct {
    std::string doc;
    // The exact spelling gets no preference: in the first row "NAME" comes later and replaces what
    // "name" had set.
    std::string name;
  } cases[] = {
      {R"({"name":"a","NAME":"b"})", "b"},
      {R"({"NAME":"b","name":"a"})", "a"},
      {R"({"Name":"c","nAmE":"d","name":"e"})", "e"},
  };
  for (const auto& c : cases) {
    auto i = Unmarshal<Inner>(c.doc);
    ASSERT_TRUE(i.ok()) << c.doc;
    EXPECT_EQ(i->Name, c.name) << c.doc;
  }
}

// A decoded list is made of fresh elements on both paths: a field the
// document leaves out gets its default, never a value of the list held before.
TEST(JSONDecoderPaths, ListElementsStartFresh) {
  const std::string doc = R"({"LoadedQTXs":[{"Name":"a"},{},{"Busy":0.5}],"StaticTags":["","b"]})";
  const std::vector<LoadedQTX> want{LoadedQTX{.Name = "a"}, LoadedQTX{}, LoadedQTX{.Busy = 0.5}};
  for (const bool fast : {true, false}) {
    Heartbeat hb;
    const LoadedQTX held{.AgentID = 7, .Name = "old", .Label = true, .QTXName = "q", .Temp = "t",
                         .Status = "s", .State = "st", .Busy = 2};
    // Four old elements against three in the document, and three old tags against two, so a
    // decoder that reused the storage would leave old values in the fields the document omits or
    // keep the surplus elements.
    hb.LoadedQTXs = std::vector<LoadedQTX>{held, held, held, held};
    hb.StaticTags = std::vector<std::string>{"old", "older", "oldest"};
    // A refusal by the fast path is turned into an error here, so the check below fails instead of
    // passing with a record that was never filled.
    const Error err = fast ? DecodeJSONFast(doc, *TypeOf<Heartbeat>(), &hb).value_or(Error::New("refused"))
                           : DecodeJSONFallback(doc, *TypeOf<Heartbeat>(), &hb);
    ASSERT_FALSE(err) << fast << " " << err.text();
    ASSERT_TRUE(hb.LoadedQTXs.has_value());
    EXPECT_EQ(*hb.LoadedQTXs, want) << fast;
    EXPECT_EQ(*hb.StaticTags, (std::vector<std::string>{"", "b"})) << fast;
  }
}

// A document bigger than the parser kept per thread, then small ones again.
TEST(JSONDecoderPaths, LargeDocumentsThenSmallOnes) {
  std::string big = R"({"names":[)";
  // Each entry adds 8 characters, about 1.6 million in total. With "last" behind them the list has
  // 200001 elements.
  for (int i = 0; i < 200000; ++i) big += R"("entry",)";
  big += R"("last"]})";
  auto p = Unmarshal<Plain>(big);
  ASSERT_TRUE(p.ok()) << p.err().text();
  EXPECT_EQ(p->Names->size(), 200001u);
  // Runs on the same thread after the large document, so anything the parser kept from that one
  // must not reach this result.
  auto q = Unmarshal<Plain>(R"({"id":8})");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->ID, 8);
}

// Long texts go through whole quanta first; what they stop at (padding, line
// breaks, a bad byte) must be read and placed as in short ones.
TEST(StdBase64, QuantaPaddingLineBreaksAndBadBytes) {
  const struct {
    std::string in;
    std::string out;  // empty: fails with `err`
    std::string err;
  } cases[] = {
      {"QUJDREVGR0hJSktM", "ABCDEFGHIJKL", ""},
      {"QUJDREVGR0hJSks=", "ABCDEFGHIJK", ""},
      {"QUJDREVGR0hJSg==", "ABCDEFGHIJ", ""},
      {"QUJDREVG\r\nR0hJSktM\n", "ABCDEFGHIJKL", ""},
      {"QUJDREVGR0hJ*ktM", "", "illegal base64 data at input byte 12"},
      {"QUJDREVGR0hJSk", "", "illegal base64 data at input byte 14"},
      {"QUJDREVGR0hJS", "", "illegal base64 data at input byte 12"},
      {"QUJDREVGR0hJSks=QUJD", "", "illegal base64 data at input byte 16"},
      {"QUJDREVG=0hJSktM", "", "illegal base64 data at input byte 8"},
      {"QUJDREVGR0hJSktMTk9Q-", "", "illegal base64 data at input byte 20"},
  };
  for (const auto& c : cases) {
    auto got = helpers::DecodeStdBase64(c.in);
    // An empty expected text marks a failing case. A quantum cut after two characters is reported
    // at the end of the input, 14, but one cut after a single character at that character, 12.
    if (c.out.empty()) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.err().text(), c.err) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.err().text();
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  // Every byte value, at every length up to a few quanta, round trips.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += n < 40 ? 1 : 37) {
    const Bytes b(all.substr(0, n));
    auto back = Unmarshal<Bytes>(Enc(b));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, b) << n;
  }
}

}  // namespace
}  // namespace tulmar::ds

namespace tulmar::ds {
namespace {

// A text with a NUL is refused wherever it would go (a record's field, a
// list's or a map's value), by both decoding paths: it would be stored cut.
TEST(JsonNul, TextWithNulIsRefused) {
  // The first document is plain valid JSON for the fast path. The second adds an invalid UTF-8
  // byte, which the fast parser refuses, so the fallback has to find the NUL.
  for (const std::string doc : {R"({"name":"bi-nul\u0000tail"})", "{\"name\":\"bi-nul\\u0000tail\",\"bad\":\"\xff\"}"}) {
    SCOPED_TRACE(doc);
    Tag t;
    const Error err = UnmarshalInto(doc, t);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("json: NUL character in text for "), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("tail"), std::string::npos) << err.text();  // never the input
  }
  List<std::string> list;
  // The error tests true, so EXPECT_TRUE means the document was refused. Here no record field is
  // involved, just the element of a list and below it the value of a map.
  EXPECT_TRUE(UnmarshalInto(R"(["a","b\u0000"])", list));
  Map<std::string, std::string> m;
  EXPECT_TRUE(UnmarshalInto(R"({"k":"\u0000"})", m));
  // Other control characters are texts like any other.
  Tag ok;
  ASSERT_FALSE(UnmarshalInto(R"({"name":"tab\there\u0001"})", ok));
  EXPECT_EQ(ok.Name, "tab\there\x01");
}

// Under TextRule::kRefuse input that is not valid UTF-8 fails with its
// offset; by default it reads as U+FFFD.
TEST(JsonNul, InvalidUtf8RefusedForPeers) {
  const std::string doc = "{\"name\":\"bad\xff\"}";
  Tag repaired;
  ASSERT_FALSE(UnmarshalInto(doc, repaired));
  EXPECT_EQ(repaired.Name, "bad\xEF\xBF\xBD");
  Tag refused;
  const Error err = UnmarshalPeerInto(doc, refused);
  ASSERT_TRUE(err);
  // This offset counts from 0: the bytes 0 to 11 are {"name":"bad and the invalid one follows at
  // 12. For a lone surrogate the offset is that of the backslash starting its escape, 10 in the
  // case below.
  EXPECT_EQ(err.text(), "json: invalid UTF-8 at offset 12");
  Tag surrogate;
  EXPECT_EQ(UnmarshalPeerInto(R"({"name":"x\ud800y"})", surrogate).text(), "json: invalid UTF-8 at offset 10");
  Tag valid;
  // Well-formed sequences of two and four bytes pass under the strict rule and are stored
  // unchanged, so it does not restrict texts to ASCII.
  ASSERT_FALSE(UnmarshalPeerInto("{\"name\":\"\xC3\xA9\xF0\x9F\x98\x80\"}", valid));
  EXPECT_EQ(valid.Name, "\xC3\xA9\xF0\x9F\x98\x80");
}

// A map key that an error's path names is an excerpt.
TEST(JsonNul, PathNamesAnExcerptOfAKey) {
  Map<std::string, int64_t> m;
  const std::string key(100000, 'k');
  // The value is a text where an integer is wanted, so the failure lies below the key and the path
  // has to mention it. With the key in full the message would be over 100000 characters long.
  const Error err = UnmarshalInto(R"({")" + key + R"(":"x"})", m);
  ASSERT_TRUE(err);
  EXPECT_LT(err.text().size(), 1000u) << err.text().size();
}

}  // namespace
}  // namespace tulmar::ds
