/*
 * Re-spells a text word by word in one pass over its UTF-8 code points. Each valid code point is
 * lower-cased, sorted by classOf into word, mid-word or other, and appended after the three flags
 * in TitleCase have decided whether it takes the title form.
 */
#include "helpers/title_case.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tulmar::helpers {

namespace {

enum class Class { Word, Mid, Other };

Class classOf(UChar32 c) {
  switch (u_getIntPropertyValue(c, UCHAR_WORD_BREAK)) {
    case U_WB_ALETTER:
    case U_WB_HEBREW_LETTER:
    case U_WB_NUMERIC:
    case U_WB_EXTENDNUMLET:
    case U_WB_EXTEND:
      return Class::Word;
    case U_WB_MIDLETTER:
    case U_WB_MIDNUMLET:
    case U_WB_SINGLE_QUOTE:
      return Class::Mid;
    default:
      return Class::Other;
  }
}

void append(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  // The macro does no bounds check; buf holds the longest UTF-8 sequence.
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string TitleCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  bool inWord = false;   // a word began and has not ended
  bool titled = false;   // its first cased letter is behind us
  bool afterMid = false;  // the last code point was a mid-word character
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      inWord = titled = afterMid = false;
      continue;
    }
    c = u_tolower(c);
    switch (classOf(c)) {
      case Class::Word:
        if (!inWord) titled = false;
        inWord = true;
        afterMid = false;
        // Digits are not cased and leave the title open: "3rd" becomes "3Rd", while "o'neil"
        // becomes "O'neil" because the apostrophe does not end the word.
        if (!titled && u_hasBinaryProperty(c, UCHAR_CASED)) {
          c = u_totitle(c);
          titled = true;
        }
        break;
      case Class::Mid:
        // A second mid-word character in a row ends the word, so "a..b" gives "A..B".
        if (afterMid) inWord = false;
        afterMid = inWord;
        break;
      case Class::Other:
        inWord = afterMid = false;
        break;
    }
    append(out, c);
  }
  return out;
}

}  // namespace tulmar::helpers
