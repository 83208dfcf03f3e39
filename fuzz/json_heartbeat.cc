// A component's heartbeat as it arrives from the bus.
#include "ds/heartbeat.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tulmar::fuzz::JSONRoundTrip<tulmar::ds::Heartbeat>(tulmar::fuzz::AsText(data, size));
  return 0;
}
