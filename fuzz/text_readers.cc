// The duration, time and version texts of options, records and peers. The
// first byte picks the reader; what it reads must be written back to the
// same value.
#include "fuzz_support.h"
#include "helpers/duration.h"
#include "helpers/text.h"
#include "helpers/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tulmar;
  if (size == 0) return 0;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto d = helpers::ParseDuration(text);
      if (!d.ok()) break;
      const std::string written = helpers::FormatDuration(*d);
      auto back = helpers::ParseDuration(written);
      if (!back.ok() || *back != *d) fuzz::Fail("duration does not read back", written);
      break;
    }
    case 1: {
      auto t = helpers::Time::ParseRFC3339(text);
      // Outside years 0 to 9999 the text is not RFC 3339 any more (the
      // JSON writer refuses such times).
      static const int64_t kFirst = helpers::DaysFromCivil(0, 1, 1) * 86400;
      static const int64_t kEnd = helpers::DaysFromCivil(10000, 1, 1) * 86400;
      if (!t || t->Unix() < kFirst || t->Unix() >= kEnd) break;
      const std::string written = t->RFC3339();
      auto back = helpers::Time::ParseRFC3339(written);
      if (!back || *back != *t) fuzz::Fail("time does not read back", written);
      (void)t->LogStamp();
      break;
    }
    default:
      (void)helpers::ParseVersion(text);
  }
  return 0;
}
