// The watcher that reloads the table, the start that replaces the current
// reference, and readers during reloads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mmdb/geolocations.h"
#include "mmdb_test_util.h"

namespace tulmar::mmdb::testing {
namespace {

using helpers::Duration;
using helpers::Time;
using namespace std::chrono_literals;

// Sets the text and modification time of a file by hand and checks what a background watcher makes
// of them. InitGeolocationsReference loads the file, makes the reference current and, for a
// positive interval, starts a watcher that reloads when the file's time differs from the loaded
// one. A failed reload leaves table and time alone. Because reloads happen on another thread, the
// tests wait for a log line, a lookup or a few intervals before they compare. The last test
// reloads on its own thread while eight readers check the tables they see.
const Time kLoaded = Time::FromUnix(1767225600, 250);

const std::string kBroken = std::string(kHeader) + "en,Europe,Zaruzivara,Quellorburg,9300001,,,,\n" +
                            "de,Europa,Zaruzivara,Quellorburg,9300001,,,,\n";

class GeolocationWatcherTest : public ::testing::Test {
 protected:
  // The watcher of the current reference goes with the test.
  void TearDown() override { (void)InitGeolocationsReference("", Duration{0}); }

  // Relies on Lookup returning a list even for an unknown name: an empty one, not a null pointer.
  bool has(const std::shared_ptr<const GeolocationReference>& ref, std::string_view name) {
    return !ref->Lookup(name)->empty();
  }

