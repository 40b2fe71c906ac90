// The engine's one pool of trusted roots for its TLS clients: the system's
// roots, the built-in bundle and the user's extra certificates.
#pragma once

#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/ca/cert_pool.h"

namespace harlix::component::ca {

// Switches read once from the environment (DISABLE_SYSTEM_CA, DISABLE_EMBED_CA).
struct TrustSwitches {
  bool disable_system_ca = false;
  bool disable_embed_ca = false;
};
const TrustSwitches& Switches();

// The PEM bundle compiled into the program (ships empty).
std::string_view EmbeddedBundle();

// A fresh trust pool as the switches say.
CertPoolPtr BuildCertPool(const TrustSwitches& switches);

// The live trust pool, built on first use.
CertPoolPtr GetCertPool();
// Adds the PEM certificates of `text`, or `text` as one DER certificate.
// "certificate is empty"; "add certificate failed".
Error AddCertificate(std::string_view text);
// Rebuilds the trust pool, dropping added certificates; holders of the old
// pool keep it.
void ResetCertificate();
// A pool of the built-in bundle alone, or none (then the system's roots
// apply) when the bundle holds no certificate.
CertPoolPtr ZeroTrustPool();

}  // namespace harlix::component::ca
