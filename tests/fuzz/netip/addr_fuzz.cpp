// Fuzz target of the address parsers (addresses, prefixes, address:port):
// whatever parses prints back to a text that parses to the same value, and
// no accepted text carries a NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Harlix/common/netip/addr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix::netip;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool has_nul = text.find('\0') != std::string_view::npos;
  if (auto a = Addr::Parse(text)) {
    if (has_nul) std::abort();
    auto again = Addr::Parse(a->String());
    if (!again || !(*again == *a)) std::abort();
  }
  if (auto p = Prefix::Parse(text)) {
    if (has_nul || !p->IsValid()) std::abort();
    auto again = Prefix::Parse(p->String());
    if (!again || !(*again == *p)) std::abort();
    (void)p->Masked();
  }
  if (auto ap = AddrPort::Parse(text)) {
    if (has_nul) std::abort();
    auto again = AddrPort::Parse(ap->String());
    if (!again || !(*again == *ap)) std::abort();
  }
  // SplitHostPort only splits (the port may be any text); it must not fail
  // in any other way than with an error.
  (void)SplitHostPort(text);
  return 0;
}
