// v751: indexes that serve the roll-ups and the statistics reset without
// visiting the tables.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// INCLUDE columns are stored in the index but cannot be searched by, and a query that needs a
// further column still reads the table. Searches by flag can use the new index once the old one is
// dropped, since it starts with the same key.
constexpr std::string_view kV751Texts[] = {
    R"sql(CREATE INDEX IF NOT EXISTS idx_qtx_groups_deployed ON qtx_groups (deployed);
CREATE INDEX IF NOT EXISTS idx_qsv_1m_ts_desc_cover
  ON quellor_stat_values_1m ("timestamp" DESC, quellor_stat_id) INCLUDE (last, count);
CREATE INDEX IF NOT EXISTS idx_qsv_10m_ts_desc_cover
  ON quellor_stat_values_10m ("timestamp" DESC, quellor_stat_id) INCLUDE (last, count);
CREATE INDEX IF NOT EXISTS idx_qsv_1h_ts_desc_cover
  ON quellor_stat_values_1h ("timestamp" DESC, quellor_stat_id) INCLUDE (last, count);
CREATE INDEX IF NOT EXISTS idx_qsv_1d_ts_desc_cover
  ON quellor_stat_values_1d ("timestamp" DESC, quellor_stat_id) INCLUDE (last, count);
CREATE INDEX IF NOT EXISTS idx_qsv_1mo_ts_desc_cover
  ON quellor_stat_values_1mo ("timestamp" DESC, quellor_stat_id) INCLUDE (last, count);
DROP INDEX IF EXISTS idx_quellor_stat_flag;
CREATE INDEX IF NOT EXISTS idx_quellor_stat_flag_cover ON quellor_stat (flag) INCLUDE (id, value, average);
CREATE INDEX IF NOT EXISTS idx_quellor_stat_count_gt1 ON quellor_stat (id) WHERE count > 1;)sql",
};
}  // namespace

// The partial index on quellor_stat serves a query only when its condition implies count > 1:
// count > 5 does, count > 0 does not.
Migration v751() { return TextMigration("v751", kV751Texts); }

}  // namespace tulmar::migrations
