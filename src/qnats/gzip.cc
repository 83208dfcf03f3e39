#include "qnats/gzip.h"

#include <zlib.h>

#include <cstring>

namespace tulmar::qnats {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib: gzip wrapper, 32 KiB window

Error zlibError(int rc, const z_stream& zs) {
  if (zs.msg != nullptr) return Error::New(zs.msg);
  return Error::New(zError(rc));
}

// Checks one member header the way a gzip reader does before it reads any
// data, so a bad header is told apart from a damaged body. zlib parses the
// header again itself.
Error checkHeader(std::string_view in) {
  if (in.empty()) return Error::New("EOF");
  if (in.size() < 10) return Error::New("unexpected EOF");
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) return Error::New("gzip: invalid header");
  const unsigned flags = p[3];
  size_t pos = 10;
  if (flags & 0x04) {  // FEXTRA
    if (in.size() < pos + 2) return Error::New("unexpected EOF");
    pos += 2 + (static_cast<size_t>(p[pos]) | static_cast<size_t>(p[pos + 1]) << 8);
    if (in.size() < pos) return Error::New("unexpected EOF");
  }
  for (unsigned bit : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & bit)) continue;
    const void* nul = std::memchr(p + pos, 0, in.size() - pos);
    if (nul == nullptr) return Error::New("unexpected EOF");
    pos = static_cast<size_t>(static_cast<const unsigned char*>(nul) - p) + 1;
  }
  if ((flags & 0x02) && in.size() < pos + 2) return Error::New("unexpected EOF");  // FHCRC
  return {};
}

}  // namespace

Res<std::string> gzipData(std::string_view data) {
  z_stream zs{};
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Errorf("gzip write: {}", zlibError(rc, zs));
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // deflateBound covers the whole stream, so one call with Z_FINISH ends it.
  rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    Error e = zlibError(rc, zs);
    deflateEnd(&zs);
    return rc == Z_OK ? Errorf("gzip close: {}", e) : Errorf("gzip write: {}", e);
  }
  out.resize(zs.total_out);
  rc = deflateEnd(&zs);
  if (rc != Z_OK) return Errorf("gzip close: {}", zlibError(rc, zs));
  return out;
}

Res<std::string> gunzipData(std::string_view data) {
  if (Error e = checkHeader(data)) return Errorf("gzip reader: {}", e);
  z_stream zs{};
  int rc = inflateInit2(&zs, kGzipWindow);
  if (rc != Z_OK) return Errorf("gzip reader: {}", zlibError(rc, zs));
  std::string out;
  out.resize(data.size() * 3 + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  size_t produced = 0;
  Error err;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after a member is an error.
      if (zs.avail_in == 0) break;
      std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      if (Error e = checkHeader(rest)) {
        err = e;
        break;
      }
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;  // output full; grown above
    if (rc == Z_BUF_ERROR) {
      err = Error::New("unexpected EOF");  // the input ends inside a member
    } else {
      err = zlibError(rc, zs);
    }
    break;
  }
  inflateEnd(&zs);
  if (err) return Errorf("gzip read: {}", err);
  out.resize(produced);
  return out;
}

}  // namespace tulmar::qnats
