// The contact address of an ACME account: one mailbox of RFC 5322 (an
// addr-spec, or a display name before an addr-spec in angle brackets, or a
// group of one), with the leniencies of common mail readers: a phrase may
// hold dots, comments may stand between words.

#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "helpers/ip.h"
#include "helpers/quote.h"
#include "tulmar/certificates/acme_accounts.h"

namespace tulmar::tulmar::api {

namespace {

using helpers::Error;
using helpers::Res;

constexpr char32_t kRuneError = 0xFFFD;

// Printable ASCII without the space, plus everything from 0x80 up, which lets in non-ASCII names.
// Control characters and DEL (0x7F) fall outside.
bool mailIsVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
bool mailIsWSP(char32_t r) { return r == ' ' || r == '\t'; }

// The dot flag decides whether '.' may be part of the run; where dots may stand is checked
// afterwards in atom.
bool mailIsAtext(char32_t r, bool dot) {
  switch (r) {
    case '.':
      return dot;
    case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';': case '@': case '\\':
    case ',': case '"':
      return false;
    default:
      return mailIsVchar(r);
  }
}

bool mailIsQtext(char32_t r) {
  if (r == '\\' || r == '"') return false;
  return mailIsVchar(r);
}

bool mailIsDtext(char32_t r) {
  if (r == '[' || r == ']' || r == '\\') return false;
  return mailIsVchar(r);
}

// A recursive descent parser that eats its input from the front of s_, so each method starts where
// the previous one stopped. s_ is only a view: the text must outlive the parser, while results are
// strings of their own. One object parses one text.
class mailParser {
 public:
  explicit mailParser(std::string_view s) : s_(s) {}

  Res<std::string> single() {
    auto addrs = address(true);
    if (!addrs.ok()) return addrs.err();
    if (!skipCFWS()) return Error::New("mail: misformatted parenthetical comment");
    if (!s_.empty()) return Error::New("mail: expected single address");
    if (addrs->empty()) return Error::New("mail: empty group");
    if (addrs->size() > 1) return Error::New("mail: group with multiple addresses");
    return std::move(addrs->front());
  }

 private:
  bool consume(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  void skipSpace() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t')) s_.remove_prefix(1);
  }

  // The rune at offset i and its length; 0 at the end.
  char32_t rune(size_t i, size_t& len) const {
    if (i >= s_.size()) {
      len = 0;
      return 0;
    }
    return helpers::DecodeRune(s_, i, len);
  }

  // A bad byte decodes to U+FFFD with length 1. The same character properly encoded in UTF-8 takes
  // three bytes, so it is not mistaken for an error.
  static bool invalid(char32_t r, size_t len) { return r == kRuneError && len == 1; }

  // After '(': up to the matching ')'; false when it never closes.
  bool comment() {
    // Starts at 1 because the caller has already consumed the opening parenthesis. For "a(b)c)"
    // the depth goes 1, 2, 1, 0 and the loop stops right behind the last one.
    int depth = 1;
    while (!s_.empty() && depth > 0) {
      // Drops the backslash here and the character after it below, so an escaped parenthesis does
      // not change the depth.
      if (s_.front() == '\\' && s_.size() > 1) {
        s_.remove_prefix(1);
      } else if (s_.front() == '(') {
        ++depth;
      } else if (s_.front() == ')') {
        --depth;
      }
      s_.remove_prefix(1);
    }
    return depth == 0;
  }

  bool skipCFWS() {
    skipSpace();
    while (consume('(')) {
      if (!comment()) return false;
      skipSpace();
    }
    return true;
  }

  Res<std::string> atom(bool dot, bool permissive) {
    size_t i = 0;
    for (;;) {
      size_t len = 0;
      const char32_t r = rune(i, len);
      // Invalid UTF-8 is an error of its own; treating it as the end of the atom would give a
      // misleading message later.
      if (len != 0 && invalid(r, len)) return Error::New("mail: invalid utf-8 in address");
      if (len == 0 || !mailIsAtext(r, dot)) break;
      i += len;
    }
    if (i == 0) return Error::New("mail: invalid string");
    std::string_view a = s_.substr(0, i);
    // Addresses are strict about dots, while a display name may be written "J. R. Smith".
    if (!permissive) {
      if (a.starts_with('.')) return Error::New("mail: leading dot in atom");
      if (a.find("..") != std::string_view::npos) return Error::New("mail: double dot in atom");
      if (a.ends_with('.')) return Error::New("mail: trailing dot in atom");
    }
    s_.remove_prefix(i);
    return std::string(a);
  }

  // At '"': the text between the quotes, quoted pairs resolved.
  Res<std::string> quotedString() {
    size_t i = 1;
    std::string out;
    bool escaped = false;
    for (;;) {
      size_t len = 0;
      const char32_t r = rune(i, len);
      if (len == 0) return Error::New("mail: unclosed quoted-string");
      if (invalid(r, len)) return Error::New("mail: invalid utf-8 in quoted-string");
      if (escaped) {
        if (!mailIsVchar(r) && !mailIsWSP(r)) return Error::New("mail: bad character in quoted-string");
        out.append(s_.substr(i, len));
        escaped = false;
      } else if (mailIsQtext(r) || mailIsWSP(r)) {
        out.append(s_.substr(i, len));
      } else if (r == '"') {
        break;
      } else if (r == '\\') {
        escaped = true;
      } else {
        return Error::New("mail: bad character in quoted-string");
      }
      i += len;
    }
    // i stands on the closing quote, so one more byte is removed: for "ab" in quotes i is 3 and 4
    // bytes go.
    s_.remove_prefix(i + 1);
    return out;
  }

