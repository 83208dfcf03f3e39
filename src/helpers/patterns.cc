/*
 * Holds the compiled expressions behind accessor functions. The first call to any accessor that
 * goes through P() compiles the whole set, and later calls return references into that one object,
 * which lives until the program exits. The host and port pattern has its own static and is
 * compiled separately.
 */
#include "helpers/patterns.h"

#include <re2/re2.h>

namespace tulmar::helpers {

namespace {

// Every pattern in one object so they are compiled together, once.
struct Patterns {
  // Matches a single character, so a global replace substitutes each one; multi_underscore can
  // then shorten the runs this leaves.
  const re2::RE2 prom_invalid_chars{"[^a-zA-Z0-9:_]"};
  const re2::RE2 multi_underscore{"__+"};
  // A single label without a dot matches; a trailing dot does not.
  const re2::RE2 fqdn{
      R"(^(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])\.)*([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9-]*[A-Za-z0-9])$)"};
  // One character, up to 61 inner ones and a last one: at most 63.
  const re2::RE2 sni_label{R"(^[a-zA-Z0-9_]([a-zA-Z0-9_\-]{0,61}[a-zA-Z0-9_])?$)"};
  // Needs at least one named part, so "/" alone fails, while "/a/" passes.
  const re2::RE2 abs_path{R"(^(/[\w.-]+)+/?$)"};
  const re2::RE2 account_name{R"(^[\w,\-,.,_]+$)"};
  const re2::RE2 alnum_name{"^[[:alnum:]][[:alnum:]_-]*$"};
  const re2::RE2 postgres_version{R"(PostgreSQL (\d+)\.(\d+))"};
  const re2::RE2 id_placeholder{"_ID_"};
  // The complement of the class in account_name; a change to one needs the same change in the
  // other.
  const re2::RE2 email_unsafe_chars{R"([^\w,\-,.,_])"};
  // The first part is greedy and runs to the last dot: "a.b.C" captures "C".
  const re2::RE2 type_name_suffix{R"(.*\.(.*)$)"};
  const re2::RE2 ini_section_name{"^[A-Za-z0-9]([A-Za-z0-9-_.]*[A-Za-z0-9])?$"};
  // Four groups, which HidePassword refers to by number; the third is the part it replaces.
  const re2::RE2 nats_url_credentials{"(nats://)?(.*?:)(.*?)(@)"};
  const re2::RE2 name{R"(^[a-zA-Z0-9\-]+$)"};
  const re2::RE2 name_invalid_chars{"[^a-zA-Z0-9-]+"};
  // "name:asc" fills group 1 with the whole text and group 2 with "asc"; a bare "name" fills group
  // 3.
  const re2::RE2 sort_param{R"(^(?:([A-Za-z0-9_-]+\:(asc|desc))|([A-Za-z0-9_-]+))$)"};
  // "10,20" lands in group 1, "10" in group 2.
  const re2::RE2 take_param{R"(^(?:(\d+,\d+)|(\d+))$)"};
};

// Initialization of a local static is thread-safe, so concurrent first calls build the set once.
const Patterns& P() {
  static const Patterns p;
  return p;
}

}  // namespace

const re2::RE2& PromInvalidCharsRegexp() { return P().prom_invalid_chars; }
const re2::RE2& MultiUnderscoreRegexp() { return P().multi_underscore; }
const re2::RE2& FQDNRegexp() { return P().fqdn; }
const re2::RE2& SNILabelRegexp() { return P().sni_label; }
const re2::RE2& AbsPathRegexp() { return P().abs_path; }
const re2::RE2& AccountNameRegexp() { return P().account_name; }
const re2::RE2& AlnumNameRegexp() { return P().alnum_name; }
const re2::RE2& PostgresVersionRegexp() { return P().postgres_version; }
const re2::RE2& IDPlaceholderRegexp() { return P().id_placeholder; }
const re2::RE2& EmailUnsafeCharsRegexp() { return P().email_unsafe_chars; }
const re2::RE2& TypeNameSuffixRegexp() { return P().type_name_suffix; }
const re2::RE2& INISectionNameRegexp() { return P().ini_section_name; }
const re2::RE2& NatsURLCredentialsRegexp() { return P().nats_url_credentials; }
const re2::RE2& NameRegexp() { return P().name; }
const re2::RE2& NameInvalidCharsRegexp() { return P().name_invalid_chars; }
const re2::RE2& SortParamRegexp() { return P().sort_param; }
const re2::RE2& TakeParamRegexp() { return P().take_param; }

const re2::RE2& HostPortRegexp() {
  // RE2 accepts the two groups named "host"; the name maps to the leftmost
  // one, which is the group meant (the second alternative can only match what
  // the first already does).
  static const re2::RE2 re(
      R"(^((?P<host>[a-zA-Z0-9-]+\.?[a-zA-Z]{0,}|\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}|\[?[0-9a-fA-F:]+\])|(?P<host>[a-zA-Z0-9-]+))(:(?P<port>\d+))?$)");
  return re;
}

}  // namespace tulmar::helpers
