/*
 * Turns INI text into a map of sections, each holding a map of items, and answers lookups from it.
 * Load reads a file and passes its text to Parse, which walks the lines and remembers the section
 * that items currently go to. Successive calls add to the same map, so what an earlier call stored
 * takes part in the duplicate checks of a later one. Keys are lower-cased both on storing and on
 * lookup, while the Name fields keep the written spelling.
 */
#include "ini/ini.h"

#include <re2/re2.h>

#include "file/file.h"
#include "helpers/patterns.h"
#include "helpers/quote.h"
#include "helpers/text.h"

namespace tulmar::ini {

using helpers::AsciiLower;
using helpers::Error;
using helpers::Errorf;

namespace {

constexpr std::string_view kGlobal = "global";

// Unicode white space (the White_Space property).
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run of typographic spaces from U+2000 to U+200A; the zero-width space U+200B lies just
      // past it and is not trimmed.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t len = 0;
    char32_t r = helpers::DecodeRune(s, 0, len);
    if (!IsSpace(r)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Start of the last rune: back over at most three continuation bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    char32_t r = helpers::DecodeRune(s, start, len);
    if (start + len != s.size()) break;  // invalid tail byte: not a space
    if (!IsSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

Error Reader::Load(const std::string& path) {
  auto content = file::Read(path);
  if (!content.ok()) return content.err();
  return Parse(*content);
}

Error Reader::Parse(std::string_view content) {
  // Built aside and swapped in, so a failure keeps nothing of this content.
  std::map<std::string, Section> sections = sections_;
  std::string current(kGlobal);

  size_t pos = 0;
  // pos may equal the size: text ending in a newline yields one last empty line, which is skipped.
  // The final line sets pos to size + 1, and that ends the loop.
  while (pos <= content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    // Trimming also takes the \r of a CRLF line end.
    std::string_view line = TrimSpace(content.substr(pos, end - pos));
    pos = end + 1;

    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    // Both brackets must be the outermost characters, so "[a]=b" is read as an item named "[a]".
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string_view name = TrimSpace(line.substr(1, line.size() - 2));
      std::string key = AsciiLower(name);
      // A [global] header is refused too once an item has been stored under global.
      if (sections.count(key) != 0) return Errorf("Duplicate section names not allowed: [{}]", key);
      if (!RE2::PartialMatch(key, helpers::INISectionNameRegexp()))
        return Errorf("Invalid section name [{}]. Only alphanumerics are allowed", key);
      sections[key] = Section{std::string(name), {}};
      current = std::move(key);
      continue;
    }

    // Only the first "=" splits, so "a = b=c" gives item a the value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Errorf("No valid key-value separator found here: {}", line);
    std::string_view name = TrimSpace(line.substr(0, eq));
    std::string_view value = TrimSpace(line.substr(eq + 1));

    auto it = sections.find(current);
    // Only global can be missing here, since a header creates its own section. It is made on its
    // first item, so text without such items adds no global section.
    if (it == sections.end()) it = sections.emplace(current, Section{std::string(kGlobal), {}}).first;
    std::string key = AsciiLower(name);
    // Port and port in one section collide, as the key is lower-cased.
    if (it->second.Content.count(key) != 0)
      return Errorf("Duplicate item {} in section [{}]", key, current);
    it->second.Content.emplace(std::move(key), SectionItem{std::string(name), std::string(value)});
  }

  sections_.swap(sections);
  return {};
}

helpers::Res<Section> Reader::Get(std::string_view section) const {
  std::string key = AsciiLower(section);
  auto it = sections_.find(key);
  // The message carries the lower-cased key, not the caller's spelling.
  if (it == sections_.end()) return Errorf("Section {} not found", key);
  return it->second;
}

helpers::Res<SectionItem> Reader::GetItem(std::string_view section, std::string_view item) const {
  std::string skey = AsciiLower(section);
  auto it = sections_.find(skey);
  if (it == sections_.end()) return Errorf("Section {} not found", skey);
  std::string ikey = AsciiLower(item);
  auto jt = it->second.Content.find(ikey);
  if (jt == it->second.Content.end()) return Errorf("Item {} not found in section {}", ikey, skey);
  return jt->second;
}

}  // namespace tulmar::ini
