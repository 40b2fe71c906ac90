// TLS client settings and their completion from an outbound's common TLS
// options: trusted roots, the corrected clock, certificate pinning and a
// client certificate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/ca/cert_pool.h"
#include "Harlix/component/ca/fingerprint.h"
#include "Harlix/component/ca/keypair.h"

namespace harlix::component::ca {

struct TLSConfig {
  std::string server_name;  // sent as SNI and checked against the certificate
  // Skips the library's own chain and name checks (the hook still runs).
  bool insecure_skip_verify = false;
  CertPoolPtr root_cas;                         // none: the system's roots
  TimeFunc time;                                // none: the system clock
  PeerCertificateHook verify_peer_certificate;  // runs after the library's checks
  std::vector<Certificate> certificates;        // the first is offered to the server
  std::vector<std::string> next_protos;         // ALPN
};
using TLSConfigPtr = std::shared_ptr<TLSConfig>;

struct Option {
  TLSConfigPtr tls_config;  // completed in place; a new one when none
  std::string fingerprint;
  bool zero_trust = false;
  std::string certificate;  // PEM text or file path
  std::string private_key;
};

// Completes the settings: the corrected clock, the trust pool (or the
// zero-trust pool), pinning and the client certificate. On error the settings
// may already be partly changed.
Result<TLSConfigPtr> GetTLSConfig(Option option);

}  // namespace harlix::component::ca
