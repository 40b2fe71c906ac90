// Fuzz target of the TLS sniffer: the record layer, and the same bytes read
// as a bare handshake message. A name found lies inside the input.
#include <cstdlib>
#include <string_view>

#include "Harlix/component/sniffer/tls_sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix::component::sniffer;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (auto r : {SniffTLS({reinterpret_cast<const std::byte*>(data), size}), ReadClientHello({data, size})}) {
    if (r && !r->empty() && input.find(*r) == std::string_view::npos) std::abort();
    if (!r) {
      if (auto need = r.error().Detail<NeedAtLeast>(); need && need->length <= size) std::abort();
    }
  }
  return 0;
}
