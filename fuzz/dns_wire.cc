// DNS replies as a name server may send them: reading must stay inside the
// message, and what reads must hold what its records said.
#include "acme/dns_wire.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tulmar;
  auto m = acme::dns::ParseMessage(fuzz::AsText(data, size));
  if (!m.ok()) return 0;
  if (m->Rcode < 0 || m->Rcode > 0xfff) fuzz::Fail("response code out of range");
  for (const acme::dns::RR& rr : m->Answer) {
    if (rr.Name.empty() || rr.Name.back() != '.' || rr.Name.size() > 255) fuzz::Fail("owner name not absolute", rr.Name);
    if (const auto* caa = std::get_if<acme::dns::CAA>(&rr.Data); caa != nullptr && caa->Tag.empty())
      fuzz::Fail("CAA record without tag");
    (void)acme::dns::RcodeText(m->Rcode);
  }
  return 0;
}
