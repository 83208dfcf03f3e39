// The API envelope as it arrives from the bus.
#include "ds/api.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tulmar;
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::JSONRoundTrip<ds::Request>(text);
  // The log line of whatever was read, even a partial decode.
  ds::Request req;
  (void)ds::UnmarshalInto(text, req);
  (void)ds::RequestLogText(req);
  return 0;
}