  // Must stay above path_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  ScratchDir dir_;
  std::string path_ = dir_.File("locations.csv");
};

TEST_F(GeolocationWatcherTest, ReloadsWhenTheTimeDiffersEarlierToo) {
  WriteSource(path_, CitiesCSV({"Quellorburg"}), kLoaded);
  LogLines logs;
  auto ref = InitGeolocationsReference(path_, Duration{kSec});
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(currentReference(), ref);
  EXPECT_EQ(ref->ModTime(), kLoaded);
  const auto first = ref->Index();

  // New text under the same time: several ticks pass, nothing reloads.
  WriteSource(path_, CitiesCSV({"Tulmarby"}), kLoaded);
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(ref->Index(), first);
  EXPECT_FALSE(logs.Has(log::kDebug, "Preparing reinitialization"));

  // An earlier time is a change as well.
  const Time earlier = kLoaded.Add(-3600 * kSec);
  // Changes only the time. The Tulmarby text has been in the file since the previous step, so its
  // appearance shows that the time alone starts a reload.
  SetModTime(path_, earlier);
  ASSERT_TRUE(LogLines::Eventually([&] { return has(ref, "Tulmarby"); }));
  EXPECT_FALSE(has(ref, "Quellorburg"));
  // Read as soon as the new name is found, so the new time must be visible no later than the new
  // table.
  EXPECT_EQ(ref->ModTime(), earlier);
  EXPECT_TRUE(logs.Has(log::kDebug, "Preparing reinitialization of file with path: " + path_));
}

TEST_F(GeolocationWatcherTest, FailedReloadKeepsThePreviousTable) {
  WriteSource(path_, CitiesCSV({"Quellorburg"}), kLoaded);
  LogLines logs;
  auto ref = InitGeolocationsReference(path_, Duration{kSec});
  ASSERT_NE(ref, nullptr);
  const auto first = ref->Index();

  WriteSource(path_, kBroken, kLoaded.Add(kSec));
  // The comparisons below mean something only after the failed attempt, and this log line is the
  // sign that it has happened.
  ASSERT_TRUE(logs.WaitFor(log::kError,
                           "Not able to process new mmdb csv. Falling back to previous csv load. Error: Could not "
                           "parse file: " + path_ + ". Error: locale_code is not en(english). on line: 2"));
  EXPECT_EQ(ref->Index(), first);
  // Since the old time is kept, the file still differs from it, and that difference is what makes
  // the watcher try again.
  EXPECT_EQ(ref->ModTime(), kLoaded);
  EXPECT_TRUE(has(ref, "Quellorburg"));

  // The next tick tries again.
  WriteSource(path_, CitiesCSV({"Tulmarby"}), kLoaded.Add(2 * kSec));
  ASSERT_TRUE(LogLines::Eventually([&] { return has(ref, "Tulmarby"); }));
  EXPECT_EQ(ref->ModTime(), kLoaded.Add(2 * kSec));
}

TEST_F(GeolocationWatcherTest, SourceGoneLogsAndTriesAgain) {
  WriteSource(path_, CitiesCSV({"Quellorburg"}), kLoaded);
  LogLines logs;
  auto ref = InitGeolocationsReference(path_, Duration{kSec});
  ASSERT_NE(ref, nullptr);
  ASSERT_TRUE(std::filesystem::remove(path_));
  ASSERT_TRUE(logs.WaitFor(log::kError, "Not able to resolve modified time for file with path: " + path_ +
                                            ". Error: Could not read file info for file: " + path_ +
                                            ". Trying again later"));
  EXPECT_TRUE(has(ref, "Quellorburg"));
  // The file has to return with a time other than kLoaded. With the same time it would count as
  // unchanged and the old table would stay.
  WriteSource(path_, CitiesCSV({"Tulmarby"}), kLoaded.Add(kSec));
  ASSERT_TRUE(LogLines::Eventually([&] { return has(ref, "Tulmarby"); }));
}

TEST_F(GeolocationWatcherTest, NoWatcherAtZeroOrBelow) {
  struct Case {
    int64_t watch;
    bool warned;
  } cases[] = {{0, false}, {-2 * kSec, true}};
  for (const Case& c : cases) {
    // Restores text and time on each turn, because the turn before left Tulmarby in the file under
    // a later time.
    WriteSource(path_, CitiesCSV({"Quellorburg"}), kLoaded);
    LogLines logs;
    auto ref = InitGeolocationsReference(path_, Duration{c.watch});
    ASSERT_NE(ref, nullptr);
    // A negative interval is stored as 0, so after the warning both cases behave alike.
    EXPECT_EQ(ref->WatcherTime(), Duration{0});
    EXPECT_EQ(logs.Has(log::kWarning, "mmdb-file-csv-watcher is negative (-2s)"), c.warned) << c.watch;
    const auto first = ref->Index();
    WriteSource(path_, CitiesCSV({"Tulmarby"}), kLoaded.Add(3600 * kSec));
    // Longer than 2 s, so a watcher that took -2 s for 2 s would have ticked by now.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(ref->Index(), first) << c.watch;
    EXPECT_EQ(ref->ModTime(), kLoaded) << c.watch;
  }
}

TEST_F(GeolocationWatcherTest, SecondStartStopsTheFirstWatcher) {
  const std::string other = dir_.File("other.csv");
  WriteSource(path_, CitiesCSV({"Quellorburg"}), kLoaded);
  WriteSource(other, CitiesCSV({"Twinford"}), kLoaded);
  // The test's own pointer keeps this reference usable after the second start has replaced it as
  // the current one.
  auto first = InitGeolocationsReference(path_, Duration{kSec});
  ASSERT_NE(first, nullptr);
  auto second = InitGeolocationsReference(other, Duration{kSec});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(currentReference(), second);

  WriteSource(path_, CitiesCSV({"Tulmarby"}), kLoaded.Add(kSec));
  WriteSource(other, CitiesCSV({"Tulmarby"}), kLoaded.Add(kSec));
  // The second watcher picks its change up; the first one, stopped, never.
  ASSERT_TRUE(LogLines::Eventually([&] { return has(second, "Tulmarby"); }));
  // The second watcher's reload says nothing about the first, so this leaves time for two more
  // ticks in which a running first watcher would show itself.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(has(first, "Tulmarby"));
  EXPECT_TRUE(has(first, "Quellorburg"));

  // A start that fails stops the current watcher all the same and keeps
  // it as the current reference.
  EXPECT_EQ(InitGeolocationsReference(dir_.File("missing.csv"), Duration{kSec}), nullptr);
  EXPECT_EQ(currentReference(), second);
  WriteSource(other, CitiesCSV({"Kerrow Bay"}), kLoaded.Add(2 * kSec));
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(has(second, "Kerrow Bay"));
}

TEST(GeolocationReadersTest, ReadersDuringReloads) {
  ScratchDir dir;
  const std::string path = dir.File("locations.csv");
  // Both versions contain Quellorburg, so readers can demand it at any moment. Tulmarby is only in
  // the first, so it comes and goes with the reloads.
  const std::string versions[2] = {CitiesCSV({"Quellorburg", "Tulmarby", "Twinford"}),
                                   CitiesCSV({"Quellorburg", "Kerrow Bay"})};
  WriteSource(path, versions[0], kLoaded);
  GeolocationReference ref(path, kSourceFile, Duration{0});
  ASSERT_FALSE(ref.readGeolocations());
  const auto held = ref.Lookup("Tulmarby");

  std::atomic<bool> stop{false};
  // Readers only count what they find; the expectations run on the test's thread after the join.
  std::atomic<int64_t> reads{0}, faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto list = ref.Lookup("Quellorburg");
        if (list->size() != 1 || (*list)[0].City != "Quellorburg") ++faults;
        {
          // The readers' protocol without the helper: the read lock while
          // the index is used.
          std::shared_lock l(ref.Mutex);
          const auto it = ref.Locations->find("Europe");
          if (it == ref.Locations->end() || it->second.empty()) ++faults;
        }
        // Held for the loop: the range of a for statement does not keep a
        // temporary pointer alive.
        const auto index = ref.Index();
        // Each entry of the index must have at least one location, and the first one must yield
        // the entry's own key.
        for (const auto& [name, locations] : *index)
          if (locations.empty() || IndexName(locations.front()) != name) ++faults;
        ++reads;
      }
    });
  for (int i = 1; i <= 40; ++i) {
    // Starts at 1 so that the first reload brings the other version. Step 40 is even and writes
    // versions[0] again, which is why the table at the end contains Tulmarby and the time is 40 s
    // past kLoaded.
    WriteSource(path, versions[i % 2], kLoaded.Add(i * kSec));
    const helpers::Error err = ref.readGeolocations();
    // EXPECT and not ASSERT: leaving the function here would destroy threads that are not joined,
    // which ends the process.
    EXPECT_FALSE(err) << err.text();
  }
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  // Without a completed pass, zero faults would prove nothing.
  EXPECT_GT(reads.load(), 0);
  // Taken before the swaps, still whole after them.
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].City, "Tulmarby");
  EXPECT_EQ(ref.ModTime(), kLoaded.Add(40 * kSec));
  EXPECT_FALSE(ref.Lookup("Tulmarby")->empty());
}

}  // namespace
}  // namespace tulmar::mmdb::testing
