/*
 * Turns a payload into the bytes to send, appended or returned as a string, optionally gzipped.
 */
#include "qnats/payload.h"

namespace tulmar::qnats {

using helpers::Error;
using helpers::Res;

Error Payload::AppendTo(std::string& out) const {
  switch (kind_) {
    case kNull:
      out += "null";
      return {};
    case kDirect:
      out += direct_;
      return {};
    // Reads the caller's object through the stored pointer, so that object must still be alive
    // here.
    case kValue:
      return encode_(value_, out);
  }
  return {};
}

Res<std::string> encodePayload(const Payload& value) {
  std::string out;
  if (Error e = value.AppendTo(out)) return e;
  return out;
}

Res<std::string> encodeGzipPayload(const Payload& value) {
  auto data = encodePayload(value);
  if (!data.ok()) return data.err();
  return gzipData(*data);
}

}  // namespace tulmar::qnats
