#pragma once
// A strict INI reader: sections of named items, names matched ignoring
// letter case. The first malformed line fails the whole parse, and the reader
// then holds nothing of that content.
//
// Lines are trimmed; empty lines and lines starting with "#" or ";" are
// skipped; "[name]" starts a section; every other line is "name = value"
// split at the first "=". Values are literal: no quotes, escapes or inline
// comments. Items before the first header belong to the section "global".

#include <map>
#include <string>
#include <string_view>

#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::ini {

struct SectionItem {
  std::string Name;   // as written, trimmed
  std::string Value;  // trimmed, may be empty
};

struct Section {
  std::string Name;                              // as written, trimmed
  std::map<std::string, SectionItem> Content;    // keyed by lower-cased name
};

class Reader {
 public:
  // Reads the whole file (a read error is returned unchanged) and parses it.
  helpers::Error Load(const std::string& path);
  // Adds the sections and items of content; on failure nothing is added.
  helpers::Error Parse(std::string_view content);

  // The section, looked up lower-cased; "Section <name> not found" otherwise.
  helpers::Res<Section> Get(std::string_view section) const;
  // The item of a section, both looked up lower-cased.
  helpers::Res<SectionItem> GetItem(std::string_view section, std::string_view item) const;

  // Keyed by lower-cased section name.
  const std::map<std::string, Section>& Sections() const { return sections_; }

 private:
  std::map<std::string, Section> sections_;
};

}  // namespace tulmar::ini
