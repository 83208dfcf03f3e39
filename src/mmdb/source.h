#pragma once
// Where the reference data comes from: a local file or an HTTP(S) URL, and
// the modification time of either (the file system's, or the response's
// Last-Modified header).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/duration.h"
#include "helpers/res.h"
#include "helpers/time.h"

namespace tulmar::mmdb {

// Kinds of source (`sourceType`).
inline constexpr int kSourceUnresolved = 1;
inline constexpr int kSourceFile = 2;
inline constexpr int kSourceURL = 3;

// A URL with a scheme and a host is kSourceURL (whatever the scheme); else a
// path whose status the file system reports is kSourceFile; else
// kSourceUnresolved with the file system's error.
helpers::Res<int> getSourceType(const std::string& source);

// Settings of the HTTP requests: redirects followed, no cookie store, the
// whole request (redirects and body included) within Timeout.
struct HTTPClient {
  helpers::Duration Timeout;
};

// The client for a watch interval: 10 s when the interval, rounded to whole
// seconds, is 0 (or below) or above 10 s; for 1 to 10 s half of it in whole
// seconds, at least 1 s, so that a check never outlasts its interval much
// and a request never runs without a limit.
HTTPClient setupHTTPClient(helpers::Duration watch);

enum class HTTPMethod { GET, HEAD };

// One response: the status, the header lines of the last response after
// redirects (name and value, in arrival order) and the body.
struct HTTPResponse {
  long Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// Sends the request; a transport failure (the time limit included) gives
// "Could not read file from remote: <url>, Error: <why>". Any response,
// whatever its status, is returned.
helpers::Res<HTTPResponse> doURIRequest(const HTTPClient& client, HTTPMethod method, const std::string& url);

// The time of the single "last-modified" header (any letter case) as an
// HTTP date: IMF-fixdate, else RFC 850, else asctime. None, several, or a
// value no form reads give "Unable to parse Last-Modified header".
helpers::Res<helpers::Time> getHTTPModTime(const HTTPResponse& response);

// The three HTTP date forms, in that order of trial; none when the text is
// none of them.
std::optional<helpers::Time> ParseHTTPDate(std::string_view text);

// The file system's modification time of `path`, to the nanosecond; failure
// "Could not read file info for file: <path>".
helpers::Res<helpers::Time> getFileModTime(const std::string& path);

// The modification time by kind: the file's, or a HEAD request's
// Last-Modified; another kind gives "Could not resolve type of path for
// file: <source>".
helpers::Res<helpers::Time> getModTime(const HTTPClient& client, const std::string& source, int kind);

}  // namespace tulmar::mmdb
