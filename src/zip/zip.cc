#include "zip/zip.h"

#include <zlib.h>

#include <climits>

namespace tulmar::zip {

namespace {

using helpers::Error;

Error Failed(const char* step, int code, const z_stream& zs) {
  const std::string why = zs.msg != nullptr ? zs.msg : zError(code);
  return Error::Wrap(fmt::format("{} failed: {}", step, why), Error::New(why));
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 |
                       uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Owns the deflate state so it is released on every way out.
class Deflater {
 public:
  Deflater() = default;
  ~Deflater() {
    if (open_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  int Init() {
    // 16 + 15: a gzip wrapper around a 32 KiB window.
    const int rc = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8,
                                Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return rc;
    open_ = true;
    // No name, comment, extra field or time; OS "unknown".
    header_.os = 255;
    return deflateSetHeader(&zs_, &header_);
  }

  // Feeds `in` (all of it) with `flush` and appends what comes out.
  int Run(std::string_view in, int flush, std::string& out) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    size_t left = in.size();
    int rc = Z_OK;
    do {
      const uInt chunk = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
      zs_.avail_in = chunk;
      do {
        unsigned char buf[16384];
        zs_.next_out = buf;
        zs_.avail_out = sizeof buf;
        rc = deflate(&zs_, left - chunk > 0 ? Z_NO_FLUSH : flush);
        if (rc == Z_STREAM_ERROR) return rc;
        out.append(reinterpret_cast<char*>(buf), sizeof buf - zs_.avail_out);
      } while (zs_.avail_out == 0 || zs_.avail_in > 0);
      left -= chunk;
    } while (left > 0);
    if (flush == Z_FINISH && rc != Z_STREAM_END) return rc == Z_OK ? Z_BUF_ERROR : rc;
    return Z_OK;
  }

  const z_stream& stream() const { return zs_; }

 private:
  z_stream zs_{};
  gz_header header_{};
  bool open_ = false;
};

}  // namespace

helpers::Res<std::string> Pack(std::string_view text) {
  Deflater d;
  std::string gz;
  if (const int rc = d.Init(); rc != Z_OK) return Failed("write", rc, d.stream());
  // deflate refuses an empty write as "no progress"; there is nothing to write.
  if (!text.empty())
    if (const int rc = d.Run(text, Z_NO_FLUSH, gz); rc != Z_OK) return Failed("write", rc, d.stream());
  if (const int rc = d.Run({}, Z_SYNC_FLUSH, gz); rc != Z_OK) return Failed("flush", rc, d.stream());
  if (const int rc = d.Run({}, Z_FINISH, gz); rc != Z_OK) return Failed("close", rc, d.stream());
  return Base64(gz);
}

}  // namespace tulmar::zip
