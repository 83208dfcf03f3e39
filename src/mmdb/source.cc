/*
 * Tells whether a source is a URL or a file and finds when it last changed. getSourceType yields
 * the kind that getModTime switches on: a file is asked through stat, a URL through a HEAD request
 * whose Last-Modified header goes to ParseHTTPDate. doURIRequest drives libcurl, whose callbacks
 * fill one HTTPResponse while the transfer runs. Apart from libcurl's one-time global setup, calls
 * share no changing state.
 */
#include "mmdb/source.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tulmar::mmdb {

using helpers::Duration;
using helpers::Error;
using helpers::Res;
using helpers::Time;

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// scheme ":" "//" authority, with a non-empty host (port included) once
// the user information is cut off. Control characters and blanks make
// the text no URL.
bool isURL(std::string_view s) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
  // compare below 0x20 and be refused.
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return false;
  if (s.empty() || !isAlpha(s[0])) return false;
  size_t i = 1;
  while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return false;
  std::string_view rest = s.substr(i + 1);
  // A file name such as "a:b" reads as scheme "a" but stops here, and getSourceType then tries it
  // with stat.
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty();
}

}  // namespace

Res<int> getSourceType(const std::string& source) {
  // The URL test comes first, so text of that form never reaches stat. A scheme such as ftp passes
  // here and is refused only by doURIRequest's protocol list.
  if (isURL(source)) return kSourceURL;
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0) return kSourceFile;
  return Res<int>(kSourceUnresolved, Error::New(fmt::format("stat {}: {}", source, std::strerror(errno))));
}

HTTPClient setupHTTPClient(Duration watch) {
  // Adding half a second rounds to the nearest whole one: 0.4 s gives 0 and so the 10 s limit, 7.5
  // s gives 8 and a limit of 4 s, 10.4 s gives 10 and a limit of 5 s.
  const int64_t seconds = watch.ns <= 0 ? 0 : (watch.ns + Duration::kSecond / 2) / Duration::kSecond;
  if (seconds == 0 || seconds > 10) return HTTPClient{Duration{10 * Duration::kSecond}};
  return HTTPClient{Duration{std::max<int64_t>(1, seconds / 2) * Duration::kSecond}};
}

namespace {

void curlInitOnce() {
  // A local static is initialised once even when threads race here; the others wait, so none goes
  // on before the global setup has ended.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct curlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// libcurl hands over the body in pieces, so each is appended; returning a count other than the one
// given would abort the transfer.
size_t collectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<HTTPResponse*>(out)->Body.append(data, size * n);
  return size * n;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Also cuts the line end that libcurl leaves on a header line; with it, a date would fail
  // dateCursor's atEnd.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Called once per header line of every response, redirects included: a
// status line starts the next response, whose headers replace the last.
size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  auto* resp = static_cast<HTTPResponse*>(out);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    resp->Headers.clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    resp->Headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return size * n;
}

}  // namespace

Res<HTTPResponse> doURIRequest(const HTTPClient& client, HTTPMethod method, const std::string& url) {
  curlInitOnce();
  const auto fail = [&url](std::string_view why) {
    return Error::New(fmt::format("Could not read file from remote: {}, Error: {}", url, why));
  };
  std::unique_ptr<CURL, curlFree> curl(curl_easy_init());
  if (!curl) return fail("could not make an HTTP request");
  HTTPResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which do not mix with a multithreaded
  // program.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl reads 0 as no limit, so a timeout below one millisecond is raised to 1. The cast is
  // needed because the variadic call expects a long.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, client.Timeout.ns / Duration::kMillisecond)));
  if (method == HTTPMethod::HEAD) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  // A status such as 404 is still CURLE_OK, since CURLOPT_FAILONERROR is not set. An empty errbuf
  // means libcurl wrote no details, so the general text for the code serves.
  if (rc != CURLE_OK) return fail(errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.Status);
  return resp;
}

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// Reads a fixed layout left to right; every step fails on anything else.
class dateCursor {
 public:
  explicit dateCursor(std::string_view s) : s_(s) {}

