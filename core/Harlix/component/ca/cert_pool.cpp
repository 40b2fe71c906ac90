/*
 * Wraps an OpenSSL certificate store that sessions can verify against while certificates are still
 * being added. PEM and DER input both end in Add, where the store takes its own reference, so the
 * local handles can be released. The error queue is cleared after parsing so that a later failure
 * is not reported with leftover text.
 */
#include "Harlix/component/ca/cert_pool.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Harlix/component/ca/ossl.h"

namespace harlix::component::ca {

std::shared_ptr<CertPool> CertPool::New() { return std::shared_ptr<CertPool>(new CertPool(X509_STORE_new())); }

std::shared_ptr<CertPool> CertPool::System() {
  auto pool = New();
  X509_STORE_set_default_paths(pool->store_);
  ERR_clear_error();
  return pool;
}

CertPool::~CertPool() { X509_STORE_free(store_); }

void CertPool::Add(X509* cert) {
  X509_STORE_add_cert(store_, cert);  // an already present certificate is fine
  ERR_clear_error();
}

std::size_t CertPool::AppendCertsFromPEM(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::size_t added = 0;
  // Blocks of other kinds are skipped; the end of the text or a certificate that does not parse
  // ends the loop.
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    Add(cert.get());
    ++added;
  }
  ERR_clear_error();
  return added;
}

bool CertPool::AddDER(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed, so trailing bytes are refused too.
  if (!cert || p != der.data() + der.size()) {
    ERR_clear_error();
    return false;
  }
  Add(cert.get());
  return true;
}

std::size_t CertPool::Len() const {
  std::size_t n = 0;
  X509_STORE_lock(store_);
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store_);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  X509_STORE_unlock(store_);
  return n;
}

}  // namespace harlix::component::ca
