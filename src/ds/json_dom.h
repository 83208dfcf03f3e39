#pragma once
// Internal to the packages that hold a parsed nlohmann document already.
// Public headers must not include this one: it pulls in nlohmann/json.

#include <nlohmann/json.hpp>
#include <string>

#include "ds/description.h"
#include "helpers/error.h"

namespace tulmar::ds {

// Decodes a parsed document into the value at `value` as DecodeJSON does.
// Without the input text a raw value is taken from the document, compact.
helpers::Error DecodeDOM(const nlohmann::json& doc, const TypeInfo& type, void* value);

// The document as a dynamic value writes it: keys sorted, numbers as
// floating point. Fails on a number out of the float range.
helpers::Error AppendNormalizedJSON(std::string& out, const nlohmann::json& doc);

// The document in Go's %v form: <nil>, true, 1e+06, text, [a b], map[k:v].
std::string GoPrint(const nlohmann::json& doc);

}  // namespace tulmar::ds
