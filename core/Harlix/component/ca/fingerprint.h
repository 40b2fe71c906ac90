// Certificate pinning: a server is accepted when one of the certificates it
// presents has the pinned SHA-256 digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::component::ca {

using TimeFunc = std::function<std::chrono::system_clock::time_point()>;
// Checks the server's raw DER certificates, leaf first.
using PeerCertificateHook = std::function<Error(const std::vector<std::vector<std::uint8_t>>& raw)>;

// The pin of a DER certificate: 64 lower-case hexadecimal digits of its SHA-256.
std::string CalculateFingerprint(std::span<const std::uint8_t> der);

// A hook that accepts the chain when a presented certificate has the pin's
// digest: the leaf itself at once; an issuer only when the leaf verifies up
// to it at the clock's time (no host name check). The pin may carry colons,
// any letter case and surrounding white space.
Result<PeerCertificateHook> NewFingerprintVerifier(std::string_view fingerprint, TimeFunc clock);

}  // namespace harlix::component::ca
