// v620: the CNAME answer of reject routes, series indexes on the values
// tables, and the purge of counters whose names carry endpoint addresses.

#include "migrations/purge_counters.h"
#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV620Texts[] = {
    R"sql(ALTER TABLE reject_routes ADD COLUMN IF NOT EXISTS dns_resp_cname text;
CREATE INDEX IF NOT EXISTS quellor_stat_values_1m_quellor_stat_id ON quellor_stat_values_1m (quellor_stat_id);
CREATE INDEX IF NOT EXISTS quellor_stat_values_10m_quellor_stat_id ON quellor_stat_values_10m (quellor_stat_id);
CREATE INDEX IF NOT EXISTS quellor_stat_values_1h_quellor_stat_id ON quellor_stat_values_1h (quellor_stat_id);
CREATE INDEX IF NOT EXISTS quellor_stat_values_1d_quellor_stat_id ON quellor_stat_values_1d (quellor_stat_id);
CREATE INDEX IF NOT EXISTS quellor_stat_values_1mo_quellor_stat_id ON quellor_stat_values_1mo (quellor_stat_id);)sql",

    kPurgeAddressCounters,
};
}  // namespace

Migration v620() { return TextMigration("v620", kV620Texts); }

}  // namespace tulmar::migrations
