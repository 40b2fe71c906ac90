// Owning handles for the OpenSSL objects the certificate code passes around.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace harlix::component::ca {

struct OsslFree {
  void operator()(X509* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(X509_STORE* p) const;
  void operator()(BIO* p) const;
};
using X509Ptr = std::unique_ptr<X509, OsslFree>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OsslFree>;
using BioPtr = std::unique_ptr<BIO, OsslFree>;

// A shared, reference-counted certificate (X509_up_ref).
using SharedX509 = std::shared_ptr<X509>;
SharedX509 Share(X509Ptr cert);

// The text of the oldest queued OpenSSL error (or `fallback`), queue cleared.
std::string TakeOsslError(const char* fallback);

}  // namespace harlix::component::ca
