#pragma once
// The purge of counters whose names carry endpoint addresses (v620, and again
// v701): their rows in the values tables go first, then the series. The
// patterns are POSIX expressions matched case-sensitively anywhere.

#include <string_view>

namespace tulmar::migrations {

inline constexpr std::string_view kPurgeAddressCounters = R"sql(DELETE FROM quellor_stat_values_1m
WHERE quellor_stat_id IN (SELECT id FROM quellor_stat WHERE name ~ '(s3\..*\.)(\(.*\))\.');
DELETE FROM quellor_stat_values_10m
WHERE quellor_stat_id IN (SELECT id FROM quellor_stat WHERE name ~ '(s3\..*\.)(\(.*\))\.');
DELETE FROM quellor_stat_values_1h
WHERE quellor_stat_id IN (SELECT id FROM quellor_stat WHERE name ~ '(s3\..*\.)(\(.*\))\.');
DELETE FROM quellor_stat_values_1d
WHERE quellor_stat_id IN (SELECT id FROM quellor_stat WHERE name ~ '(s3\..*\.)(\(.*\))\.');
DELETE FROM quellor_stat_values_1mo
WHERE quellor_stat_id IN (SELECT id FROM quellor_stat WHERE name ~ '(s3\..*\.)(\(.*\))\.');
DELETE FROM quellor_stat WHERE name ~ '(s3\..*\.)(\(.*\))\.';
DELETE FROM quellor_stat_values_1m
WHERE quellor_stat_id IN (SELECT id FROM quellor_stat WHERE name ~ '(zuv\.[^(]+)(\.\(.*\))');
DELETE FROM quellor_stat_values_10m
WHERE quellor_stat_id IN (SELECT id FROM quellor_stat WHERE name ~ '(zuv\.[^(]+)(\.\(.*\))');
DELETE FROM quellor_stat_values_1h
WHERE quellor_stat_id IN (SELECT id FROM quellor_stat WHERE name ~ '(zuv\.[^(]+)(\.\(.*\))');
DELETE FROM quellor_stat_values_1d
WHERE quellor_stat_id IN (SELECT id FROM quellor_stat WHERE name ~ '(zuv\.[^(]+)(\.\(.*\))');
DELETE FROM quellor_stat_values_1mo
WHERE quellor_stat_id IN (SELECT id FROM quellor_stat WHERE name ~ '(zuv\.[^(]+)(\.\(.*\))');
DELETE FROM quellor_stat WHERE name ~ '(zuv\.[^(]+)(\.\(.*\))';)sql";

}  // namespace tulmar::migrations
