#pragma once
// How a caller's position is printed on a log line. Internal to the logger;
// apart so the name forms can be tested.

#include <source_location>
#include <string>
#include <string_view>

namespace tulmar::log::detail {

// The last element of a path: "" gives ".", a path of only slashes "/".
std::string_view BaseName(std::string_view path);

// The qualified name of a function from the compiler's function name: return
// type, parameter lists, qualifiers and template bindings dropped, so
// "static int a::b::C::S(int) const" gives "a::b::C::S" and a lambda inside
// it "a::b::C::S::<lambda>".
std::string QualifiedFunction(std::string_view function_name);

// " [file.cc => a::b::C::S:42]"
std::string CallerSuffix(const std::source_location& where);

}  // namespace tulmar::log::detail
