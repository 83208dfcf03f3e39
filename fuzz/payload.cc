// Bus payloads as received (gunzipped when they start with the gzip magic,
// then decoded), and both packers read back.
#include "ds/api.h"
#include "ds/heartbeat.h"
#include "fuzz_support.h"
#include "qnats/gzip.h"
#include "qnats/payload.h"
#include "zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tulmar;
  const std::string_view in = fuzz::AsText(data, size);
  (void)qnats::decodePayload<ds::Request>(in);
  (void)qnats::decodePayload<ds::Heartbeat>(in);
  auto raw = qnats::decodePayload<std::string>(in);
  if (qnats::isGzip(in)) {
    auto direct = qnats::gunzipData(in);
    if (direct.ok() != raw.ok() || (raw.ok() && *raw != *direct)) fuzz::Fail("payload and gunzip disagree");
  }

  auto zipped = qnats::encodeGzipPayload(in);
  if (!zipped.ok()) fuzz::Fail("gzip of a payload failed", zipped.err().text());
  auto back = qnats::decodePayload<std::string>(*zipped);
  if (!back.ok() || *back != in) fuzz::Fail("a gzipped payload does not read back");

  // The configuration packer: base64 of a gzip stream.
  auto packed = zip::Pack(in);
  if (!packed.ok()) fuzz::Fail("pack failed", packed.err().text());
  auto stream = ds::Unmarshal<ds::Bytes>("\"" + *packed + "\"");
  if (!stream.ok() || !stream->data) fuzz::Fail("packed text is not base64", *packed);
  auto unpacked = qnats::gunzipData(*stream->data);
  if (!unpacked.ok() || *unpacked != in) fuzz::Fail("packed text does not unpack");
  return 0;
}
