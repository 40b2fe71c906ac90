/*
 * Supplies the release functions behind the owning OpenSSL handles and turns OpenSSL's per-thread
 * error queue into one line of text.
 */
#include "Harlix/component/ca/ossl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace harlix::component::ca {

void OsslFree::operator()(X509* p) const { X509_free(p); }
void OsslFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void OsslFree::operator()(X509_STORE* p) const { X509_STORE_free(p); }
void OsslFree::operator()(BIO* p) const { BIO_free(p); }

// The shared pointer needs its own deleter, because release() hands over a bare pointer.
SharedX509 Share(X509Ptr cert) { return SharedX509(cert.release(), X509_free); }

std::string TakeOsslError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // The fallback serves both an empty queue and a code without a registered text.
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

}  // namespace harlix::component::ca
