// A stream connection whose real TCP connection is made by its first write,
// which travels with the connection request (TCP Fast Open).
#pragma once

#include "Harlix/component/dialer/platform.h"

namespace harlix::component::dialer {

// Returns at once; the dial happens on the first write, within 5 s of now.
net::NetConnPtr dialTFO(PlatformDialer d, std::string network, std::string address);

}  // namespace harlix::component::dialer
