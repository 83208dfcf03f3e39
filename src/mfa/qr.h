#pragma once
// The enrolment image: a text as a QR code (level M, modes chosen by the
// encoder) on a white 200 x 200 PNG, as a data URL.

#include <string>
#include <string_view>

#include "helpers/res.h"

namespace tulmar::mfa {

inline constexpr int kQRImageSize = 200;

// "data:image/png;base64," and the padded standard base64 of the PNG. Each
// module is a square of whole pixels, the code centred with a quiet zone of
// 4 modules where that fits. Errors: "encode qr: ...", "scale qr: ...",
// "png encode: ...".
helpers::Res<std::string> QRDataURL(std::string_view text);

}  // namespace tulmar::mfa