  bool lit(std::string_view t) {
    // The cursor moves only past text that was there, so it never exceeds the size and substr
    // cannot throw; near the end substr gives a shorter piece, which then differs.
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  // Takes exactly n digits, leading zeros included: "06" with n = 2 gives 6. On failure the cursor
  // stays put, but `out` may hold a partial value.
  bool digits(size_t n, int& out) {
    if (i_ + n > s_.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!isDigit(s_[i_ + k])) return false;
      out = out * 10 + (s_[i_ + k] - '0');
    }
    i_ += n;
    return true;
  }
  // The first name of the list that stands at the cursor; its index.
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (size_t k = 0; k < N; ++k)
      if (lit(names[k])) {
        index = static_cast<int>(k);
        return true;
      }
    return false;
  }
  bool timeOfDay(int& h, int& m, int& s) { return digits(2, h) && lit(":") && digits(2, m) && lit(":") && digits(2, s); }
  bool atEnd() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<Time> civilTime(int year, int month0, int day, int h, int m, int s) {
  static constexpr int kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int length = kLength[month0] + (month0 == 1 && leapYear(year) ? 1 : 0);
  // The cursor checks only the shape, so ranges are checked here; a leap second (60) is refused.
  // `month0` is not checked and must be 0 to 11, as an index into kMonths is.
  if (day < 1 || day > length || h > 23 || m > 59 || s > 59) return std::nullopt;
  const int64_t days = helpers::DaysFromCivil(year, month0 + 1, day);
  // For 06 Nov 1994 08:49:37 this is 9075 * 86400 + 31777 = 784111777.
  return Time::FromUnix(days * 86400 + int64_t{h} * 3600 + int64_t{m} * 60 + s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Time> imfFixdate(std::string_view text) {
  dateCursor c(text);
  int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  // The weekday is matched only to move the cursor; whether it fits the date is not checked.
  if (c.name(kDays, wd) && c.lit(", ") && c.digits(2, day) && c.lit(" ") && c.name(kMonths, mon) && c.lit(" ") &&
      c.digits(4, year) && c.lit(" ") && c.timeOfDay(h, m, s) && c.lit(" GMT") && c.atEnd())
    return civilTime(year, mon, day, h, m, s);
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year below 70 is of this
// century.
std::optional<Time> rfc850Date(std::string_view text) {
  dateCursor c(text);
  int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  if (c.name(kLongDays, wd) && c.lit(", ") && c.digits(2, day) && c.lit("-") && c.name(kMonths, mon) &&
      c.lit("-") && c.digits(2, year) && c.lit(" ") && c.timeOfDay(h, m, s) && c.lit(" GMT") && c.atEnd())
    return civilTime(year < 70 ? 2000 + year : 1900 + year, mon, day, h, m, s);
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994" (a one-digit day after a blank)
std::optional<Time> asctimeDate(std::string_view text) {
  dateCursor c(text);
  int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  if (!(c.name(kDays, wd) && c.lit(" ") && c.name(kMonths, mon) && c.lit(" "))) return std::nullopt;
  // The blank after the month is already taken, so a second one announces a single digit, as in
  // "Nov  6"; "Nov 16" takes the two-digit branch.
  if (!(c.lit(" ") ? c.digits(1, day) : c.digits(2, day))) return std::nullopt;
  if (c.lit(" ") && c.timeOfDay(h, m, s) && c.lit(" ") && c.digits(4, year) && c.atEnd())
    return civilTime(year, mon, day, h, m, s);
  return std::nullopt;
}

bool equalsFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

}  // namespace

std::optional<Time> ParseHTTPDate(std::string_view text) {
  // The forms part right after the weekday ("Sun,", "Sunday,", "Sun "), so at most one can match;
  // each try starts afresh at the first character.
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850Date(text)) return t;
  return asctimeDate(text);
}

Res<Time> getHTTPModTime(const HTTPResponse& response) {
  const std::string* value = nullptr;
  // Matches are counted instead of stopping at the first, so a repeated header is refused even
  // when its values agree.
  int count = 0;
  for (const auto& [name, v] : response.Headers)
    if (equalsFolded(name, "last-modified")) {
      value = &v;
      ++count;
    }
  if (count == 1)
    if (auto t = ParseHTTPDate(*value)) return *t;
  return Error::New("Unable to parse Last-Modified header");
}

Res<Time> getFileModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::New(fmt::format("Could not read file info for file: {}", path));
  return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

Res<Time> getModTime(const HTTPClient& client, const std::string& source, int kind) {
  switch (kind) {
    case kSourceFile:
      return getFileModTime(source);
    case kSourceURL: {
      auto resp = doURIRequest(client, HTTPMethod::HEAD, source);
      if (!resp.ok()) return resp.err();
      return getHTTPModTime(*resp);
    }
    default:
      return Error::New(fmt::format("Could not resolve type of path for file: {}", source));
  }
}

}  // namespace tulmar::mmdb
