#pragma once
// Our own reader of the template language the traffic routers apply to an
// external route's URL template: text with actions in double braces
// (comments, trim markers, the dot and field chains, variables, pipelines
// of the builtin functions, if/else/with/range/define/template/block/end),
// whose inserted values are escaped as HTML text.
//
// It parses and runs untrusted text: nesting and template calls are
// bounded, execution has a step and an output limit, nothing is called
// outside the process. Constructs it does not implement (markup in the
// text, complex and hex-float numbers, `else with`) are refused as parse
// errors rather than let through. Ranging is refused at execution: the
// data has nothing to range over.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::helpers {

// The record a template runs on: a type name for messages and its text
// fields in declared order.
struct TemplateRecord {
  std::string typeName;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Limits of one parse and one execution.
inline constexpr int kTemplateMaxNesting = 100;      // blocks and parentheses
inline constexpr int kTemplateMaxCallDepth = 100;    // nested template calls
inline constexpr long kTemplateMaxSteps = 200000;    // nodes and commands run
inline constexpr size_t kTemplateMaxOutput = 1 << 20;

// A set of named templates sharing their definitions.
class TemplateSet {
 public:
  TemplateSet();
  ~TemplateSet();
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  // Parses `text` as template `name` of the set, with the templates it
  // defines. A template whose body is empty does not replace one of the
  // same name already defined. On an error ("template: <name>:<line>:
  // ...") the set is unchanged.
  Error Parse(std::string_view name, std::string_view text);

  // Runs template `name` on `data`; the output, or the error.
  Res<std::string> Execute(std::string_view name, const TemplateRecord& data) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tulmar::helpers
