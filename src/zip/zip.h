#pragma once
// The payload packer: configuration sources travel to the agents as base64
// text of a gzip stream.

#include <string>
#include <string_view>

#include "helpers/res.h"

namespace tulmar::zip {

// gzip (default level, no name, comment or modification time) of `text`,
// encoded as standard padded base64 without line breaks. The empty text
// gives the form of an empty gzip stream. On failure no text and an error
// "write failed: ...", "flush failed: ..." or "close failed: ...".
helpers::Res<std::string> Pack(std::string_view text);

}  // namespace tulmar::zip
