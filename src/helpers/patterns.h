#pragma once
// The shared regular expressions (RE2 syntax). Each is compiled once, on its
// first use, and then shared read-only by every thread. Include <re2/re2.h>
// where a pattern is matched.

namespace re2 {
class RE2;
}

namespace tulmar::helpers {

// Characters replaced in Prometheus metric names.
const re2::RE2& PromInvalidCharsRegexp();
// Runs of underscores collapsed in Prometheus metric names.
const re2::RE2& MultiUnderscoreRegexp();
// A host name: labels of letters, digits and inner dashes joined by dots.
const re2::RE2& FQDNRegexp();
// One label of a TLS server name.
const re2::RE2& SNILabelRegexp();
// An absolute file path.
const re2::RE2& AbsPathRegexp();
// An account name given through the API.
const re2::RE2& AccountNameRegexp();
// One item of the comma-separated tags option.
const re2::RE2& AlnumNameRegexp();
// Major and minor number in the database server's version text.
const re2::RE2& PostgresVersionRegexp();
// The placeholder replaced by an identifier in a login callback address.
const re2::RE2& IDPlaceholderRegexp();
// Characters removed from an e-mail address taken from an identity provider.
const re2::RE2& EmailUnsafeCharsRegexp();
// The type name after the last dot of a qualified type name.
const re2::RE2& TypeNameSuffixRegexp();
// A valid INI section name.
const re2::RE2& INISectionNameRegexp();
// The password part of a bus server address (see HidePassword).
const re2::RE2& NatsURLCredentialsRegexp();
// A valid object name: letters, digits and dashes.
const re2::RE2& NameRegexp();
// Runs of characters removed to make a valid object name.
const re2::RE2& NameInvalidCharsRegexp();
// The sort parameter of list calls.
const re2::RE2& SortParamRegexp();
// The take parameter of list calls.
const re2::RE2& TakeParamRegexp();
// host[:port] with the named groups "host" and "port" (ValidateHostPort).
const re2::RE2& HostPortRegexp();

}  // namespace tulmar::helpers
