#pragma once
// Warnings raised inside helpers (the uptime keeper's clock jump). helpers sits
// below the logger, so they go out through a hook: the log package installs
// it at static initialisation whenever it is linked in; without one the text
// goes to standard error.

#include <source_location>
#include <string_view>

namespace tulmar::helpers {

// Gets the finished text and the position of the code that warns.
using WarningHook = void (*)(const std::source_location& where, std::string_view text);

// Meant for static initialisation, before other threads exist.
void SetWarningHook(WarningHook hook);

// Hands the text to the hook.
void Warn(std::string_view text, std::source_location where = std::source_location::current());

}  // namespace tulmar::helpers
