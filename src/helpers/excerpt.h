#pragma once
// Excerpt(): what a log line or an error reply may carry of a text a peer
// sent (a version, a name, a subject token, an error's input). A text of at
// most 1 KiB comes back as it is; a longer one as its first bytes, cut at a
// character boundary, with a mark that says so and how long the text was:
//
//   log::Warning("failed to parse version {}", helpers::Excerpt(version));
//   // "failed to parse version 7.6.0aaaa…aaa… [cut: 102400 bytes]"
//
// One helper for every such place, so that no line or reply grows with what
// the sender chose to send.

#include <cstddef>
#include <string>
#include <string_view>

namespace tulmar::helpers {

// The most bytes of the peer's text an excerpt keeps.
inline constexpr size_t kExcerptBytes = 1024;

// `text` when it has at most `max` bytes, else at most `max` bytes of its
// start (no multi-byte UTF-8 character split) followed by
// "… [cut: N bytes]", N the whole text's size.
std::string Excerpt(std::string_view text, size_t max = kExcerptBytes);

// True when Excerpt would cut `text`.
inline bool ExcerptCuts(std::string_view text, size_t max = kExcerptBytes) { return text.size() > max; }

}  // namespace tulmar::helpers
