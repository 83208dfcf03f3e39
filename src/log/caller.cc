#include "log/caller.h"

#include <fmt/format.h>

namespace tulmar::log::detail {
namespace {

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when "operator" starts a name at i (not "myoperator", not "operators").
bool OperatorAt(std::string_view s, size_t i) {
  constexpr std::string_view kOp = "operator";
  if (s.substr(i, kOp.size()) != kOp) return false;
  if (i > 0 && s[i - 1] != ':' && s[i - 1] != ' ') return false;
  return i + kOp.size() >= s.size() || !IsIdentChar(s[i + kOp.size()]);
}

// From the start of "operator" to the parameter list that follows the
// operator's own name: "operator()", "operator<=", "operator bool",
// "operator new []".
size_t SkipOperator(std::string_view s, size_t i) {
  size_t j = i + 8;
  if (s.substr(j, 2) == "()") return j + 2;
  if (j < s.size() && s[j] == ' ') {
    int depth = 0;
    for (; j < s.size(); ++j) {
      const char c = s[j];
      if (c == '<') ++depth;
      else if (c == '>' && depth > 0) --depth;
      else if (c == '(' && depth == 0) break;
    }
    return j;
  }
  while (j < s.size() && std::string_view("+-*/%^&|~!=<>,[]").find(s[j]) != std::string_view::npos) {
    ++j;
  }
  return j;
}

// Index just past the ')' that closes the '(' at open, or npos.
size_t CloseParen(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t j = open; j < s.size(); ++j) {
    if (s[j] == '(') ++depth;
    else if (s[j] == ')' && --depth == 0) return j + 1;
  }
  return std::string_view::npos;
}

// "<lambda(int, const char*)>" becomes "<lambda>".
void DropLambdaParameters(std::string& name) {
  constexpr std::string_view kLambda = "<lambda(";
  for (size_t at = name.find(kLambda); at != std::string::npos; at = name.find(kLambda, at + 1)) {
    const size_t open = at + kLambda.size() - 1;
    const size_t end = CloseParen(name, open);
    if (end == std::string::npos) return;
    name.erase(open, end - open);
  }
}

}  // namespace

std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return path;
}

std::string QualifiedFunction(std::string_view s) {
  const std::string_view full = s;
  if (const size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);

  // Walk the name segment by segment: a segment ends at its parameter list,
  // and a "::" after the list goes on into a local class or lambda. A blank
  // outside brackets ends a return type or a specifier ("static", "virtual").
  std::string out;
  size_t start = 0;
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (depth == 0 && OperatorAt(s, i)) {
      i = SkipOperator(s, i);
      continue;
    }
    const char c = s[i];
    if (c == '<' || c == '[') {
      ++depth;
    } else if ((c == '>' || c == ']') && depth > 0) {
      --depth;
    } else if (c == '(' && depth == 0) {
      out.append(s.substr(start, i - start));
      const size_t end = CloseParen(s, i);
      if (end == std::string_view::npos) break;
      if (s.substr(end, 2) != "::") {
        start = s.size();
        break;
      }
      out += "::";
      i = start = end + 2;
      continue;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
    ++i;
  }
  if (start < s.size()) out.append(s.substr(start));
  DropLambdaParameters(out);
  // A form this walk does not know (a function returning a function pointer)
  // keeps the compiler's own text.
  if (out.empty() || out.ends_with("::")) return std::string(full);
  return out;
}

std::string CallerSuffix(const std::source_location& where) {
  return fmt::format(" [{} => {}:{}]", BaseName(where.file_name()),
                     QualifiedFunction(where.function_name()), where.line());
}

}  // namespace tulmar::log::detail
