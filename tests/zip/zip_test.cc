/*
 * Checks that Pack turns a text into unwrapped base64 of one gzip stream holding the same bytes.
 * The tests undo the packing with OpenSSL's base64 decoder followed by zlib's inflate, and these
 * helpers report malformed data as test failures themselves. Further tests pin the gzip header and
 * the result for empty text.
 */
#include "zip/zip.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <string>

namespace tulmar::zip {
namespace {

using namespace std::string_literals;

// OpenSSL's decoder, so the check does not share code with Pack.
std::string Base64Decode(const std::string& in) {
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  EXPECT_GE(n, 0) << in;
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  // For "a" the input is "YQ==": the decoder reports 3 bytes, two padding signs are subtracted,
  // and 1 byte remains.
  for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // Adding 16 to the window size of 15 bits makes zlib accept only the gzip format.
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  // A truncated stream cannot loop forever: without progress inflate returns Z_BUF_ERROR, which
  // ends the loop and fails the check below.
  while (rc == Z_OK) {
    char buf[4096];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "incomplete gzip stream";
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&zs);
  return out;
}

bool OnlyBase64(const std::string& s) {
  const size_t pad = s.find('=');
  const std::string body = s.substr(0, pad);
  // Padding may be at most two signs, with nothing after them.
  if (pad != std::string::npos && (s.size() - pad > 2 || s.find_first_not_of('=', pad) != std::string::npos))
    return false;
  return s.size() % 4 == 0 &&
         body.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") ==
             std::string::npos;
}

std::string LargeText() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "backend b" + std::to_string(i) + " { .host = \"x\"; }\n";
  return s;
}

TEST(Pack, RoundTrips) {
  // The s suffix keeps embedded NUL bytes, at which a plain C string would end.
  const std::string cases[] = {
      ""s,
      "a"s,
      "ab"s,
      "abc"s,
      "vcl 4.1;\nbackend default { .host = \"127.0.0.1\"; }\n"s,
      "nul\0in\0the\0middle\0"s,
      "\0"s,
      "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"s,
      "\xff\xfe invalid utf-8 \x80"s,
      LargeText(),
  };
  for (const std::string& text : cases) {
    const auto r = Pack(text);
    ASSERT_TRUE(r.ok()) << r.err().text();
    EXPECT_TRUE(OnlyBase64(*r)) << *r;
    EXPECT_EQ(r->find('\n'), std::string::npos);
    EXPECT_EQ(Gunzip(Base64Decode(*r)), text) << "size " << text.size();
  }
  // The repetitive text must shrink below a quarter even after base64 adds a third.
  EXPECT_LT(Pack(LargeText())->size(), LargeText().size() / 4);
}

TEST(Pack, EmptyTextGivesAnEmptyGzipStream) {
  const auto r = Pack("");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->empty());
  const std::string gz = Base64Decode(*r);
  // Ten bytes of header plus eight of checksum and length.
  EXPECT_GE(gz.size(), 18u);  // header and trailer
  EXPECT_EQ(Gunzip(gz), "");
}

TEST(Pack, HeaderHasNoNameCommentOrTime) {
  const std::string gz = Base64Decode(*Pack("hello"));
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[2], 8);  // deflate
  EXPECT_EQ(gz[3], 0);  // FLG
  EXPECT_EQ(gz.substr(4, 4), "\0\0\0\0"s);  // MTIME
  // Packing is deterministic: the same text gives the same bytes.
  EXPECT_EQ(*Pack("hello"), *Pack("hello"));
}

}  // namespace
}  // namespace tulmar::zip
