#pragma once
// Reports on the database itself: its size and relations, the connection
// pool's figures and the statement statistics of the query logger. Plain
// values; they go into the debug and monitoring outputs. Keys are the field
// names except in QueryStats.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ds/description.h"
#include "helpers/duration.h"

namespace tulmar::ds {

// One relation of the database, read strictly by column name.
struct TableInfo {
  std::string Name;
  std::string Size;  // readable units ("16 kB")
  uint8_t Kind = 0;  // the relation kind's letter as a number (114 'r': table)
  int64_t Rows = 0;  // the planner's estimate

  static const Description& Describe();
};

struct DBPoolStats {
  bool Connected = false;
  helpers::Duration AcquireDuration;
  int32_t MaxConns = 0;
  int64_t AcquireCount = 0;
  int32_t AcquiredConns = 0;
  int64_t CanceledAcquireCount = 0;
  int32_t ConstructingConns = 0;
  int64_t EmptyAcquireCount = 0;
  helpers::Duration EmptyAcquireWaitTime;
  int32_t IdleConns = 0;
  int64_t MaxIdleDestroyCount = 0;
  int64_t NewConnsCount = 0;
  int32_t TotalConns = 0;
  int64_t ConnectionExhaustedCounter = 0;

  static const Description& Describe();
};

struct DBInfo {
  std::string Size;
  DBPoolStats DBStats;
  std::optional<std::vector<TableInfo>> Tables;
  std::string Version;

  static const Description& Describe();
};

struct LogQueryOcc {
  std::string Stmt;
  int64_t Occ = 0;
  helpers::Duration AvgTime;

  static const Description& Describe();
};

struct LogQueryErr {
  std::string Stmt;
  std::string Err;  // the text of the statement's first error
  int64_t Occ = 0;

  static const Description& Describe();
};

struct QueryStats {
  helpers::Duration AvgQueryDuration;
  helpers::Duration SlowQueryThreshold;
  std::optional<std::vector<LogQueryErr>> ErrQueries;
  std::optional<std::vector<LogQueryOcc>> FreqQueries;
  std::optional<std::vector<LogQueryOcc>> SlowQueries;

  static const Description& Describe();
};

}  // namespace tulmar::ds
