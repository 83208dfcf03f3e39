#pragma once
// A reader of comma-separated records as RFC 4180 writes them: fields
// separated by commas, records by line ends (LF or CRLF), a field in double
// quotes may hold commas, line ends and doubled quotes. Nothing else is
// special: no comment lines, no trimming (leading spaces stay part of the
// field), a quote inside an unquoted field or after a closing quote is an
// error, and every record must have as many fields as the first. Empty
// lines hold no record and are passed over.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"

namespace tulmar::mmdb {

// Reads the records of a text one after another, without copying it: a
// field is a view into the text (or, when it held doubled quotes, into the
// reader's own storage), valid until the next call.
class CSVReader {
 public:
  explicit CSVReader(std::string_view text) : s_(text) {}

  // The next record into `fields`; false at the end of the text or at the
  // first error (then err() holds it). Errors name the line (and column)
  // where the text stops being CSV; they never quote the text itself.
  bool Next(std::vector<std::string_view>& fields);
  const helpers::Error& err() const { return err_; }
  // The file line on which the last record returned started.
  size_t RecordLine() const { return recordLine_; }

 private:
  bool lineEndAt(size_t i) const;
  void skipLineEnd();
  void newLine(size_t start);
  size_t column(size_t i) const { return i - lineStart_ + 1; }
  bool unquoted(std::vector<std::string_view>& fields);
  bool quoted(std::vector<std::string_view>& fields);
  bool fail(std::string text);

  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t lineStart_ = 0;
  size_t recordLine_ = 0;
  size_t width_ = 0;  // of the first record
  std::deque<std::string> unescaped_;  // fields that held doubled quotes
  helpers::Error err_;
};

}  // namespace tulmar::mmdb
