// Configuration files: the reader either takes the whole content or none
// of it, and finds every item it took under its own names.
#include "fuzz_support.h"
#include "helpers/text.h"
#include "ini/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tulmar;
  ini::Reader r;
  if (helpers::Error err = r.Parse(fuzz::AsText(data, size))) {
    if (!r.Sections().empty()) fuzz::Fail("a failed parse kept sections");
    return 0;
  }
  for (const auto& [key, section] : r.Sections()) {
    auto found = r.Get(section.Name);
    if (!found.ok() || found->Name != section.Name) fuzz::Fail("section not found by its name", section.Name);
    for (const auto& [itemKey, item] : section.Content) {
      auto got = r.GetItem(section.Name, item.Name);
      if (!got.ok() || got->Value != item.Value) fuzz::Fail("item not found by its name", item.Name);
    }
  }
  return 0;
}
