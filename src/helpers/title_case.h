#pragma once
// The spelling of a typed place name that the location data files it
// under: every code point lower-cased (simple mapping), then in each word
// the first cased letter title-cased and the rest left lower. A word runs
// over letters, digits, connectors and combining marks; one mid-word
// character (apostrophe, full stop, colon, ...) continues it, two in a
// row end it, and anything else ends it. Bytes that are not UTF-8 are
// kept as they are and end a word.

#include <string>
#include <string_view>

namespace tulmar::helpers {

std::string TitleCase(std::string_view text);

}  // namespace tulmar::helpers
