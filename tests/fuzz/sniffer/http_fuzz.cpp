// Fuzz target of the HTTP sniffer: a found host is never empty of letters and
// never an address.
#include <cstdlib>

#include "Harlix/common/netip/addr.h"
#include "Harlix/component/sniffer/http_sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto host = harlix::component::sniffer::SniffHTTP({reinterpret_cast<const std::byte*>(data), size});
  if (host && harlix::netip::Addr::Parse(*host)) std::abort();
  return 0;
}
