#pragma once
// Object names given by operators or derived from host data.

#include <string>
#include <string_view>

#include "helpers/error.h"

namespace tulmar::ds {

// Empty when the name is one or more ASCII letters, digits or dashes and
// nothing else; otherwise "<name> is not a valid name".
helpers::Error ValidateName(std::string_view name);

// Every run of characters outside [a-zA-Z0-9-] becomes one dash, then
// leading and trailing dashes go: "--my host!.local--" gives "my-host-local".
std::string SanitizeName(std::string_view name);

}  // namespace tulmar::ds
