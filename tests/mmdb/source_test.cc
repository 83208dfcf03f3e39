// Sources: their kind, the HTTP client's time limit, modification times of
// files and of HTTP responses, and loads from a loopback HTTP server.

#include "mmdb/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mmdb/geolocations.h"
#include "mmdb_test_util.h"

namespace tulmar::mmdb::testing {
namespace {

using helpers::Duration;
using helpers::Time;
using ::testing::HasSubstr;
using ::testing::StartsWith;


// Checks how a source string is classified, how the client's time limit follows from the watch
// interval, how modification times are read, and how a GeolocationReference loads from a file or
// over HTTP. The early tests feed tables of cases to single functions. The later ones call
// readGeolocations, which needs both a modification time and a parsable table before it replaces
// what the reference holds. A server inside the test process offers routes that differ in date
// header, status or body. After a failed load the index and time must be as before: unset on a
// first load, the earlier ones otherwise.
TEST(GeolocationSourceTest, KindOfSource) {
  ScratchDir dir;
  // The file must exist before the calls: a plain path counts as a file only when something is
  // there, which is why missing.csv in the same folder stays unresolved.
  WriteFile(dir.File("a.csv"), "x");
  struct Case {
    std::string source;
    int want;
  } cases[] = {
      {"http://127.0.0.1:8080/locations.csv", kSourceURL},
      {"https://geo.tulmar.test/locations.csv", kSourceURL},
      {"ftp://geo.tulmar.test/locations.csv", kSourceURL},  // fetching it fails later
      {"http://user@geo.tulmar.test", kSourceURL},
      {dir.File("a.csv"), kSourceFile},
      {dir.File(""), kSourceFile},  // a folder has a status too
      {"http:///locations.csv", kSourceUnresolved},  // no host
      {"http://user@/x", kSourceUnresolved},
      {"geo.tulmar.test/locations.csv", kSourceUnresolved},
      {dir.File("missing.csv"), kSourceUnresolved},
  };
  for (const Case& c : cases) {
    // An unresolved source is an error that still carries a kind, so partial() can be read even
    // when ok() is false.
    auto got = getSourceType(c.source);
    EXPECT_EQ(got.partial(), c.want) << c.source;
    EXPECT_EQ(got.ok(), c.want != kSourceUnresolved) << c.source;
  }
}

TEST(GeolocationSourceTest, TimeLimitOfTheClient) {
  // Both fields are nanoseconds. The interval is rounded to whole seconds; from 1 to 10 the limit
  // is half of it, cut to whole seconds and at least 1 s, and outside that range it is 10 s. So 3
  // s gives 1 s, 10.499 s rounds to 10 and gives 5 s, and 10.5 s rounds to 11 and gives 10 s.
  struct Case {
    int64_t watch;
    int64_t want;
  } cases[] = {
      {0, 10 * kSec},
      {-5 * kSec, 10 * kSec},
      {499 * Duration::kMillisecond, 10 * kSec},  // rounds to 0
      {500 * Duration::kMillisecond, 1 * kSec},   // rounds to 1: half of it, at least 1 s
      {1 * kSec, 1 * kSec},
      {3 * kSec, 1 * kSec},
      {4 * kSec, 2 * kSec},
      {10 * kSec, 5 * kSec},
      {10 * kSec + 499 * Duration::kMillisecond, 5 * kSec},
      {10 * kSec + 500 * Duration::kMillisecond, 10 * kSec},  // rounds to 11
      {24 * Duration::kHour, 10 * kSec},
  };
  for (const Case& c : cases)
    EXPECT_EQ(setupHTTPClient(Duration{c.watch}).Timeout.ns, c.want) << Duration{c.watch}.String();
}

TEST(GeolocationSourceTest, HTTPDates) {
  const Time nov6 = Time::FromUnix(784111777);  // 1994-11-06 08:49:37 UTC
  // A filled want is an accepted date, nullopt a refused one. The first three rows are one instant
  // in the three HTTP date forms. Many refused rows are near misses: UTC for GMT, a one-digit day,
  // a lower-case month, or a day that does not exist, such as 29 Feb 2027. The form without a zone
  // pads a one-digit day with a space, so two spaces before the 6 parse and one does not.
  struct Case {
    const char* text;
    std::optional<Time> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"Sun Nov  6 08:49:37 1994", nov6},
      {"Tue, 29 Feb 2028 23:59:59 GMT", Time::FromUnix(1835481599)},
      {"Tuesday, 01-Jan-30 00:00:00 GMT", Time::FromUnix(1893456000)},  // two-digit year below 70
      {"Thu Jan 15 10:00:00 2026", Time::FromUnix(1768471200)},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Mon, 29 Feb 2027 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHTTPDate(c.text), c.want) << c.text;
}

TEST(GeolocationSourceTest, LastModifiedHeader) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    // A list of pairs rather than a map, so that a name can occur twice. The header must occur
    // exactly once: two copies are refused even when their dates are equal.
    H headers;
    bool ok;
  } cases[] = {
      {"one", {{"Content-Type", "text/csv"}, {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}, true},
      {"any letter case", {{"LAST-modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}, true},
      {"none", {{"Content-Type", "text/csv"}}, false},
      {"two", {{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       false},
      {"no date", {{"Last-Modified", "yesterday"}}, false},
  };
  for (const Case& c : cases) {
    HTTPResponse resp;
    resp.Headers = c.headers;
    auto got = getHTTPModTime(resp);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(*got, Time::FromUnix(784111777)) << c.name;
    // A missing header, a repeated one and an unreadable date end in the same text, so a caller
    // cannot tell them apart by it.
    if (!c.ok) EXPECT_EQ(got.err().text(), "Unable to parse Last-Modified header") << c.name;
  }
}

TEST(GeolocationSourceTest, FileModificationTimeToTheNanosecond) {
  ScratchDir dir;
  const std::string path = dir.File("locations.csv");
  // The 123456789 ns would not survive a cut to seconds or microseconds anywhere between the file
  // and the returned Time.
  WriteSource(path, kHeader, Time::FromUnix(1767225600, 123456789));
  auto got = getFileModTime(path);
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(*got, Time::FromUnix(1767225600, 123456789));
  auto viaKind = getModTime(HTTPClient{}, path, kSourceFile);
  ASSERT_TRUE(viaKind.ok());
  EXPECT_EQ(*viaKind, *got);

  const std::string missing = dir.File("missing.csv");
  auto none = getFileModTime(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err().text(), "Could not read file info for file: " + missing);
  // The file at this path still exists, so the failure comes from the kind passed in: getModTime
  // does not work the kind out again.
  EXPECT_EQ(getModTime(HTTPClient{}, path, kSourceUnresolved).err().text(),
            "Could not resolve type of path for file: " + path);
}

TEST(GeolocationSourceTest, FileThatGoesAwayKeepsTheLoadedTable) {
  ScratchDir dir;
  const std::string path = dir.File("locations.csv");
  WriteSource(path, CitiesCSV({"Quellorburg"}), Time::FromUnix(1767225600));
  // With an interval of 0 nothing reloads in the background, so loads happen only where the test
  // asks for them.
  GeolocationReference ref(path, kSourceFile, Duration{0});
  ASSERT_FALSE(ref.readGeolocations());
  // Holding this pointer keeps the first table alive. A later table could then not reuse its
  // address, so equality below means the same object.
  const auto before = ref.Index();
  ASSERT_TRUE(std::filesystem::remove(path));
  const helpers::Error err = ref.readGeolocations();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "Could not read file info for file: " + path);  // no file system text after it
  EXPECT_EQ(ref.Index(), before);
  EXPECT_EQ(ref.ModTime(), Time::FromUnix(1767225600));
}

// ---- URL sources. ----

constexpr const char* kImf = "Thu, 15 Jan 2026 10:00:00 GMT";

class GeolocationURLTest : public ::testing::Test {
 protected:
  static void route(httplib::Server& s) {
    const auto csv = [](const char* lastModified, int status, int copies) {
      // Captured by value: the server keeps the handler and runs it after route has returned, when
      // references to these parameters would dangle. Copying the bare pointer is enough because
      // each date passed in has static storage.
      return [=](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        // set_header adds a line instead of replacing one, so copies is the number of
        // Last-Modified headers sent: 0, 1 or 2.
        for (int i = 0; i < copies; ++i) res.set_header("Last-Modified", lastModified);
        res.set_content(CitiesCSV({"Quellorburg", "Tulmarby"}), "text/csv");
      };
    };
    s.Get("/ok.csv", csv(kImf, 200, 1));
    s.Get("/none.csv", csv(kImf, 200, 0));
    s.Get("/two.csv", csv(kImf, 200, 2));
    s.Get("/missing.csv", csv(kImf, 404, 1));
    s.Get("/rfc850.csv", csv("Thursday, 15-Jan-26 10:00:00 GMT", 200, 1));
    s.Get("/asctime.csv", csv("Thu Jan 15 10:00:00 2026", 200, 1));
    // The redirect sets no date itself. The load works only if the client follows it and takes
    // date and text from /ok.csv.
    s.Get("/moved.csv", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok.csv"); });
    s.Get("/bad.csv", [](const httplib::Request&, httplib::Response& res) {
      // A readable date leaves the text as the one cause of failure: its header line lacks
      // continent_name.
      res.set_header("Last-Modified", kImf);
      res.set_content("locale_code\nen\n", "text/csv");
    });
  }
  LoopbackHTTP http_{route};
};

TEST_F(GeolocationURLTest, Loads) {
  struct Case {
    const char* path;
    std::string want;  // empty: loads
  } cases[] = {
      {"/ok.csv", ""},
      {"/missing.csv", ""},  // the status is not looked at
      {"/rfc850.csv", ""},
      {"/asctime.csv", ""},
      {"/moved.csv", ""},
      {"/none.csv", "Unable to parse Last-Modified header"},
      {"/two.csv", "Unable to parse Last-Modified header"},
      {"/bad.csv", "could not locate header: continent_name"},
  };
  for (const Case& c : cases) {
    const std::string url = http_.URL(c.path);
    auto kind = getSourceType(url);
    ASSERT_EQ(kind.partial(), kSourceURL);
    GeolocationReference ref(url, kSourceURL, Duration{kSec});
    const helpers::Error err = ref.readGeolocations();
    if (c.want.empty()) {
      ASSERT_FALSE(err) << c.path << ": " << err.text();
      // 1768471200 is 2026-01-15 10:00:00 UTC, the instant that the routes write in three date
      // forms.
      EXPECT_EQ(ref.ModTime(), Time::FromUnix(1768471200)) << c.path;
      EXPECT_EQ(ref.Lookup("Tulmarby")->size(), 1u) << c.path;
    } else {
      ASSERT_TRUE(err) << c.path;
      EXPECT_THAT(err.text(), HasSubstr(c.want)) << c.path;
      EXPECT_EQ(ref.Index(), nullptr) << c.path;
      // The date of /bad.csv is readable but must not be kept, since a stored time stands for a
      // table that was loaded.
      EXPECT_TRUE(ref.ModTime().IsZero()) << c.path;
    }
  }
}

TEST_F(GeolocationURLTest, ModificationTimeByHead) {
  // cpp-httplib answers HEAD from routes registered with Get, sending the headers without the
  // body, so the date is available without fetching the table.
  auto got = getModTime(setupHTTPClient(Duration{kSec}), http_.URL("/ok.csv"), kSourceURL);
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(*got, Time::FromUnix(1768471200));
  auto none = getModTime(setupHTTPClient(Duration{kSec}), http_.URL("/none.csv"), kSourceURL);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err().text(), "Unable to parse Last-Modified header");
}

TEST(GeolocationURLErrorTest, TransportErrors) {
  // Nothing listens on the port: the connection is refused.
  const std::string url = fmt::format("http://127.0.0.1:{}/locations.csv", testsupport::FreePort());
  GeolocationReference ref(url, kSourceURL, Duration{kSec});
  const helpers::Error err = ref.readGeolocations();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("Could not read file from remote: " + url + ", Error: "));
  // Something must follow the prefix: the reason for the failed connection has to reach the
  // caller.
  EXPECT_GT(err.text().size(), ("Could not read file from remote: " + url + ", Error: ").size());

  // A scheme that has a host but cannot be fetched.
  auto other = doURIRequest(HTTPClient{Duration{kSec}}, HTTPMethod::GET, "ftp://127.0.0.1/locations.csv");
  ASSERT_FALSE(other.ok());
  EXPECT_THAT(other.err().text(), StartsWith("Could not read file from remote: ftp://127.0.0.1/locations.csv, Error: "));
}

TEST(GeolocationURLErrorTest, TimeLimit) {
  // Answers after 6 s; the client of a 1 s interval gives up after 1 s.
  LoopbackHTTP slow([](httplib::Server& s) {
    s.Get("/slow.csv", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(6));
      // No byte goes out until the handler returns, so the client sees a silent connection for the
      // whole 6 s.
      res.set_header("Last-Modified", kImf);
      res.set_content(kHeader.data(), "text/csv");
    });
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = doURIRequest(setupHTTPClient(Duration{kSec}), HTTPMethod::GET, slow.URL("/slow.csv"));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.err().text(), StartsWith("Could not read file from remote: " + slow.URL("/slow.csv")));
  // 5 s leaves slack over the 1 s limit but is less than the handler's 6 s, so a client that
  // waited for the answer would fail here. The clock is read before the server is destroyed, which
  // keeps its shutdown out of the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tulmar::mmdb::testing
