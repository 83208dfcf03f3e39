#pragma once
// Whether a text may stand as the target of an HTTP request: an absolute
// URI with a scheme, or an absolute path beginning with a slash; every
// percent sign starts an escape of two hex digits; no control characters.

#include <string_view>

#include "helpers/error.h"

namespace tulmar::helpers {

// No error when `text` is a request URI; else what is wrong, without the
// text itself.
Error ParseRequestURI(std::string_view text);

}  // namespace tulmar::helpers
