// The URL-template reader and the request-URI test: what parses, what
// runs and what it prints on a route's sample data, and the refusals of
// malformed, unimplemented and runaway templates.

#include "helpers/url_template.h"

#include <gtest/gtest.h>

#include <string>

#include "helpers/request_uri.h"

namespace tulmar::helpers {
namespace {

TemplateRecord Sample() {
  return {"URLData", {{"BaseURL", "https://spill.quellor.example"}, {"Host", "www.example.com"}, {"Path", "/example.file"}}};
}

// "parse: ..." or "exec: ..." for a failure, else the output.
std::string RunTemplate(const std::string& text) {
  TemplateSet set;
  if (Error e = set.Parse("template", text)) return "parse: " + e.text();
  auto out = set.Execute("template", Sample());
  if (!out.ok()) return "exec: " + out.err().text();
  return *out;
}

TEST(URLTemplate, OutputsOfTemplates) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{{.Path}}", "/example.file"},
      {"{{.BaseURL}}{{.Path}}", "https://spill.quellor.example/example.file"},
      {"x{{/* c */}}y", "xy"},
      {"a  {{- .Host -}}  b", "awww.example.comb"},
      {"a {{-3}}", "a -3"},
      {"{{$h := .Host}}{{$h}}|{{$}}", "www.example.com|{https://spill.quellor.example www.example.com /example.file}"},
      {"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"{{if .Path}}p{{else}}e{{end}}{{if eq .Host \"x\"}}1{{else if eq .Host \"www.example.com\"}}2{{end}}", "p2"},
      {"{{with .Path}}{{.}}{{end}}{{with \"\"}}no{{else}}empty{{end}}", "/example.file" "empty"},
      {"{{define \"p\"}}[{{.}}]{{end}}{{template \"p\" .Path}}", "[/example.file]"},
      {"{{block \"b\" .Host}}<{{.}}>{{end}}", "parse: template: template:1: markup in template text is not supported"},
      {"{{block \"b\" .Host}}({{.}}){{end}}", "(www.example.com)"},
      {"{{printf \"%s%s\" .BaseURL .Path}}", "https://spill.quellor.example/example.file"},
      {"{{printf \"%05d|%-3s|%x|%q|%v|%t\" 42 \"a\" 255 \"q\" 1.5 true}}", "00042|a  |ff|&#34;q&#34;|1.5|true"},
      {"{{printf \"%d\"}}|{{printf \"%d\" \"s\"}}|{{printf \"\" 1}}", "%!d(MISSING)|%!d(string=s)|%!(EXTRA int=1)"},
      {"{{.Path | printf \"%s?q=1\"}}", "/example.file?q=1"},
      {"{{len .Path}} {{index .Path 1}} {{slice .Path 1 8}} {{not .Path}}", "13 101 example false"},
      {"{{and .Path 0}} {{or \"\" .Host}} {{print 1 2 \"a\" 3}}", "0 www.example.com 1 2a3"},
      {"{{urlquery \"a b&c\"}} {{html \"<&>\"}} {{js \"'\"}}", "a&#43;b%26c &lt;&amp;&gt; \\&#39;"},
      {"{{html .Path | printf \"%s\"}}",
       "exec: template: template:1: executing \"template\": predefined escaper \"html\" disallowed in template"},
      {"{{lt 1 2}} {{ge \"b\" \"a\"}} {{ne 1 1}} {{eq 1 2 1}} {{1e3}} {{0x1F}} {{'a'}}", "true true false true 1000 31 97"},
      {"{{\"a+b's\\\"\"}}", "a&#43;b&#39;s&#34;"},
      {"{{`raw\n`}}", "raw\n"},
      {"{{(.Path)}}{{(printf \"%s\" .Host)}}", "/example.filewww.example.com"},
      // Parse errors.
      {"{{.Path", "parse: template: template:1: unclosed action"},
      {"{{/* c", "parse: template: template:1: unclosed comment"},
      {"{{/* c */ .Path}}", "parse: template: template:1: comment ends before closing delimiter"},
      {"{{nope .Path}}", "parse: template: template:1: function \"nope\" not defined"},
      {"{{end}}", "parse: template: template:1: unexpected {{end}}"},
      {"{{else}}", "parse: template: template:1: unexpected {{else}}"},
      {"{{if .Path}}x", "parse: template: template:1: unexpected EOF"},
      {"{{if .Path}}{{define \"a\"}}{{end}}{{end}}",
       "parse: template: template:1: unexpected {{define}}: a definition is only allowed at the top level"},
      {"{{$y}}", "parse: template: template:1: undefined variable \"$y\""},
      {"{{}}", "parse: template: template:1: missing value for command"},
      {"{{.Path |}}", "parse: template: template:1: missing command"},
      {"{{.Path | \"x\"}}", "parse: template: template:1: non executable command in pipeline stage 2"},
      {"{{break}}", "parse: template: template:1: {{break}} outside {{range}}"},
      {"{{(.Path}}", "parse: template: template:1: unclosed left paren"},
      {"{{.Path)}}", "parse: template: template:1: unexpected right paren"},
      {"{{1i}}", "parse: template: template:1: bad number syntax: \"1i\""},
      {"{{\"\\q\"}}", "parse: template: template:1: invalid syntax"},
      {"{{with .Path}}x{{else with .Host}}y{{end}}", "parse: template: template:1: unsupported construct after {{else}}"},
      {"\n\n{{.Path \"}}", "parse: template: template:3: unterminated quoted string"},
      // Execution errors.
      {"{{.Nope}}", "exec: template: template:1: executing \"template\": can't evaluate field Nope in type URLData"},
      {"{{.Path.Len}}", "exec: template: template:1: executing \"template\": can't evaluate field Len in type string"},
      {"{{template \"none\"}}", "exec: template: template:1: no such template \"none\""},
      {"{{if false}}{{template \"none\"}}{{end}}/x", "exec: template: template:1: no such template \"none\""},
      {"{{range $i, $e := .Path}}{{$i}}{{break}}{{end}}", "exec: template: template:1: executing \"template\": range can't iterate over /example.file"},
      {"{{len 3}}", "exec: template: template:1: executing \"template\": error calling len: len of type int"},
      {"{{index .Path 99}}", "exec: template: template:1: executing \"template\": error calling index: index out of range: 99"},
      {"{{lt true false}}", "exec: template: template:1: executing \"template\": error calling lt: invalid type for comparison"},
      {"{{eq 1 \"1\"}}", "exec: template: template:1: executing \"template\": error calling eq: incompatible types for comparison"},
      {"{{.Path 1}}", "exec: template: template:1: executing \"template\": Path has arguments but cannot be invoked as function"},
      {"{{nil}}", "exec: template: template:1: executing \"template\": nil is not a command"},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
       "exec: template: template:1: executing \"template\": exceeded maximum template depth (100)"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunTemplate(c.text), c.want) << c.text;
}

// printf's verbs as the template language writes them; the output goes
// through the text escaper, so a '+' reads "&#43;".
TEST(URLTemplate, PrintfVerbs) {
  struct Case {
    std::string format, args, want;
  } cases[] = {
      // %g without a precision: the shortest form, exponent from 1e21 and below 1e-4.
      {"%g", "7.", "7"},
      {"%g", "1e21", "1e&#43;21"},
      {"%g", "0.000001", "1e-06"},
      {"%g|%g|%g", "100000. 1e6 0.1", "100000|1e&#43;06|0.1"},
      {"%G", "1e21", "1E&#43;21"},
      // %e and %f default to 6 digits.
      {"%e|%E", "7. 7.", "7.000000e&#43;00|7.000000E&#43;00"},
      {"%f|%F", "7. 7.", "7.000000|7.000000"},
      // Precisions, a '.' alone being 0.
      {"%.3g|%.3g|%.2g|%.3g", "1234.5678 7. 100. 100.", "1.23e&#43;03|7|1e&#43;02|100"},
      {"%.g|%.0e|%.f", "7.6 7. 7.6", "8|7e&#43;00|8"},
      {"%.17g|%.2f", "0.1 3.14159", "0.10000000000000001|3.14"},
      {"%6.2v", "3.14159", "   3.1"},
      // Flags and widths.
      {"%8.3f|%-8.2f|%08.3f", "3.14159 3.14159 -3.14159", "   3.142|3.14    |-003.142"},
      {"%+.1e|% g|%+ .2f|% .3E", "12345. 7. 7. -1.", "&#43;1.2e&#43;04| 7|&#43;7.00|-1.000E&#43;00"},
      {"%+07.2f|%-07.2f|%010.3e", "1. -1. 12345.678", "&#43;001.00|-1.00  |01.235e&#43;04"},
      {"%#g|%#g|%#g|%#.3g", "1. 123456. 1234567. 1.", "1.00000|123456.|1.234567e&#43;06|1.00"},
      {"%#.0f|%#.0e|%#g|%#.3g", "7. 7. 0. 1e21", "7.|7.e&#43;00|0.00000|1.00e&#43;21"},
      {"%+.3e|%+.3g|%v|%+v", "0. 1. 1.5 1.5", "&#43;0.000e&#43;00|&#43;1|1.5|&#43;1.5"},
      // Malformed verbs and arguments.
      {"%g|%e|%f", "7 \"s\" true", "%!g(int=7)|%!e(string=s)|%!f(bool=true)"},
      {"%g|%e", "", "%!g(MISSING)|%!e(MISSING)"},
      {"%g", "1.5 2.5", "1.5%!(EXTRA float64=2.5)"},
      {"%5.", "7.", "%!(NOVERB)%!(EXTRA float64=7)"},
      // Once ended the engine with an exception.
      {"%gste\024%s", "7.", "7ste\024%!s(MISSING)"},
  };
  for (const Case& c : cases) {
    const std::string text = "{{printf \"" + c.format + "\" " + c.args + "}}";
    EXPECT_EQ(RunTemplate(text), c.want) << text;
  }
}

TEST(URLTemplate, DefinitionsAndTheEmptyBodyRule) {
  TemplateSet set;
  ASSERT_FALSE(set.Parse("template", "{{.Path}}"));
  // A body of only a definition keeps the template it would replace.
  ASSERT_FALSE(set.Parse("template", "{{define \"T\"}}{{.Host}}{{end}}"));
  auto out = set.Execute("template", Sample());
  ASSERT_TRUE(out.ok()) << out.err().text();
  EXPECT_EQ(*out, "/example.file");
  auto t = set.Execute("T", Sample());
  ASSERT_TRUE(t.ok()) << t.err().text();
  EXPECT_EQ(*t, "www.example.com");
  // A failed parse leaves the set as it was.
  EXPECT_TRUE(set.Parse("T", "{{.Path"));
  EXPECT_EQ(*set.Execute("T", Sample()), "www.example.com");
  EXPECT_FALSE(set.Execute("missing", Sample()).ok());
}

TEST(URLTemplate, RunawayTemplatesEndWithAnError) {
  // Nesting far beyond the limit: refused, not a deep recursion.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{{if 1}}";
  EXPECT_EQ(RunTemplate(deep), "parse: template: template:1: template nesting too deep");
  std::string parens = "{{";
  for (int i = 0; i < 100000; ++i) parens += "(";
  EXPECT_EQ(RunTemplate(parens + "1}}").substr(0, 6), "parse:");
  // Two calls per level: exponential without the step limit.
  EXPECT_EQ(RunTemplate("{{define \"r\"}}{{template \"r\" .}}{{template \"r\" .}}{{end}}{{template \"r\" .}}"),
            "exec: template: template:1: executing \"template\": exceeded maximum template depth (100)");
  // Ten calls a level, six levels: a million calls within the depth limit.
  std::string fan;
  for (char level = 'a'; level < 'g'; ++level) {
    fan += std::string("{{define \"") + level + "\"}}";
    for (int i = 0; i < 10; ++i) fan += std::string("{{template \"") + static_cast<char>(level + 1) + "\" .}}";
    fan += "{{end}}";
  }
  fan += "{{define \"g\"}}/{{end}}{{template \"a\" .}}";
  EXPECT_EQ(RunTemplate(fan), "exec: template: template:1: executing \"template\": template execution exceeds its step limit");
  std::string wide = "{{define \"w\"}}";
  for (int i = 0; i < 1000; ++i) wide += "{{.Path}}";
  wide += "{{end}}";
  for (int i = 0; i < 100; ++i) wide += "{{template \"w\" .}}";
  EXPECT_EQ(RunTemplate(wide), "exec: template: template:1: executing \"template\": template output too large");
}

TEST(RequestURI, AbsoluteURIsAndPaths) {
  struct Case {
    std::string text, want;  // empty want: accepted
  } cases[] = {
      {"/example.file", ""},
      {"/a%20b?q=1", ""},
      {"https://spill.quellor.example/example.file", ""},
      {"mailto:ops", ""},
      {"", "empty url"},
      {"www.example.com", "invalid URI for request"},
      {"example.file", "invalid URI for request"},
      {"1http://x", "invalid URI for request"},
      {":x", "invalid URI for request"},
      {"/a%2", "invalid URL escape"},
      {"/a%zz", "invalid URL escape"},
      {"/a\nb", "invalid control character in URL"},
      {"/a\x7f", "invalid control character in URL"},
  };
  for (const Case& c : cases) {
    Error e = ParseRequestURI(c.text);
    EXPECT_EQ(e ? e.text() : "", c.want) << c.text;
  }
}

}  // namespace
}  // namespace tulmar::helpers
