// Pinning sockets to an interface (by socket option or by local address) and
// the routing mark, for dialers and listen configurations.
#pragma once

#include <string>

#include "Harlix/component/dialer/platform.h"

namespace harlix::component::dialer {

// Loopback, link-local, multicast, unspecified and the limited broadcast
// address are not global unicast.
bool IsGlobalUnicast(const netip::Addr& ip);

// Chains the interface-binding step onto the control step.
Error bindIfaceToDialer(PlatformDialer& d, const std::string& name);
Error bindIfaceToListenConfig(ListenConfig& lc, const std::string& name);
// Binds the local address of the interface instead (only for global unicast
// destinations).
Error fallbackBindIfaceToDialer(PlatformDialer& d, const std::string& name, const std::string& network,
                                const netip::Addr& destination);
// The listen address becomes the interface's address with the given port.
Result<std::string> fallbackBindIfaceToListenConfig(const std::string& name, const std::string& network,
                                                    const std::string& address);
// Applies the routing mark where the platform can (Linux: SO_MARK); macOS
// only warns, once per process.
void bindMarkToDialer(PlatformDialer& d, std::int32_t mark);
void bindMarkToListenConfig(ListenConfig& lc, std::int32_t mark);
Error bindMarkToSocket(int fd, std::int32_t mark);

}  // namespace harlix::component::dialer
