/*
 * Cuts a text into CSV records, one per call of Next. Next passes over empty lines, then lets the
 * first character of a field choose between quoted and unquoted, which leave pos_ at the comma,
 * line end or end of text behind the field. Position, line count and error live in the reader, so
 * after a failure further calls return false and the first error stays.
 */
#include "mmdb/csv.h"

#include <fmt/format.h>

#include <cstring>

namespace tulmar::mmdb {

using helpers::Error;

bool CSVReader::Next(std::vector<std::string_view>& fields) {
  fields.clear();
  unescaped_.clear();
  if (err_) return false;
  while (lineEndAt(pos_)) skipLineEnd();  // empty lines
  if (pos_ >= s_.size()) return false;
  recordLine_ = line_;
  for (;;) {
    if (s_[pos_] == '"' ? !quoted(fields) : !unquoted(fields)) return false;
    if (pos_ < s_.size() && s_[pos_] == ',') {
      ++pos_;
      if (pos_ == s_.size()) fields.emplace_back();  // a comma ends the text: one more empty field
      if (pos_ < s_.size()) continue;
    } else if (pos_ < s_.size()) {
      skipLineEnd();
    }
    break;
  }
  // A record has at least one field, so a width of 0 can only mean that no record came before.
  if (width_ == 0) width_ = fields.size();
  if (fields.size() != width_)
    return fail(fmt::format("record on line {} has {} fields, the first record has {}", recordLine_, fields.size(),
                            width_));
  return true;
}

// A CR counts only with an LF right behind it; a lone CR stays part of the field.
bool CSVReader::lineEndAt(size_t i) const {
  return i < s_.size() && (s_[i] == '\n' || (s_[i] == '\r' && i + 1 < s_.size() && s_[i + 1] == '\n'));
}

void CSVReader::skipLineEnd() {
  pos_ += s_[pos_] == '\r' ? 2 : 1;
  newLine(pos_);
}

void CSVReader::newLine(size_t start) {
  ++line_;
  lineStart_ = start;
}

bool CSVReader::fail(std::string text) {
  err_ = Error::New(std::move(text));
  return false;
}

// Stops at the comma or line end after the field, or at the end of text.
bool CSVReader::unquoted(std::vector<std::string_view>& fields) {
  const size_t start = pos_;
  const char* p = s_.data() + pos_;
  const char* const end = s_.data() + s_.size();
  while (p < end && *p != ',' && *p != '\n' && *p != '"') ++p;
  if (p < end && *p == '"')
    return fail(fmt::format("line {}, column {}: a quote inside an unquoted field", line_,
                            column(static_cast<size_t>(p - s_.data()))));
  pos_ = static_cast<size_t>(p - s_.data());
  // The CR of a CRLF belongs to the line end, which Next then takes.
  if (pos_ < s_.size() && s_[pos_] == '\n' && pos_ > start && s_[pos_ - 1] == '\r') --pos_;
  fields.push_back(s_.substr(start, pos_ - start));
  return true;
}

bool CSVReader::quoted(std::vector<std::string_view>& fields) {
  const size_t openLine = line_;
  const size_t openColumn = column(pos_);
  const size_t start = ++pos_;
  std::string* own = nullptr;  // made at the first doubled quote
  for (;;) {
    const size_t q = s_.find('"', pos_);
    if (q == std::string_view::npos)
      return fail(fmt::format("line {}, column {}: a quoted field is never closed", openLine, openColumn));
    // Line feeds inside the quotes advance line_ and lineStart_ too, so errors behind a field of
    // several lines name the right place.
    for (const char* nl = static_cast<const char*>(std::memchr(s_.data() + pos_, '\n', q - pos_)); nl != nullptr;
         nl = static_cast<const char*>(std::memchr(nl + 1, '\n', static_cast<size_t>(s_.data() + q - nl - 1))))
      newLine(static_cast<size_t>(nl - s_.data()) + 1);
    if (q + 1 < s_.size() && s_[q + 1] == '"') {
      // A deque keeps its strings in place as it grows at the end, so views of earlier fields stay
      // valid. For "a""b" this pass appends a and one quote, the last pass appends b, and the
      // field reads a"b.
      if (own == nullptr) own = &unescaped_.emplace_back();
      own->append(s_.data() + pos_, q - pos_ + 1);  // the text and one quote
      pos_ = q + 2;
      continue;
    }
    if (own == nullptr) {
      fields.push_back(s_.substr(start, q - start));
    } else {
      own->append(s_.data() + pos_, q - pos_);
      fields.emplace_back(*own);
    }
    pos_ = q + 1;
    break;
  }
  if (pos_ < s_.size() && s_[pos_] != ',' && !lineEndAt(pos_))
    return fail(fmt::format("line {}, column {}: text after the closing quote of a field", line_, column(pos_)));
  return true;
}

}  // namespace tulmar::mmdb
