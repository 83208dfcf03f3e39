// URL templates of external routes: any text is parsed as itself and
// inside a definition, and run on sample data, within the reader's limits;
// what runs is taken as a request URI. Nothing may crash, hang or print
// more than the output limit.
#include "fuzz_support.h"
#include "helpers/request_uri.h"
#include "helpers/url_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tulmar;
  const std::string text(fuzz::AsText(data, size));
  helpers::TemplateSet set;
  if (set.Parse("template", text)) return 0;
  (void)set.Parse("template", "{{define \"T\"}}" + text + "{{end}}");
  const helpers::TemplateRecord sample{
      "URLData", {{"BaseURL", "https://spill.quellor.example"}, {"Host", "www.example.com"}, {"Path", "/example.file"}}};
  auto out = set.Execute("template", sample);
  if (!out.ok()) return 0;
  if (out->size() > helpers::kTemplateMaxOutput) fuzz::Fail("output beyond its limit");
  (void)helpers::ParseRequestURI(*out);
  return 0;
}