  Res<std::string> domainLiteral() {
    if (!consume('[')) return Error::New("mail: missing \"[\" in domain-literal");
    std::string text;
    for (;;) {
      if (s_.empty()) return Error::New("mail: unclosed domain-literal");
      if (s_.front() == ']') break;
      size_t len = 0;
      const char32_t r = rune(0, len);
      if (invalid(r, len)) return Error::New("mail: invalid utf-8 in domain-literal");
      if (!mailIsDtext(r)) return Error::New("mail: bad character in domain-literal");
      text.append(s_.substr(0, len));
      s_.remove_prefix(len);
    }
    s_.remove_prefix(1);
    auto ip = helpers::ParseIP(text);
    // The literal has to be a plain IP address; one with a zone is refused.
    if (!ip || !ip->zone.empty()) return Error::New("mail: invalid IP address in domain-literal");
    return "[" + text + "]";
  }

  // The input is left as it was on failure.
  Res<std::string> addrSpec() {
    const std::string_view orig = s_;
    auto spec = addrSpecParts();
    if (!spec.ok()) s_ = orig;
    return spec;
  }

  Res<std::string> addrSpecParts() {
    skipSpace();
    if (s_.empty()) return Error::New("mail: no addr-spec");
    const bool quoted = s_.front() == '"';
    auto local = quoted ? quotedString() : atom(true, false);
    if (quoted && (!local.ok() || local->empty())) return Error::New("mail: empty quoted-string in addr-spec");
    if (!local.ok()) return local.err();
    if (!consume('@')) return Error::New("mail: missing @ in addr-spec");
    skipSpace();
    if (s_.empty()) return Error::New("mail: no domain in addr-spec");
    auto domain = s_.front() == '[' ? domainLiteral() : atom(true, false);
    if (!domain.ok()) return domain.err();
    return *local + "@" + *domain;
  }

  // One or more words; what follows the last one is left for the caller.
  Res<std::string> phrase() {
    std::vector<std::string> words;
    // Kept only to explain a phrase without words. After at least one word, a failure such as
    // meeting '<' simply ends the phrase.
    Error last;
    for (;;) {
      if (!words.empty() && !skipCFWS()) return Error::New("mail: misformatted parenthetical comment");
      skipSpace();
      if (s_.empty()) break;
      auto word = s_.front() == '"' ? quotedString() : atom(true, true);
      if (!word.ok()) {
        last = word.err();
        break;
      }
      words.push_back(std::move(*word));
    }
    if (words.empty()) return Error::New("mail: missing word in phrase: " + last.text());
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
  }

  Res<std::vector<std::string>> groupList() {
    std::vector<std::string> out;
    skipSpace();
    if (consume(';')) {
      if (!skipCFWS()) return Error::New("mail: misformatted parenthetical comment");
      return out;
    }
    for (;;) {
      skipSpace();
      // Passing false keeps a group from containing another group.
      auto addrs = address(false);
      if (!addrs.ok()) return addrs.err();
      out.insert(out.end(), addrs->begin(), addrs->end());
      if (!skipCFWS()) return Error::New("mail: misformatted parenthetical comment");
      if (consume(';')) {
        if (!skipCFWS()) return Error::New("mail: misformatted parenthetical comment");
        break;
      }
      if (!consume(',')) return Error::New("mail: expected comma");
    }
    return out;
  }

  Res<std::vector<std::string>> address(bool handleGroup) {
    skipSpace();
    if (s_.empty()) return Error::New("mail: no address");
    // An addr-spec is the narrower form: tried first.
    if (auto spec = addrSpec(); spec.ok()) {
      skipSpace();
      if (!s_.empty() && s_.front() == '(') {
        s_.remove_prefix(1);
        if (!comment()) return Error::New("mail: misformatted parenthetical comment");
      }
      return std::vector<std::string>{std::move(*spec)};
    }
    // The display name is parsed to check its form and then dropped; only the address is returned.
    if (s_.front() != '<') {
      auto name = phrase();
      if (!name.ok()) return name.err();
    }
    skipSpace();
    // A colon after the name makes it a group, so this is tried before the angle bracket is
    // demanded.
    if (handleGroup && consume(':')) return groupList();
    if (!consume('<')) return Error::New("mail: no angle-addr");
    auto spec = addrSpec();
    if (!spec.ok()) return spec.err();
    if (!consume('>')) return Error::New("mail: unclosed angle-addr");
    return std::vector<std::string>{std::move(*spec)};
  }

  std::string_view s_;
};

}  // namespace

Res<std::string> ParseContactAddress(std::string_view text) { return mailParser(text).single(); }

}  // namespace tulmar::tulmar::api
