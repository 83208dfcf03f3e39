#pragma once
// internal: the server's own usage records (table internal), one row per
// record name ("a" the number of agents, "r" of routers), each holding an
// InternalUsage as JSON: a running average per month of the year and a
// digest sealed with a text that is not stored with the record.
//
// Works on its handle: the pool, or the transaction of a bound DBL. Database
// and decoding errors come back unchanged. AddDataPoint reads, computes and
// writes without a lock or transaction of its own: callers that may race run
// it inside a transaction.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "dbl/base.h"
#include "ds/stats.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "helpers/time.h"

namespace tulmar::dbl {

// The digest of a usage record: SHA-256, as 64 lower-case hexadecimal
// characters, of the compact JSON of its points without their timestamps
// (months as keys in text order, each point "a" then "p") followed directly
// by `seal`. Empty, and an error logged, when the points cannot be encoded.
std::string Hash(const ds::InternalUsage& usage, std::string_view seal);

class internal : public base {
 public:
  // Seconds east of UTC at an instant: the zone whose calendar picks the
  // month and year of a sample. Empty: the process's local time zone.
  std::function<int64_t(helpers::Time)> utcOffset;

  // The stored record: its Points and its digest SHA. A missing name gives
  // no points (null), an empty digest and no error; a row whose data is no
  // usage record gives the decoding error.
  helpers::Res<ds::InternalUsage> GetJSONData(const std::string& name);

  // Adds `value` to the point of the current month (process clock, in the
  // zone above): extends its average when the point holds samples of this
  // year, else restarts it with this one sample. Then seals the record with
  // Hash(seal) and writes it whole. Writes nothing when reading fails.
  helpers::Error AddDataPoint(const std::string& name, int64_t value, std::string_view seal);
};

}  // namespace tulmar::dbl
