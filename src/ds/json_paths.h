#pragma once
// Internal to ds: the decoder's two paths, for the tests that feed both the
// same documents. DecodeJSON (json.h) takes the fast one and falls back.

#include <optional>
#include <string_view>

#include "ds/description.h"
#include "ds/json.h"
#include "helpers/error.h"

namespace tulmar::ds {

// Decodes through simdjson; nullopt, with the value untouched, when simdjson
// refuses the document.
std::optional<helpers::Error> DecodeJSONFast(std::string_view text, const TypeInfo& type, void* value);

// Decodes through nlohmann after repairing invalid UTF-8 and lone surrogate
// escapes; the path for every document the fast one refuses.
helpers::Error DecodeJSONFallback(std::string_view text, const TypeInfo& type, void* value);
// The same under a text rule (json.h): kRefuse fails on input that needs repair.
helpers::Error DecodeJSONFallback(std::string_view text, const TypeInfo& type, void* value, TextRule rule);

}  // namespace tulmar::ds
