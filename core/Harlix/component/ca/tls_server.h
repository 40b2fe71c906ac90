// TLS server settings of the inbound servers: the certificate they present,
// whether and how they ask clients for certificates, and the OpenSSL
// context that every accepted connection of one listener shares
// (TLSConn::Server).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/ca/cert_pool.h"
#include "Harlix/component/ca/fingerprint.h"
#include "Harlix/component/ca/keypair.h"
#include "Harlix/component/ech/config.h"

namespace harlix::component::ca {

enum class ClientAuthType {
  kNoClientCert = 0,
  kRequestClientCert = 1,
  kRequireAnyClientCert = 2,
  kVerifyClientCertIfGiven = 3,
  kRequireAndVerifyClientCert = 4,
};

// "request", "require-any", "verify-if-given", "require-and-verify" (exact
// text); anything else is no client certificate.
ClientAuthType ParseClientAuthType(std::string_view text);

struct TLSServerConfig {
  TimeFunc time;                          // none: the system clock
  std::vector<Certificate> certificates;  // at most one; none: no TLS
  ClientAuthType client_auth = ClientAuthType::kNoClientCert;
  CertPoolPtr client_cas;                // verifies client certificates
  std::vector<std::string> next_protos;  // ALPN the server accepts, in its order of preference
  std::vector<ech::ServerKey> ech_keys;  // Encrypted Client Hello keys; none: ECH is not served
};

// The keys of an inbound server's TLS settings (PEM texts or paths).
struct ServerTLSOption {
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
};

// The settings from the keys: the engine's corrected clock; the certificate
// pair only when both texts are given (else no TLS, and the ECH key is not
// read); the client-certificate mode, which a `client_auth_cert` without a
// mode turns into require-and-verify; the authorities loaded for the two
// verifying modes; the Encrypted Client Hello keys (LoadECHKey) when a
// certificate is set. The first error ends it.
Result<TLSServerConfig> LoadServerTLSConfig(const ServerTLSOption& option);

// The OpenSSL server context one listener's connections share; immutable
// once made.
class TLSServerContext {
 public:
  static Result<std::shared_ptr<const TLSServerContext>> New(TLSServerConfig config);
  ~TLSServerContext();
  TLSServerContext(const TLSServerContext&) = delete;
  TLSServerContext& operator=(const TLSServerContext&) = delete;

  SSL_CTX* Native() const { return ctx_; }
  const TLSServerConfig& Config() const { return config_; }

 private:
  explicit TLSServerContext(TLSServerConfig config) : config_(std::move(config)) {}
  static int VerifyClient(X509_STORE_CTX* store, void* arg);
  static int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg);

  const TLSServerConfig config_;
  std::string alpn_wire_;
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace harlix::component::ca
