/*
 * Turns a text into a PNG data URL in stages: the text becomes a matrix of modules, the matrix a
 * grey pixel buffer, the buffer PNG bytes, and those base64. A stage that fails returns its error
 * and the later ones do not run. The pixel and PNG stages must agree on one byte a pixel and rows
 * of kQRImageSize bytes.
 */
#include "mfa/qr.h"

#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tulmar::mfa {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

constexpr int kQuietModules = 4;

struct QRcodeFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};

// One byte a pixel, 0 black and 255 white.
Res<std::vector<unsigned char>> scaledModules(const QRcode& code) {
  const int width = code.width;
  // Rounded down to whole pixels: 41 modules give 200 / 49 = 4, so the code covers 164 pixels and
  // the offset below is 18.
  int scale = kQRImageSize / (width + 2 * kQuietModules);
  if (scale == 0) scale = kQRImageSize / width;
  if (width <= 0 || scale == 0)
    return Errorf("scale qr: a code of {} modules does not fit {} pixels", width, kQRImageSize);
  const int offset = (kQRImageSize - scale * width) / 2;
  std::vector<unsigned char> pixels(static_cast<size_t>(kQRImageSize) * kQRImageSize, 255);
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x) {
      // libqrencode keeps the colour in the lowest bit, 1 for black; the other bits describe the
      // module's role.
      if ((code.data[y * width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        unsigned char* row = pixels.data() + static_cast<size_t>(offset + y * scale + dy) * kQRImageSize;
        std::memset(row + offset + x * scale, 0, static_cast<size_t>(scale));
      }
    }
  return pixels;
}

Res<std::string> encodePNG(const std::vector<unsigned char>& pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kQRImageSize;
  image.height = kQRImageSize;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only computes the size; the second call writes into a buffer of that
  // size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), kQRImageSize, nullptr))
    return Errorf("png encode: {}", image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), kQRImageSize, nullptr))
    return Errorf("png encode: {}", image.message);
  out.resize(size);
  return out;
}

std::string stdBase64(std::string_view bytes) {
  // One byte more than the text, for the NUL that EVP_EncodeBlock appends: 4 input bytes need 8 +
  // 1, and the resize to the returned 8 drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Res<std::string> QRDataURL(std::string_view text) {
  const std::string str(text);
  // Cleared so that a stale value is not reported as the encoder's reason.
  errno = 0;
  std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeString(str.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) {
    const int e = errno;
    return Errorf("encode qr: {}", e != 0 ? std::strerror(e) : "the text cannot be encoded");
  }
  auto pixels = scaledModules(*code);
  if (!pixels.ok()) return pixels.err();
  auto png = encodePNG(*pixels);
  if (!png.ok()) return png.err();
  return "data:image/png;base64," + stdBase64(*png);
}

}  // namespace tulmar::mfa
