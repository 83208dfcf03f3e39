#include "qnats/gzip.h"

#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "helpers/heap.h"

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

namespace {

std::atomic<int64_t> gBound{kMaxInflateBound};
std::atomic<int64_t> gRefusals{0};

int64_t clampBound(int64_t bytes) { return bytes <= 0 || bytes > kMaxInflateBound ? kMaxInflateBound : bytes; }

}  // namespace

int64_t InflateBound() { return gBound.load(std::memory_order_relaxed); }

void SetInflateBound(int64_t bytes) { gBound.store(clampBound(bytes), std::memory_order_relaxed); }

int64_t InflateBoundFor(int64_t setting, int64_t busMaximum) {
  if (setting > 0) return clampBound(setting);
  if (busMaximum <= 0 || busMaximum > kMaxInflateBound / 4) return kMaxInflateBound;
  return 4 * busMaximum;
}

int64_t InflateRefusals() { return gRefusals.load(std::memory_order_relaxed); }

Res<std::string> gunzipData(std::string_view data) { return gunzipData(data, InflateBound()); }

Res<std::string> gunzipData(std::string_view data, int64_t bound) {
  if (Error e = checkHeader(data)) return Errorf("gzip reader: {}", e);
  z_stream zs{};
  int rc = inflateInit2(&zs, kGzipWindow);
  if (rc != Z_OK) return Errorf("gzip reader: {}", zlibError(rc, zs));
  // The output grows by doubling up to the bound and one byte: the byte
  // past the bound tells a payload over it from one that fills it.
  const size_t limit = bound > 0 ? static_cast<size_t>(bound) + 1 : std::string().max_size();
  std::string out;
  out.resize(std::min(data.size() * 3 + 64, limit));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  size_t produced = 0;
  Error err;
  bool over = false;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) {
        over = true;
        break;
      }
      // A message inflating this far waits for a large message's slot.
      helpers::NoteLargeBuffer(std::min(out.size() * 2, limit));
      out.resize(std::min(out.size() * 2, limit));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, uInt(-1)));
    const uInt given = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += given - zs.avail_out;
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
    if (rc == Z_BUF_ERROR && produced == out.size()) continue;  // output full; grown above
    if (rc == Z_BUF_ERROR) {
      err = Error::New("unexpected EOF");  // the input ends inside a member
    } else {
      err = zlibError(rc, zs);
    }
    break;
  }
  inflateEnd(&zs);
  helpers::NoteLargeBuffer(out.size());
  if (bound > 0 && produced > static_cast<size_t>(bound)) over = true;
  if (over) {
    gRefusals.fetch_add(1, std::memory_order_relaxed);
    return Error::Typed(fmt::format("gzip payload inflates to more than {} bytes", bound),
                        InflateBoundExceeded{bound});
  }
  if (err) return Errorf("gzip read: {}", err);
  out.resize(produced);
  return out;
}

}  // namespace tulmar::qnats
