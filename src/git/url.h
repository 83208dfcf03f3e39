#pragma once
// Repository addresses read and written back the way the peers' URL library
// does, so that a stored URL and a clone's origin compare as texts.

#include <string>
#include <string_view>

#include "helpers/res.h"

namespace tulmar::git {

// A parsed URL: [scheme:][//[userinfo@]host][/]path[?query][#fragment], or
// scheme:opaque[?query][#fragment]. The user information is only noted, never
// kept, so a written-back URL carries no credentials.
struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;
  bool HadUserinfo = false;
  std::string Host;  // host or host:port
  std::string Path;  // decoded
  std::string RawPath;
  bool OmitHost = false;
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;  // decoded
  std::string RawFragment;

  // The URL written back, without user information.
  std::string String() const;
};

// Parses a URL. The error never quotes the URL, which may hold a password.
helpers::Res<URL> ParseURL(std::string_view raw);

}  // namespace tulmar::git
