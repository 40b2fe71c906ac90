#include "Harlix/common/netip/host.h"

#include "Harlix/common/netip/addr.h"

namespace harlix::netip {

bool IsValidHost(std::string_view host) {
  if (host.empty()) return false;
  // An address literal without a zone: a zone ("%" and an interface name)
  // names nothing a peer may reach and may hold any byte.
  if (host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos && Addr::Parse(host)) return true;
  if (host.size() > 255) return false;
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

}  // namespace harlix::netip
