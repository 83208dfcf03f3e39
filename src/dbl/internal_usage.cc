/*
 * Maintains a running average per calendar month in a JSON record and seals that record with a
 * digest. AddDataPoint drives the rest: it loads the record through GetJSONData, folds the value
 * into the month that LocalDate picks, lets Hash digest the updated points and upserts the whole
 * JSON text. The digest covers averages and counts, so it has to be computed after the point has
 * changed and before the record is marshalled.
 */
#include "dbl/internal_usage.h"

#include <openssl/evp.h>
#include <time.h>

#include <map>

#include "dbl/query.h"
#include "dbl/repository.h"
#include "ds/json.h"
#include "log/log.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;
using helpers::Time;

namespace {

// ds::Internal is hidden by the field option of the same name.
using InternalRow = struct ds::Internal;

constexpr std::string_view kSelectUsage = "SELECT key, data FROM internal WHERE key = $1";
constexpr std::string_view kUpsertUsage =
    "INSERT INTO internal (key, data) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET data = EXCLUDED.data";

int64_t ProcessOffset(Time t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm local {};
  // An instant the C library cannot convert counts as offset 0, so the date is then taken in UTC.
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// The calendar date of `t` in the zone `offset` gives.
helpers::CivilDate LocalDate(Time t, const std::function<int64_t(Time)>& offset) {
  const int64_t secs = t.Unix() + (offset ? offset(t) : ProcessOffset(t));
  int64_t days = secs / 86400;
  // Integer division truncates toward zero, so a negative time with a remainder needs one day
  // less: -1 second gives day 0, corrected to -1, which is 31 December 1969.
  if (secs % 86400 < 0) --days;
  return helpers::CivilFromDays(days);
}

std::string LowerHex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::string Hash(const ds::InternalUsage& usage, std::string_view seal) {
  // Starting from an empty map instead of null makes a record without points hash the same as one
  // with an empty map.
  ds::Map<int64_t, ds::InternalUsagePoint> points = std::map<int64_t, ds::InternalUsagePoint>{};
  if (usage.Points)
    for (const auto& [month, p] : *usage.Points)
      points->emplace(month, ds::InternalUsagePoint{std::nullopt, p.Average, p.DataPoints});
  auto json = ds::Marshal(points);
  if (!json.ok()) {
    log::Error("failed to marshal json for internal usage: {}", json.err());
    return "";
  }
  std::string& text = *json;
  text.append(seal);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
  return LowerHex(md, len);
}

Res<ds::InternalUsage> internal::GetJSONData(const std::string& name) {
  auto row = queryRow<InternalRow>(*db, kSelectUsage, {name});
  if (!row.ok()) {
    if (row.err().Is(ErrNoRows)) return ds::InternalUsage{};
    return row.err();
  }
  const std::string_view data = row->Data.data ? std::string_view(*row->Data.data) : std::string_view();
  return ds::Unmarshal<ds::InternalUsage>(data);
}

Error internal::AddDataPoint(const std::string& name, int64_t value, std::string_view seal) {
  auto got = GetJSONData(name);
  if (!got.ok()) return got.err();
  ds::InternalUsage usage = std::move(*got);
  if (!usage.Points) usage.Points = std::map<int64_t, ds::InternalUsagePoint>{};

  const Time now = helpers::Now();
  const helpers::CivilDate today = LocalDate(now, utcOffset);
  // A month without an entry gets a fresh one here; it has no timestamp, so it takes the restart
  // branch below.
  ds::InternalUsagePoint& point = (*usage.Points)[today.month];
  // Only this year's samples of the month are averaged.
  const bool thisYear = point.Timestamp && LocalDate(*point.Timestamp, utcOffset).year >= today.year;
  if (point.DataPoints >= 1 && thisYear) {
    const int64_t count = point.DataPoints + 1;
    // The old sum is rebuilt from count and average: 3 samples averaging 10 plus the value 20 give
    // (3 * 10 + 20) / 4 = 12.5.
    point.Average = (static_cast<double>(point.DataPoints) * point.Average + static_cast<double>(value)) /
                    static_cast<double>(count);
    point.DataPoints = count;
  } else {
    point.Average = static_cast<double>(value);
    point.DataPoints = 1;
  }
  point.Timestamp = now;

  usage.SHA = Hash(usage, seal);
  auto json = ds::Marshal(usage);
  if (!json.ok()) return json.err();
  return db->Exec(Context::Background(), kUpsertUsage, {name, std::move(*json)}).err();
}

TULMAR_DBL_REPOSITORY(internal);

}  // namespace tulmar::dbl
