// Checks of destination host names that peers send.
#pragma once

#include <string_view>

namespace harlix::netip {

// Whether a peer's destination host can be taken: an IP address without a
// zone, or 1 to 255 bytes of letters, digits, "-", "_", "." and bytes of
// multi-byte UTF-8 (international names sent unencoded). Control bytes,
// spaces and delimiters such as ":" "/" "@" "%" never belong to a host name;
// one that holds them would be written as it is into another proxy's request.
bool IsValidHost(std::string_view host);

}  // namespace harlix::netip
