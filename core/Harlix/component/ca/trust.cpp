/*
 * Keeps one shared pool of trusted roots, built on first use under a mutex. AddCertificate changes
 * that pool in place, while ResetCertificate puts a newly built one in its place. The pool of
 * ZeroTrustPool is separate and takes no part in either.
 */
#include "Harlix/component/ca/trust.h"

#include <cstdlib>
#include <mutex>

#include "Harlix/common/utils/env.h"

namespace harlix::component::ca {
namespace {

std::mutex pool_mu;
CertPoolPtr trust_pool;  // guarded by pool_mu

// The caller must hold pool_mu; taking it here would deadlock, as std::mutex is not recursive.
void InitializeLocked() {
  if (!trust_pool) trust_pool = BuildCertPool(Switches());
}

}  // namespace

const TrustSwitches& Switches() {
  static const TrustSwitches switches{common::utils::EnvBool("DISABLE_SYSTEM_CA"),
                                      common::utils::EnvBool("DISABLE_EMBED_CA")};
  return switches;
}

std::string_view EmbeddedBundle() { return {}; }

CertPoolPtr BuildCertPool(const TrustSwitches& switches) {
  CertPoolPtr pool = switches.disable_system_ca ? CertPool::New() : CertPool::System();
  if (!switches.disable_embed_ca) pool->AppendCertsFromPEM(EmbeddedBundle());
  return pool;
}

CertPoolPtr GetCertPool() {
  std::lock_guard lk(pool_mu);
  InitializeLocked();
  return trust_pool;
}

Error AddCertificate(std::string_view text) {
  if (text.empty()) return Error::New("certificate is empty", ErrorKind::kInvalid);
  std::lock_guard lk(pool_mu);
  InitializeLocked();
  // PEM is tried first, and only when it yields no certificate are the same bytes taken as DER.
  if (trust_pool->AppendCertsFromPEM(text) > 0) return {};
  const auto* der = reinterpret_cast<const std::uint8_t*>(text.data());
  if (trust_pool->AddDER({der, text.size()})) return {};
  return Error::New("add certificate failed", ErrorKind::kInvalid);
}

void ResetCertificate() {
  std::lock_guard lk(pool_mu);
  trust_pool = BuildCertPool(Switches());
}

CertPoolPtr ZeroTrustPool() {
  // Computed once, so a null result is kept as well.
  static const CertPoolPtr pool = []() -> CertPoolPtr {
    auto p = CertPool::New();
    return p->AppendCertsFromPEM(EmbeddedBundle()) > 0 ? p : nullptr;
  }();
  return pool;
}

}  // namespace harlix::component::ca
