/*
 * Fills in TLS settings step by step from an outbound's options and stops at the first step that
 * fails.
 */
#include "Harlix/component/ca/config.h"

#include "Harlix/component/ca/trust.h"
#include "Harlix/ntp/clock.h"

namespace harlix::component::ca {

Result<TLSConfigPtr> GetTLSConfig(Option option) {
  TLSConfigPtr cfg = option.tls_config ? option.tls_config : std::make_shared<TLSConfig>();
  cfg->time = [] { return ntp::Now(); };
  cfg->root_cas = option.zero_trust ? ZeroTrustPool() : GetCertPool();
  // The clock must be set by now, since the hook keeps its own copy. Pinning turns off the
  // library's checks because they run before the hook and would refuse a self-signed certificate.
  if (!option.fingerprint.empty()) {
    auto hook = NewFingerprintVerifier(option.fingerprint, cfg->time);
    if (!hook) return Fail(hook.error());
    cfg->verify_peer_certificate = std::move(*hook);
    cfg->insecure_skip_verify = true;
  }
  // With both empty, LoadTLSKeyPair would make a fresh pair.
  if (!option.certificate.empty() || !option.private_key.empty()) {
    auto pair = LoadTLSKeyPair(option.certificate, option.private_key, &constant::Paths());
    if (!pair) return Fail(pair.error());
    cfg->certificates = {std::move(*pair)};
  }
  return cfg;
}

}  // namespace harlix::component::ca
