// A set of trusted root certificates. The TLS settings that hold a pool share
// it: certificates added later are seen by every holder, also while
// handshakes read it.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace harlix::component::ca {

class CertPool {
 public:
  // An empty pool.
  static std::shared_ptr<CertPool> New();
  // A pool that starts from the system's roots (the OpenSSL default paths).
  static std::shared_ptr<CertPool> System();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every PEM "CERTIFICATE" block of `pem`; answers how many it added.
  std::size_t AppendCertsFromPEM(std::string_view pem);
  // Adds one DER certificate; false when it does not parse.
  bool AddDER(std::span<const std::uint8_t> der);
  void Add(X509* cert);
  // Certificates added to the pool (not counting system roots found lazily).
  std::size_t Len() const;
  // The OpenSSL store behind the pool; the store locks itself.
  X509_STORE* Store() const { return store_; }

 private:
  explicit CertPool(X509_STORE* store) : store_(store) {}
  X509_STORE* store_;
};

using CertPoolPtr = std::shared_ptr<CertPool>;

}  // namespace harlix::component::ca
