#pragma once
// Internal to ds: the standard base64 decoder of helpers under the names
// the JSON decoder and the PEM reader use.

#include "helpers/base64.h"

namespace tulmar::ds {

using helpers::Base64Blocks;
using helpers::BestBase64Blocks;
using helpers::DecodeBase64;
using helpers::DecodeBase64With;

}  // namespace tulmar::ds
